"""The docstrings: every public class, method and function has one that
keeps its text signature and reads like the standard library's (a summary,
a description, an example), and every example in them runs."""
import doctest
import inspect
import io

import pytest

import Vantrel


def documented():
    """(qualified name, object) for the module, its public names and the
    methods their classes define (slot wrappers such as __len__ carry the
    interpreter's own text)."""
    found = [("Vantrel", Vantrel)]
    for name in Vantrel.__all__:
        obj = getattr(Vantrel, name)
        found.append((name, obj))
        if not isinstance(obj, type):
            continue
        for attr, raw in vars(obj).items():
            if isinstance(raw, staticmethod) or (
                    type(raw).__name__ == "method_descriptor"):
                found.append((f"{name}.{attr}", getattr(obj, attr)))
    return found


DOCUMENTED = documented()


def test_every_class_has_its_methods_listed():
    names = {n for n, _ in DOCUMENTED}
    assert {"sum_as_string", "Index.add_object", "Index.collect",
            "FilteredIndex.reduced_query", "PyQueryExpr.in_",
            "PyQueryExpr.not_", "Indexable.__dir__"} <= names


@pytest.mark.parametrize("name,obj", DOCUMENTED, ids=[n for n, _ in DOCUMENTED])
def test_docstring_shape(name, obj):
    doc = inspect.getdoc(obj)
    assert doc, name
    summary, blank, *rest = doc.splitlines() + ["", ""]
    assert summary.strip() and not blank.strip(), name
    body = "\n".join(rest)
    assert body.split(">>>")[0].strip(), f"{name}: no description"
    assert ">>>" in body, f"{name}: no example"
    # The signature line stays out of __doc__ and feeds inspect.signature.
    assert "\n--\n" not in obj.__doc__
    if not isinstance(obj, type) and obj is not Vantrel:
        assert obj.__text_signature__, name


def test_signatures_survive_the_docstrings():
    assert str(inspect.signature(Vantrel.Index)) == "()"
    assert str(inspect.signature(Vantrel.Indexable)) == "(*_args, **kwargs)"
    assert str(inspect.signature(Vantrel.sum_as_string)) == "(a, b)"
    assert Vantrel.PyQueryExpr.and_.__text_signature__ == "(*exprs)"


@pytest.mark.parametrize("name,obj", DOCUMENTED, ids=[n for n, _ in DOCUMENTED])
def test_docstring_examples_run(name, obj):
    globs = {n: getattr(Vantrel, n) for n in Vantrel.__all__}
    globs["Vantrel"] = Vantrel
    test = doctest.DocTestParser().get_doctest(obj.__doc__, globs, name,
                                               None, 0)
    assert test.examples, name
    runner = doctest.DocTestRunner(verbose=False)
    report = io.StringIO()
    runner.run(test, out=report.write)
    assert runner.failures == 0, report.getvalue()
