"""Following attribute paths in plain Python: the reference that dotted-path
queries are checked against."""
from Vantrel import Indexable


def scalars_of(v, seen=None):
    """The scalars of a value, looking through lists, tuples and sets, nested
    ones too; a container met again on the way adds nothing new."""
    if isinstance(v, (list, tuple, set)):
        seen = set() if seen is None else seen
        if id(v) in seen:
            return
        seen.add(id(v))
        for e in v:
            yield from scalars_of(e, seen)
    else:
        yield v


def follow(obj, path):
    """The values at the end of a dotted path: every step reads the attribute
    of each Indexable reached so far, including those inside containers."""
    reached = [obj]
    for part in path.split("."):
        reached = [getattr(t, part) for held in reached
                   for t in scalars_of(held)
                   if isinstance(t, Indexable) and hasattr(t, part)]
    return reached
