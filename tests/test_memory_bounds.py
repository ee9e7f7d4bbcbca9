"""What a value costs: long strings, attributes holding a single value, and
objects with very many attribute names stay in proportion to their size.

Each case runs in a child interpreter under an address-space limit and a
timeout, and measures its own resident memory."""
import pytest

from test_add_engine import run_isolated

# Indented as the bodies below are: run_isolated dedents the whole. Under
# AddressSanitizer every allocation carries red zones and freed memory is
# held in quarantine, so sizes are not measured there (the rest still runs).
RESIDENT = """
        import os
        MEASURED = "libasan" not in os.environ.get("LD_PRELOAD", "")

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
"""


@pytest.mark.timeout(120)
def test_a_million_character_string_is_indexed_in_proportion():
    run_isolated(RESIDENT + """
        import gc
        huge = "x" * 499_999 + "needle" + "y" * 499_994 + "tail"
        others = [Rec(s=t) for t in ["xy", "tail", "x" * 200, "needle"]]
        for o in others:
            idx.add_object(o)
        before = resident()
        big = Rec(s=huge)
        idx.add_object(big)
        grown = resident() - before
        assert not MEASURED or grown <= 64 << 20, f"{grown >> 20} MB for one string"

        def ids(q):
            return sorted(id(o) for o in idx.reduced_query(q).collect())

        expect = {
            Q.eq("s", huge): [big],
            Q.eq("s", huge[:-1]): [],
            Q.ends_with("s", "tail"): [big, others[1]],
            Q.ends_with("s", huge[1:]): [big],
            Q.starts_with("s", "xy"): [others[0]],
            Q.contains("s", "needle"): [big, others[3]],
            Q.contains("s", "x" * 300 + "needley"): [big],
            Q.contains("s", "x" * 150): [big, others[2]],
        }
        for q, want in expect.items():
            assert ids(q) == sorted(map(id, want)), q
        idx.remove_object(big)
        assert idx.get_by_attribute(s=huge) == []
    """, timeout=110)


@pytest.mark.timeout(120)
def test_a_string_map_stays_usable_after_a_large_string_arrives():
    # Once, a string tens of kilobytes long exhausted memory while its cells
    # were being made and left the map broken for the next query.
    run_isolated("""
        a = Rec(s="hello")
        idx.add_object(a)
        b = Rec(s="x" * 40_000)
        idx.add_object(b)
        assert idx.get_by_attribute(s="hello") == [a]
        assert idx.get_by_attribute(s="x" * 40_000) == [b]
    """, memory=1536 << 20, timeout=110)


@pytest.mark.timeout(120)
def test_attributes_holding_one_value_cost_under_a_kilobyte_each():
    # One map per attribute name, each holding a single value; one object
    # per class of value, so that the objects themselves weigh nothing.
    run_isolated(RESIDENT + """
        n = 5_000
        values = [7, 2.5, "text", True, None, (1, 2)]
        objs = [Rec(**{f"{k}_{i}": v for i in range(n)})
                for k, v in enumerate(values)]
        before = resident()
        for o in objs:
            idx.add_object(o)
        per_map = (resident() - before) / (n * len(values))
        assert not MEASURED or per_map <= 1024, f"{per_map:.0f} bytes per attribute"
        assert idx.get_by_attribute(**{"0_17": 7}) == [objs[0]]
        assert idx.get_by_attribute(**{"2_17": "text"}) == [objs[2]]
        assert idx.get_by_attribute(**{"5_17": 2}) == [objs[5]]
    """, timeout=110)


@pytest.mark.timeout(120)
def test_an_object_with_thirty_thousand_names_is_cheap_to_build_and_index():
    run_isolated(RESIDENT + """
        before = resident()
        wide = Rec(**{f"key{i}": i for i in range(30_000)})
        idx.add_object(wide)
        grown = resident() - before
        assert not MEASURED or grown <= 100 << 20, f"{grown >> 20} MB"
        assert idx.get_by_attribute(key29999=29999) == [wide]
        assert idx.get_by_attribute(key5=6) == []
    """, timeout=20)


@pytest.mark.timeout(120)
def test_objects_whose_ids_are_far_apart_cost_what_they_store():
    # An index over every thousandth object of a process: its objects' ids
    # are far apart, and each once cost a table page of its own (16 KB).
    run_isolated(RESIDENT + """
        objs = [Rec(v=i) for i in range(1024 * 1000)]
        sparse = objs[::1024]
        before = resident()
        idx.add_object_many(sparse)
        per_object = (resident() - before) / len(sparse)
        assert not MEASURED or per_object <= 2048, f"{per_object:.0f} bytes each"
        assert idx.get_by_attribute(v=1024 * 7) == [objs[1024 * 7]]
        assert idx.get_by_attribute(v=1) == []
        for o in sparse[::2]:
            idx.remove_object(o)
        assert len(idx.reduced_query(Q.ge("v", 0)).collect()) == 500
    """, timeout=110)


@pytest.mark.timeout(120)
def test_names_that_come_and_go_leave_their_maps_behind_no_longer():
    # Each round files 5,000 names no object used before and lets go of
    # them: an index once kept a map for every name it ever filed, and every
    # removal visited them all.
    run_isolated(RESIDENT + """
        def round_of(k):
            objs = [Rec(**{f"r{k}_{i}": i}) for i in range(5_000)]
            idx.add_object_many(objs)
            assert idx.get_by_attribute(**{f"r{k}_17": 17}) == [objs[17]]
            for o in objs:
                idx.remove_object(o)
            assert idx.get_by_attribute(**{f"r{k}_17": 17}) == []

        round_of(0)
        round_of(1)
        before = resident()
        for k in range(2, 10):
            round_of(k)
        per_round = (resident() - before) / 8
        assert not MEASURED or per_round <= 1 << 20, f"{per_round:.0f} bytes"
    """, timeout=110)
