import gc
import os

import pytest

# The wheel test needs a built wheel: `make test-wheel` builds one and names
# it in VANTREL_WHEEL.
collect_ignore = [] if os.environ.get("VANTREL_WHEEL") else ["test_wheel.py"]


@pytest.fixture
def collect_garbage():
    """Runs the cycle collector until nothing more is freed."""
    def run():
        while gc.collect():
            pass
    return run
