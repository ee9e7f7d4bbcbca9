"""The module entry: names, docstrings, version, the one function, argument
errors."""
import importlib
import importlib.metadata
import inspect
import sys

import pytest

import Vantrel


def test_reimport_after_removal_gives_same_module():
    first = sys.modules["Vantrel"]
    del sys.modules["Vantrel"]
    try:
        again = importlib.import_module("Vantrel")
    finally:
        sys.modules["Vantrel"] = first
    assert again is first


def test_all_lists_registered_names_in_order():
    expected = ["sum_as_string", "Index", "Indexable", "FilteredIndex",
                "PyQueryExpr"]
    present = [n for n in expected if hasattr(Vantrel, n)]
    assert Vantrel.__all__ == present
    assert Vantrel.__all__[0] == "sum_as_string"


def test_module_docstring_and_function_metadata():
    assert Vantrel.__doc__
    f = Vantrel.sum_as_string
    assert f.__module__ == "Vantrel"
    assert f.__name__ == "sum_as_string"
    assert f.__doc__.startswith("Formats the sum of two numbers as string.\n")
    assert str(inspect.signature(f)) == "(a, b)"


def test_panic_exception_is_a_base_exception_only():
    assert issubclass(Vantrel.PanicException, BaseException)
    assert not issubclass(Vantrel.PanicException, Exception)
    assert "PanicException" not in Vantrel.__all__


def test_version_is_the_installed_distributions():
    # The build passes the project's version into the module; it is metadata,
    # not an exported name.
    assert Vantrel.__version__ == importlib.metadata.version("vantrel")
    assert "__version__" not in Vantrel.__all__


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        ((2, 3), {}, "5"),
        ((), {"b": 1, "a": 2}, "3"),
        ((0, 0), {}, "0"),
        ((True, 1), {}, "2"),
        ((2**63, 2**63 - 1), {}, str(2**64 - 1)),
        ((2**64 - 1, 1), {}, "0"),  # wraps at the pointer width
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert Vantrel.sum_as_string(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args,kwargs,exc,message",
    [
        ((-1, 1), {}, OverflowError, None),
        ((2**64, 1), {}, OverflowError, None),
        (("x", 1), {}, TypeError,
         "argument 'a': 'str' object cannot be interpreted as an integer"),
        ((1, 2.5), {}, TypeError,
         "argument 'b': 'float' object cannot be interpreted as an integer"),
        ((1,), {}, TypeError,
         "sum_as_string() missing 1 required positional argument: 'b'"),
        ((), {}, TypeError,
         "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
        ((1, 2, 3), {}, TypeError,
         "sum_as_string() takes 2 positional arguments but 3 were given"),
        ((1,), {"a": 2}, TypeError,
         "sum_as_string() got multiple values for argument 'a'"),
        ((1, 2), {"c": 3}, TypeError,
         "sum_as_string() got an unexpected keyword argument 'c'"),
    ],
)
def test_sum_as_string_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Vantrel.sum_as_string(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def subinterpreters():
    """The private sub-interpreter module: `_xxsubinterpreters` up to 3.12,
    `_interpreters` from 3.13 on."""
    for name in ("_xxsubinterpreters", "_interpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    pytest.skip("this Python has no sub-interpreter module")


def test_import_into_a_sub_interpreter_is_refused():
    subs = subinterpreters()
    if subs.__name__ == "_interpreters":
        # 3.13: the legacy configuration (shared lock, single-phase modules
        # allowed) reaches the module's own check; run_string returns the
        # uncaught exception instead of raising it.
        interp = subs.create(subs.new_config("legacy"))
        try:
            error = subs.run_string(interp, "import Vantrel")
        finally:
            subs.destroy(interp)
        assert error is not None and error.type.__name__ == "ImportError"
        assert "does not support sub-interpreters" in error.msg
        return
    interp = subs.create()
    try:
        # Python 3.12 makes its sub-interpreters isolated, and refuses a
        # single-phase module before the module's own check runs.
        with pytest.raises(Exception, match="ImportError.*sub-?interpreters"):
            subs.run_string(interp, "import Vantrel")
    finally:
        subs.destroy(interp)


def test_native_waits_after_a_sub_interpreter_existed():
    # Once a sub-interpreter has been created, the interpreter's own "does
    # this thread hold the lock" check answers yes on every thread; waits and
    # releases made without the lock must still not act as if they held it.
    name = subinterpreters().__name__
    from test_add_engine import run_isolated
    run_isolated("""
        import threading, SUBINTERPRETERS as subs
        subs.destroy(subs.create())
        objs = [Rec(v=i, tags=[i]) for i in range(200)]
        for o in objs:
            idx.add_object(o)

        def write():
            for k in range(300):
                for o in objs[::7]:
                    o.v = k

        def read():
            for _ in range(300):
                idx.reduced_query(Q.gt("v", 5)).collect()

        threads = [threading.Thread(target=f) for f in (write, write, read)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert {o.v for o in objs[::7]} == {299}
        assert len(idx.get_by_attribute(v=299)) == len(objs[::7])
    """.replace("SUBINTERPRETERS", name), timeout=120)
