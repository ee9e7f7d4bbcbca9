"""Typed use of the Vantrel API, checked by `mypy --strict` (make typecheck)
against the installed stubs. It is read by the type checker, not run:
assert_type pins the types the stubs give, and each `type: ignore` marks a
call the stubs must reject (--strict reports an ignore that is not needed).
"""
import copy
import pickle
from typing import Any, assert_type

import Vantrel
from Vantrel import FilteredIndex, Index, Indexable, PanicException
from Vantrel import PyQueryExpr as Q


class Address(Indexable):
    city: str


class Person(Indexable):
    name: str
    age: int
    tags: list[str]
    address: Address


def build() -> Index:
    idx = Index()
    ada = Person(name="ada", age=36, tags=["math"],
                 address=Address(city="London"))
    idx.add_object(ada)
    idx.add_object(py_ref=Indexable(anything=object()))
    ada.age += 1
    assert_type(ada.age, int)
    assert_type(ada.address.city, str)
    assert_type(ada.nickname, Any)  # undeclared attributes read as Any
    ada.nickname = "countess"
    idx.remove_object(ada)
    return idx


def queries(idx: Index) -> list[Indexable]:
    expr = Q.and_(
        Q.eq("address.city", "London"),
        Q.or_(Q.gt("age", 30), Q.le("age", 2.5), Q.bt("age", 1, 10)),
        Q.not_(Q.in_("name", ["ada", "alan"])),
        Q.starts_with("name", "a"),
        Q.ends_with("name", "n"),
        Q.contains("name", "la"),
        Q.ne("tags", None),
        Q.ge("age", 0),
        Q.lt("age", 100),
    )
    assert_type(expr, Q)
    assert_type(expr & Q.eq("a", 1) | ~Q.eq("b", 2), Q)
    view = idx.reduced_query(expr)
    assert_type(view, FilteredIndex)
    narrower = view.reduced(name="ada").reduced_query(Q.and_())
    assert_type(narrower.collect(), list[Indexable])
    assert_type(idx.reduced(**{"address.city": "London"}), FilteredIndex)
    assert_type(idx.get_by_attribute(age=36), list[Indexable])
    return view.collect(order_by="age", descending=True, limit=10)


def containers(idx: Index, view: FilteredIndex, obj: Indexable) -> int:
    assert_type(obj in idx, bool)
    assert_type(obj in view, bool)
    names = [p for p in view]
    assert_type(names, list[Indexable])
    assert_type(next(iter(idx)), Indexable)
    assert_type(idx.collect(limit=None), list[Indexable])
    assert_type(idx.union_with(view.rebase()), None)
    return len(idx) + len(view) + idx.count() + view.count()


def pickling(idx: Index, obj: Person) -> Index:
    assert_type(copy.copy(obj), Person)
    assert_type(copy.deepcopy(idx), Index)
    state = obj.__getstate__()
    assert_type(state, dict[str, Any])
    obj.__setstate__(state)
    obj.__setstate__(None)
    fresh = Index()
    fresh.__setstate__(idx)
    fresh.__setstate__([obj, Person(name="alan")])
    fresh.__setstate__([1])  # type: ignore[list-item]
    loaded: Index = pickle.loads(pickle.dumps(fresh))
    return loaded


def module() -> str:
    assert_type(Vantrel.__version__, str)
    assert_type(Vantrel.__all__, list[str])
    try:
        return Vantrel.sum_as_string(2, 3)
    except PanicException:
        raise


def mistakes(idx: Index, view: FilteredIndex) -> None:
    idx.add_object(object())  # type: ignore[arg-type]
    idx.reduced_query("age > 3")  # type: ignore[arg-type]
    Q.gt("age", "thirty")  # type: ignore[arg-type]
    Q.starts_with("name", 1)  # type: ignore[arg-type]
    Q.and_(Q.eq("a", 1), "b")  # type: ignore[arg-type]
    Q.in_("name", {"ada"})  # type: ignore[arg-type]
    idx.collect("age")  # type: ignore[call-arg]
    idx.union_with(view)  # type: ignore[arg-type]
    view.collect(limit="10")  # type: ignore[arg-type]
    Vantrel.sum_as_string(1.5, 2)  # type: ignore[arg-type]

    class Sub(Index):  # type: ignore[misc]
        pass
