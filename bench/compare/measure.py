"""Process memory (resident set, and its peak since the last reset) and the
identity check of results."""

from __future__ import annotations

import re

import numpy as np

_KB = 1024


def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.MULTILINE)
    return int(m.group(1)) * _KB if m else 0


def rss() -> int:
    return _status("VmRSS")


def peak_rss() -> int:
    return _status("VmHWM")


def reset_peak() -> bool:
    """Restarts the peak resident-set figure at the current size (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Mismatch(Exception):
    pass


class Identities:
    """Maps record objects back to their positions by identity, so that any
    system's list of objects can be compared with the reference positions."""

    def __init__(self, objs: list):
        self._addrs = np.empty(0, dtype=np.uint64)
        self._pos = np.empty(0, dtype=np.int64)
        self.extend(objs, 0)

    def extend(self, objs: list, first_pos: int) -> None:
        addrs = np.concatenate([self._addrs, np.fromiter(
            map(id, objs), dtype=np.uint64, count=len(objs))])
        pos = np.concatenate([self._pos, np.arange(first_pos, first_pos + len(objs))])
        order = np.argsort(addrs, kind="stable")
        self._addrs, self._pos = addrs[order], pos[order]

    def positions(self, objs: list) -> np.ndarray:
        """Sorted positions of objs; raises Mismatch for an object that is not
        a record or for a record listed twice."""
        addrs = np.fromiter(map(id, objs), dtype=np.uint64, count=len(objs))
        at = np.searchsorted(self._addrs, addrs)
        at_clipped = np.minimum(at, len(self._addrs) - 1)
        if len(addrs) and not np.array_equal(self._addrs[at_clipped], addrs):
            raise Mismatch("returned objects that are not the records")
        pos = np.sort(self._pos[at_clipped])
        if len(pos) > 1 and np.any(pos[1:] == pos[:-1]):
            raise Mismatch(f"returned {len(pos)} objects but only "
                           f"{len(np.unique(pos))} distinct ones")
        return pos


def compare(expected: np.ndarray, got: np.ndarray) -> str | None:
    """None when equal as sets, otherwise a description with the counts."""
    if len(expected) == len(got) and np.array_equal(expected, got):
        return None
    missing = len(np.setdiff1d(expected, got, assume_unique=True))
    extra = len(np.setdiff1d(got, expected, assume_unique=True))
    return (f"expected {len(expected)} records, got {len(got)} "
            f"({missing} missing, {extra} not matching)")
