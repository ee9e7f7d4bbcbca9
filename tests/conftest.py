import gc

import pytest


@pytest.fixture
def collect_garbage():
    """Runs the cycle collector until nothing more is freed."""
    def run():
        while gc.collect():
            pass
    return run
