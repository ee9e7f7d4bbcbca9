"""Ending the interpreter while daemon threads are inside the module."""
import pytest

from test_add_engine import run_isolated

# Each loop runs on daemon threads until the interpreter ends; `objs` are
# members of `idx`.
SETUP = """
import random
import threading
import time

objs = [Rec(a=i, name=str(i), tags=[i, i + 1], child=Rec(c=i))
        for i in range(200)]
for o in objs:
    idx.add_object(o)

class Key:
    # Python code the module runs during an add, calling back into it.
    def __hash__(self):
        idx.get_by_attribute(a=3)
        return 0
"""

LOOPS = {
    "reduced_query": "idx.reduced_query(Q.bt('a', 10, 150)).collect()",
    "add_object": "idx.add_object(Rec(a=1, name='x'))",
    "assignment": """
        o = random.choice(objs)
        o.a = random.randrange(1000)
        o.child = Rec(c=random.randrange(5))  # lets the old child go
    """,
    "get_by_attribute and collect": """
        idx.get_by_attribute(a=5)
        idx.collect()
    """,
    "nested objects and lists": """
        idx.add_object(Rec(a=1, child=Rec(c=2, l=[Rec(e=3), 4]),
                           l=[1, 'x', Rec(x=1)]))
    """,
    "re-entrant add": "idx.add_object(Rec(tags=[Key(), 1]))",
}

START = """
def loop():
    while True:
{}

for _ in range({}):
    threading.Thread(target=loop, daemon=True).start()
time.sleep({})
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("threads,pause", [(2, 0), (4, 0.001), (3, 0.02)])
@pytest.mark.parametrize("loop", LOOPS)
def test_exit_with_daemon_threads_inside(loop, threads, pause):
    body = "\n".join("        " + line.strip()
                     for line in LOOPS[loop].strip().splitlines())
    code = SETUP + START.format(body, threads, pause)
    # Where the threads are when the exit comes is a matter of timing.
    for _ in range(3):
        result = run_isolated(code, timeout=30)
        assert result.stderr == ""


@pytest.mark.timeout(60)
def test_forked_child_does_not_wait_for_threads_it_lacks():
    # The parent's thread is inside the module when the process forks; the
    # child has no such thread, and its exit must not wait for it to leave.
    run_isolated("""
        import os
        import threading
        import time

        inside, leave = threading.Event(), threading.Event()

        class Slow:
            def __hash__(self):
                inside.set()
                leave.wait()
                return 0

        threading.Thread(target=lambda: idx.add_object(Rec(tags=[Slow()])),
                         daemon=True).start()
        inside.wait()
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.close(1)  # the parent alone reports
            raise SystemExit(0)
        _, status = os.waitpid(pid, 0)
        leave.set()
        assert os.waitstatus_to_exitcode(status) == 0
        assert time.monotonic() - start < 2.5, "the child's exit waited"
    """)
