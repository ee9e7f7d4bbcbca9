"""The Indexable class: construction, attribute access, listing, printing,
recycling, garbage collection and threads."""
import dataclasses
import gc
import inspect
import threading
import weakref

import numpy as np
import pytest

import Vantrel
from Vantrel import Indexable


class Record(Indexable):
    pass


def test_registered_after_sum_as_string():
    assert Vantrel.__all__.index("Indexable") > Vantrel.__all__.index(
        "sum_as_string")
    assert Vantrel.Indexable.__module__ == "Vantrel"


def test_signature_and_docstring():
    assert str(inspect.signature(Indexable)) == "(*_args, **kwargs)"
    assert Indexable.__doc__.startswith("An object whose attributes")
    assert Indexable.__dir__.__text_signature__ == "($self)"


@pytest.mark.parametrize(
    "args,kwargs,count",
    [((), {}, 0), ((), {"a": 1, "b": "x"}, 2), ((1, 2), {"a": 3}, 1),
     ((), {f"k{i}": i for i in range(20)}, 20)],
)
def test_construction_and_repr(args, kwargs, count):
    for cls in (Indexable, Record):
        obj = cls(*args, **kwargs)
        assert repr(obj) == f"<Indexable with {count} attributes>"
        for name, value in kwargs.items():
            assert getattr(obj, name) == value


def test_positional_arguments_are_ignored():
    obj = Indexable(1, 2, a=3)
    assert obj.a == 3
    assert Indexable.__dir__(obj)[:1] == ["a"]


def test_keyword_without_utf8_form_fails_as_an_assignment_does():
    with pytest.raises(UnicodeEncodeError):
        Indexable(**{"ok": 2, "\ud800": 1})
    obj = Indexable(ok=2)
    with pytest.raises(UnicodeEncodeError):
        setattr(obj, "\ud800", 1)
    assert repr(obj) == "<Indexable with 1 attributes>"


def test_write_read_round_trip_and_replace():
    obj = Record()
    obj.a = 1
    obj.a = "two"
    obj.b = np.int64(3)
    assert obj.a == "two"
    assert obj.b == 3 and type(obj.b) is int
    values = [1, 2]
    obj.c = values
    assert obj.c is values
    setattr(obj, "d", 4.5)
    assert getattr(obj, "d") == 4.5
    assert repr(obj) == "<Indexable with 4 attributes>"


def test_missing_attribute():
    obj = Indexable(a=1)
    with pytest.raises(AttributeError) as info:
        obj.missing_attribute_name
    assert info.value.args == ("missing_attribute_name",)
    assert not hasattr(obj, "another_missing_name")
    assert getattr(obj, "missing_attribute_name", "default") == "default"
    # A name stored on some other object is known but absent here.
    Indexable(only_elsewhere=1)
    with pytest.raises(AttributeError) as info:
        obj.only_elsewhere
    assert info.value.args == ("only_elsewhere",)


def test_name_without_utf8_form():
    obj = Indexable()
    with pytest.raises(AttributeError) as info:
        getattr(obj, "bad\udc80")
    assert info.value.args == ("bad\udc80",)
    with pytest.raises(UnicodeEncodeError):
        setattr(obj, "bad\udc80", 1)
    assert repr(obj) == "<Indexable with 0 attributes>"


def test_name_must_be_a_str():
    obj = Indexable()
    with pytest.raises(TypeError, match="argument 'name'"):
        Indexable.__getattribute__(obj, 5)
    with pytest.raises(TypeError, match="argument 'name'"):
        Indexable.__setattr__(obj, 5, 1)


def test_deletion_is_refused_and_changes_nothing():
    obj = Record(a=1)
    for name in ("a", "never_set"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, name)
    assert obj.a == 1


def test_stored_attribute_hides_method_and_property_is_bypassed():
    class WithProperty(Indexable):
        def method(self):
            return "method"

        @property
        def prop(self):
            return "computed"

    obj = WithProperty()
    assert obj.method() == "method"
    assert obj.prop == "computed"
    obj.prop = "stored"  # no setter: the write still goes to the store
    assert obj.prop == "stored"
    obj.method = 5
    assert obj.method == 5
    assert WithProperty().method() == "method"


def test_generic_lookup_fallbacks():
    class WithClassAttribute(Indexable):
        kind = "class level"

    obj = WithClassAttribute()
    assert obj.kind == "class level"
    assert obj.__class__ is WithClassAttribute
    obj.__dict__["in_dict"] = 1  # a subclass has a dict; writes never use it
    assert obj.in_dict == 1
    obj.kind = "instance"
    assert obj.kind == "instance"
    assert WithClassAttribute.kind == "class level"
    assert obj.__dict__ == {"in_dict": 1}


def test_dir_lists_stored_names_first_in_insertion_order():
    obj = Record(b=1, a=2)
    obj.c = 3
    obj.a = 4  # replacing keeps the position
    listing = Indexable.__dir__(obj)
    assert listing[:3] == ["b", "a", "c"]
    assert listing[3:] == object.__dir__(obj)
    assert {"a", "b", "c", "__repr__"} <= set(dir(obj))
    assert dir(obj) == sorted(dir(obj))


