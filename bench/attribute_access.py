"""Attribute read and write on an Indexable that is in no index, against
plain Python objects with __slots__ and with a __dict__.

Goals: a read within 2x and a write within 3x of the __slots__ object.
Prints nanoseconds per operation (best of several repeats) and the ratios.
"""
import timeit

import Vantrel


class Slots:
    __slots__ = ("x", "y")

    def __init__(self):
        self.x = 1
        self.y = "text"


class Plain:
    def __init__(self):
        self.x = 1
        self.y = "text"


class Record(Vantrel.Indexable):
    pass


def measure(stmt, obj, number, repeat=7):
    timer = timeit.Timer(stmt, globals={"o": obj, "v": 12345, "s": "word"})
    best = min(timer.repeat(repeat=repeat, number=number))
    return best / number * 1e9


def main():
    number = 1_000_000
    subjects = {
        "__slots__": Slots(),
        "__dict__": Plain(),
        "Indexable": Record(x=1, y="text"),
        "Indexable (9 attrs)": Record(**{f"a{i}": i for i in range(8)},
                                      x=1, y="text"),
    }
    cases = {
        "read int": "o.x",
        "read str": "o.y",
        "write int": "o.x = v",
        "write str": "o.y = s",
    }
    results = {}
    print(f"{'case':<12}" + "".join(f"{name:>22}" for name in subjects))
    for case, stmt in cases.items():
        row = [measure(stmt, obj, number) for obj in subjects.values()]
        results[case] = dict(zip(subjects, row))
        print(f"{case:<12}" + "".join(f"{ns:>19.1f} ns" for ns in row))
    print()
    for case, limit in (("read int", 2), ("read str", 2), ("write int", 3),
                        ("write str", 3)):
        r = results[case]
        ratio = r["Indexable"] / r["__slots__"]
        status = "ok" if ratio <= limit else "over"
        print(f"{case:<12} Indexable / __slots__ = {ratio:4.2f}x "
              f"(goal {limit}x: {status}); / __dict__ = "
              f"{r['Indexable'] / r['__dict__']:4.2f}x")


if __name__ == "__main__":
    main()