def test_store_switches_form_past_eight_names():
    obj = Indexable()
    names = [f"attr_{i}" for i in range(200)]
    for i, name in enumerate(names[:8]):
        setattr(obj, name, i)
    assert Indexable.__dir__(obj)[:8] == names[:8]
    setattr(obj, names[3], "replaced")
    assert Indexable.__dir__(obj)[:8] == names[:8]
    for i, name in enumerate(names[8:], start=8):
        setattr(obj, name, i)
        assert repr(obj) == f"<Indexable with {i + 1} attributes>"
    for i, name in enumerate(names):
        setattr(obj, name, -i)  # replace in the table form
    assert repr(obj) == "<Indexable with 200 attributes>"
    assert [getattr(obj, n) for n in names] == [-i for i in range(200)]
    assert sorted(Indexable.__dir__(obj)[:200]) == sorted(names)


def test_many_new_names_take_linear_time():
    # Every name is new to the process-wide interner. Adding names costs
    # amortised constant time, so this takes about a second; a cost per name
    # that grows with the names already known takes minutes and times out.
    from test_add_engine import run_isolated
    run_isolated("""
        names = {f"k{i}": i for i in range(200_000)}
        obj = Indexable(**names)
        assert repr(obj) == "<Indexable with 200000 attributes>"
        assert all(getattr(obj, n) == v for n, v in names.items())
        assert set(Indexable.__dir__(obj)[:len(names)]) == set(names)
    """, timeout=20, memory=1 << 30)


@dataclasses.dataclass
class Point(Indexable):
    x: int
    y: int = 0
    label: str = "none"


def test_dataclass_subclass_assigns_in_init():
    p = Point(1, y=2)
    assert (p.x, p.y, p.label) == (1, 2, "none")
    assert p == Point(1, 2)
    assert repr(p) == "Point(x=1, y=2, label='none')"
    assert Indexable.__repr__(p) == "<Indexable with 3 attributes>"
    assert p.__dict__ == {}
    p.y = 10
    assert dataclasses.astuple(p) == (1, 10, "none")


def test_subclass_init_assignments_and_super():
    class Person(Indexable):
        def __init__(self, name, age):
            super().__init__()
            self.name = name
            self.age = age

    person = Person("Ada", np.int64(36))
    assert (person.name, person.age) == ("Ada", 36)
    assert type(person.age) is int
    assert isinstance(person, Indexable)


def test_free_list_reuse_does_not_leak_attributes():
    for _ in range(3):
        batch = [Indexable(secret=i, other="x") for i in range(600)]
        del batch
        fresh = [Indexable() for _ in range(600)]
        for obj in fresh:
            assert repr(obj) == "<Indexable with 0 attributes>"
            assert not hasattr(obj, "secret")
            assert Indexable.__dir__(obj) == object.__dir__(obj)
        for i, obj in enumerate(fresh):
            obj.n = i
        assert [obj.n for obj in fresh] == list(range(600))


def test_cycle_through_attributes_is_collected(collect_garbage):
    a, b = Record(name="a"), Record(name="b")
    a.partner = b
    b.partner = a
    a.friends = [b]  # and through a container
    refs = [weakref.ref(a), weakref.ref(b)]
    del a, b
    collect_garbage()
    assert [r() for r in refs] == [None, None]


def test_self_reference_and_base_class_cycles_are_collected(collect_garbage):
    collect_garbage()
    before = sum(1 for o in gc.get_objects() if type(o) is Indexable)
    for _ in range(50):
        x, y = Indexable(), Indexable()
        x.me = x
        x.other = y
        y.back = {"key": x}
    del x, y
    collect_garbage()
    assert sum(1 for o in gc.get_objects() if type(o) is Indexable) == before


def test_tree_with_back_pointers_is_collected(collect_garbage):
    class Node(Indexable):
        pass

    root = Node(name="root")
    children = []
    for i in range(20):
        child = Node(name=f"c{i}", parent=root)
        children.append(child)
    root.children = children
    refs = [weakref.ref(root)] + [weakref.ref(c) for c in children]
    del root, children, child
    collect_garbage()
    assert all(r() is None for r in refs)


def test_long_chain_is_freed_without_exhausting_the_stack():
    head = Indexable()
    node = head
    for _ in range(200_000):
        nxt = Indexable()
        node.next = nxt
        node = nxt
    last = Record()
    tail = weakref.ref(last)
    node.next = last  # the tail lives through the chain only
    del node, nxt, last
    assert tail() is not None
    del head
    assert tail() is None


def test_threads_share_objects_without_deadlock():
    shared = [Record(count=0, name="start") for _ in range(8)]
    errors = []
    stop = threading.Event()

    def writer(seed):
        try:
            for i in range(3000):
                obj = shared[(seed + i) % len(shared)]
                obj.count = i
                obj.name = f"w{seed}-{i}"
                obj.payload = [seed, i]
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def reader():
        try:
            while not stop.is_set():
                for obj in shared:
                    assert isinstance(obj.count, int)
                    assert isinstance(obj.name, str)
                    repr(obj)
                    Indexable.__dir__(obj)
                gc.collect(0)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    writers = [threading.Thread(target=writer, args=(s,)) for s in range(4)]
    readers = [threading.Thread(target=reader) for _ in range(2)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join(timeout=60)
    stop.set()
    for t in readers:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in writers + readers), "deadlock"
    assert errors == []
    for obj in shared:
        assert repr(obj) == "<Indexable with 3 attributes>"
