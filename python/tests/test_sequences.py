"""The five read-only sequences over a file's tables and their iterators:
length, indexing, slicing, iteration, repr, and the column methods of
NavPointSequence."""

import collections.abc
import ctypes
import gc
import inspect
import math
import warnings
from datetime import datetime, timezone

import pytest

import _korvalin_sdk as k
# Files are written in the format with h5py, independently of the kit.
pytest.importorskip("h5py")

from kvd_h5 import ChannelRow, EventRow, MarkerRow, Point, StyleRow, utc, write_kvd

T0 = 1_700_000_000_000_000
N = 5


def rows_file(n=N):
    """A file with n rows in each table; each row's key tells it apart."""
    return k.NavFile.from_bytes(write_kvd(
        points=[Point(float(i), 0.0, gps=T0 + i) for i in range(n)],
        markers=[MarkerRow(T0 + i, 10.0 + i, 0.0) for i in range(n)],
        events=[EventRow(T0 + i, 20.0 + i, 0.0, f"e/{i}") for i in range(n)],
        styles=[StyleRow(f"s/{i}", "pin") for i in range(n)],
        channels=[ChannelRow(f"c{i}", [T0], [float(i)]) for i in range(n)],
    ))


# table -> (sequence class, iterator class, element class, key of an element, key of row i)
FAMILIES = {
    "points": ("NavPointSequence", "NavPointIterator", "NavPoint", lambda e: e.lat, float),
    "markers": ("MarkerSequence", "MarkerIterator", "Marker", lambda e: e.lat, lambda i: 10.0 + i),
    "event_markers": ("EventMarkerPointSequence", "EventMarkerPointIterator", "EventMarkerPoint",
                      lambda e: e.variant_path, lambda i: f"e/{i}"),
    "channels": ("ChannelSequence", "ChannelIterator", "Channel", lambda e: e.name, lambda i: f"c{i}"),
    "event_marker_styles": ("EventMarkerStyleSequence", "EventMarkerStyleIterator", "EventMarkerStyle",
                            lambda e: e.variant_path, lambda i: f"s/{i}"),
}


def family(table):
    """The parameter of a table whose elements this build can make."""
    element = FAMILIES[table][2]
    return pytest.param(table, marks=pytest.mark.skipif(not hasattr(k, element),
                                                        reason=f"the {element} class is not built yet"))


ALL = list(FAMILIES)
MAKING = [family(t) for t in FAMILIES]


@pytest.fixture(scope="module")
def nf():
    return rows_file()


@pytest.fixture(scope="module")
def empty():
    return rows_file(0)


def keys(table, elements):
    return [FAMILIES[table][3](e) for e in elements]


def expected(table, indices):
    return [FAMILIES[table][4](i) for i in indices]


# ---- classes -----------------------------------------------------------------------

@pytest.mark.parametrize("table", ALL)
def test_sequence_class(nf, table):
    seq = getattr(nf, table)
    assert type(seq) is getattr(k, FAMILIES[table][0])
    assert not isinstance(seq, collections.abc.Sequence)
    for name in ("index", "count", "__contains__", "__reversed__", "__add__", "__mul__", "__setitem__"):
        assert not hasattr(seq, name)
    with pytest.raises(TypeError):
        type(seq)()


@pytest.mark.parametrize("table", ALL)
def test_iterator_class(nf, table):
    it = iter(getattr(nf, table))
    assert type(it) is getattr(k, FAMILIES[table][1])
    assert type(it).__doc__ is None
    assert iter(it) is it
    with pytest.raises(TypeError):
        type(it)()


@pytest.mark.parametrize("name, element", [
    ("NavPointSequence", "The nav points of a :class:`NavFile`, in chronological order.\n\nSupports ``len()``, "
                         "indexing, slicing and iteration, and builds one :class:`NavPoint` per element read."),
    ("MarkerSequence", "The map markers of a :class:`NavFile` with their interpolated positions.\n\nSupports "
                       "``len()``, indexing, slicing and iteration, and builds one :class:`Marker` per element read."),
    ("EventMarkerPointSequence", "The event markers of a :class:`NavFile` with their interpolated positions.\n\n"
                                 "Supports ``len()``, indexing, slicing and iteration, and builds one "
                                 ":class:`EventMarkerPoint` per element read."),
    ("ChannelSequence", "The sensor channels of a :class:`NavFile`, sorted by name.\n\nSupports ``len()``, indexing, "
                        "slicing and iteration, and builds one :class:`Channel` per element read."),
    ("EventMarkerStyleSequence", "The per-variant event marker styles of a :class:`NavFile`.\n\nSupports ``len()``, "
                                 "indexing, slicing and iteration, and builds one :class:`EventMarkerStyle` per "
                                 "element read."),
])
def test_sequence_docstrings(name, element):
    assert getattr(k, name).__doc__ == element + (
        " The sequence keeps working after the :class:`NavFile` object is gone.")


# ---- length, truth, repr ----------------------------------------------------------------

@pytest.mark.parametrize("table", ALL)
def test_len_bool_repr(nf, empty, table):
    seq, none = getattr(nf, table), getattr(empty, table)
    assert len(seq) == N and bool(seq)
    assert len(none) == 0 and not none
    name = FAMILIES[table][0]
    assert repr(seq) == f"{name}(len={N})" == str(seq)
    assert repr(none) == f"{name}(len=0)"


def test_nav_point_repr_of_an_empty_table(empty):
    assert repr(empty.points) == "NavPointSequence(len=0)"


@pytest.mark.parametrize("table", ALL)
def test_length_is_the_sequence_slot_not_the_mapping_slot(nf, table):
    seq = getattr(nf, table)
    api = ctypes.pythonapi
    api.PySequence_Check.argtypes = [ctypes.py_object]
    api.PySequence_Size.argtypes = [ctypes.py_object]
    api.PySequence_Size.restype = ctypes.c_ssize_t
    api.PyMapping_Size.argtypes = [ctypes.py_object]
    api.PyMapping_Size.restype = ctypes.c_ssize_t
    assert api.PySequence_Check(seq) == 1
    assert api.PySequence_Size(seq) == N
    with pytest.raises(TypeError):
        api.PyMapping_Size(seq)


@pytest.mark.parametrize("table", MAKING)
def test_sequence_item_slot(nf, table):
    api = ctypes.pythonapi
    api.PySequence_GetItem.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    api.PySequence_GetItem.restype = ctypes.py_object
    seq = getattr(nf, table)
    assert keys(table, [api.PySequence_GetItem(seq, 3), api.PySequence_GetItem(seq, -1)]) == expected(table, [3, 4])
    with pytest.raises(IndexError, match="^index out of range$"):
        api.PySequence_GetItem(seq, N)


# ---- indexing ------------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("key, row", [(0, 0), (1, 1), (N - 1, N - 1), (-1, N - 1), (-N, 0), (True, 1), (False, 0),
                                      (Index(2), 2), (Index(-2), N - 2)])
@pytest.mark.parametrize("table", MAKING)
def test_index(nf, table, key, row):
    assert keys(table, [getattr(nf, table)[key]]) == expected(table, [row])


@pytest.mark.parametrize("key", [N, -N - 1, 2**40, -(2**40), 2**63 - 1, -(2**63)])
@pytest.mark.parametrize("table", ALL)
def test_index_out_of_range(nf, table, key):
    with pytest.raises(IndexError) as err:
        getattr(nf, table)[key]
    assert type(err.value) is IndexError and err.value.args == ("index out of range",)


@pytest.mark.parametrize("key, error", [(1.0, TypeError), ("0", TypeError), (None, TypeError), ((0,), TypeError),
                                        (2**63, OverflowError), (-(2**63) - 1, OverflowError)])
@pytest.mark.parametrize("table", ALL)
def test_index_refused(nf, table, key, error):
    with pytest.raises(error):
        getattr(nf, table)[key]


@pytest.mark.parametrize("table", ALL)
def test_index_of_an_empty_table(empty, table):
    for key in (0, -1):
        with pytest.raises(IndexError, match="^index out of range$"):
            getattr(empty, table)[key]


# ---- slicing ----------------------------------------------------------------------------------

SLICES = [
    slice(None), slice(None, None, -1), slice(5, 2), slice(-100, 100), slice(1, 4), slice(1, 4, 2), slice(-2, None),
    slice(None, -2), slice(4, 0, -1), slice(4, None, -2), slice(None, None, 3), slice(100, None),
    slice(None, None, -100), slice(-1, -100, -1), slice(2, 2), slice(Index(1), Index(3)), slice(None, None, 2**62),
    slice(-(2**70), 2**70), slice(2**70, None, -1),
]


@pytest.mark.parametrize("sl", SLICES, ids=repr)
@pytest.mark.parametrize("table", MAKING)
def test_slice(nf, table, sl):
    got = getattr(nf, table)[sl]
    assert type(got) is list
    assert keys(table, got) == expected(table, list(range(N))[sl])


@pytest.mark.parametrize("sl", SLICES, ids=repr)
@pytest.mark.parametrize("table", ALL)
def test_slice_of_an_empty_table(empty, table, sl):
    assert getattr(empty, table)[sl] == []


@pytest.mark.parametrize("table", ALL)
def test_slice_selecting_nothing(nf, table):
    assert getattr(nf, table)[5:2] == []
    assert getattr(nf, table)[N:] == []


@pytest.mark.parametrize("sl, error", [(slice(None, None, 0), ValueError), (slice("a", None), TypeError),
                                       (slice(None, 1.5), TypeError), (slice(None, None, "x"), TypeError)])
@pytest.mark.parametrize("table", ALL)
def test_slice_refused(nf, table, sl, error):
    with pytest.raises(error):
        getattr(nf, table)[sl]


def test_each_read_builds_new_objects(nf):
    a, b = nf.points[0], nf.points[0]
    assert a is not b
    assert nf.points[0] not in nf.points
    assert nf.points[:1][0] is not nf.points[:1][0]


@pytest.mark.skipif(not hasattr(k, "Channel"), reason="the Channel class is not built yet")
def test_channel_found_by_value(nf):
    assert nf.channels[0] in nf.channels
    assert nf.channels[0] == nf.channels[0]


# ---- iteration -------------------------------------------------------------------------------------

@pytest.mark.parametrize("table", MAKING)
def test_iteration_and_exhaustion(nf, table):
    seq = getattr(nf, table)
    assert keys(table, list(seq)) == expected(table, range(N))
    it = iter(seq)
    assert keys(table, [next(it) for _ in range(N)]) == expected(table, range(N))
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(it) == []


@pytest.mark.parametrize("table", MAKING)
def test_reversed(nf, table):
    assert keys(table, reversed(getattr(nf, table))) == expected(table, reversed(range(N)))


@pytest.mark.parametrize("table", MAKING)
def test_iterators_move_independently(nf, table):
    seq = getattr(nf, table)
    a, b = iter(seq), iter(seq)
    next(a)
    next(a)
    assert keys(table, [next(b), next(a), next(b)]) == expected(table, [0, 2, 1])
    c = iter(getattr(nf, table))
    assert keys(table, [next(c)]) == expected(table, [0])


@pytest.mark.parametrize("table", ALL)
def test_iteration_of_an_empty_table(empty, table):
    it = iter(getattr(empty, table))
    assert list(it) == []
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("table", MAKING)
def test_sequences_and_iterators_outlive_the_file_object(table):
    nf = rows_file()
    seq = getattr(nf, table)
    it = iter(getattr(nf, table))
    next(it)
    del nf
    gc.collect()
    assert len(seq) == N and repr(seq).endswith(f"(len={N})")
    assert keys(table, [seq[-1]]) == expected(table, [N - 1])
    assert keys(table, seq[::2]) == expected(table, [0, 2, 4])
    del seq
    gc.collect()
    assert keys(table, list(it)) == expected(table, range(1, N))


# ---- column methods -----------------------------------------------------------------------------------

COLUMNS = ["latitudes", "longitudes", "gps_times", "sys_times", "headings", "speeds_mps", "eph_m_values"]
GETTERS = ["lat", "lon", "gps_time", "sys_time", "heading", "speed_mps", "eph_m"]

MIXED = [
    Point(1.0, -1.0, gps=T0, heading=90.0, speed=1.5, eph=2.5),                  # GpsOnly (a ghost fix)
    Point(2.0, -2.0, sys=T0 + 10, heading=None, speed=0.0, eph=None),          # SysOnly
    Point(3.0, -3.0, gps=T0 + 20, sys=T0 + 19, heading=0.0, speed=None),       # Both
    Point(math.nan, math.inf, gps=-2, sys=-(10**12), heading=359.99, eph=0.0),  # before 1970
]


@pytest.fixture(scope="module")
def mixed():
    return k.NavFile.from_bytes(write_kvd(points=MIXED))


def test_column_method_table():
    methods = [n for n in k.NavPointSequence.__dict__ if not n.startswith("__")]
    assert methods == COLUMNS


@pytest.mark.parametrize("name, doc", [
    ("latitudes", "Every point's latitude in degrees."),
    ("longitudes", "Every point's longitude in degrees."),
    ("gps_times", "Every point's GPS-receiver timestamp, ``None`` where the receiver\nhad no lock."),
    ("sys_times", "Every point's system-clock timestamp, ``None`` where the recorder\nsupplied none."),
    ("headings", "Every point's heading in degrees, or ``None`` for a fix without one."),
    ("speeds_mps", "Every point's speed in m/s, or ``None`` for a fix without one."),
    ("eph_m_values", "Every point's horizontal accuracy radius in metres, or ``None`` for a\nfix without one."),
])
def test_column_method_docs(mixed, name, doc):
    method = getattr(mixed.points, name)
    assert method.__doc__ == doc
    assert str(inspect.signature(method)) == "()"
    assert method.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        method(1)


@pytest.mark.parametrize("column, getter", list(zip(COLUMNS, GETTERS)))
def test_column_equals_the_getters(mixed, column, getter):
    got = getattr(mixed.points, column)()
    want = [getattr(p, getter) for p in mixed.points]
    assert type(got) is list and len(got) == len(MIXED)
    assert [repr(v) for v in got] == [repr(v) for v in want]


def test_column_values(mixed):
    pts = mixed.points
    assert pts.gps_times() == [utc(T0), None, utc(T0 + 20), utc(-2)]
    assert pts.sys_times() == [None, utc(T0 + 10), utc(T0 + 19), utc(-(10**12))]
    assert pts.headings() == [90.0, None, 0.0, 359.99]
    assert pts.speeds_mps() == [1.5, 0.0, None, None]
    assert pts.eph_m_values() == [2.5, None, None, 0.0]
    lats = pts.latitudes()
    assert lats[:3] == [1.0, 2.0, 3.0] and math.isnan(lats[3])
    assert pts.longitudes() == [-1.0, -2.0, -3.0, math.inf]


@pytest.mark.parametrize("column", COLUMNS)
def test_columns_of_an_empty_table(empty, column):
    assert getattr(empty.points, column)() == []


# Instants across the range of Python's datetime, and the edges of fields.
EDGE_TIMES = [
    0, 1, 999_999, 1_000_000, -2, -1_000_000, -1_000_001, T0, T0 + 999_999,
    -62_135_596_800_000_000,          # 0001-01-01T00:00:00Z
    253_402_300_799_999_999,          # 9999-12-31T23:59:59.999999Z
    951_782_400_000_000,              # 2000-02-29
    4_107_542_399_999_999,            # 2100-02-28T23:59:59.999999Z
    -2_208_988_800_000_000,           # 1900-01-01
    86_399_999_999, 86_400_000_000, 1_234_567_890_123_456,
] + [T0 + i * 3_600_000_017 for i in range(200)]


@pytest.mark.parametrize("column", ["gps_times", "sys_times"])
def test_time_columns_equal_one_conversion_each(column):
    nf = k.NavFile.from_bytes(write_kvd(points=[Point(0.0, 0.0, gps=t, sys=t) for t in EDGE_TIMES]))
    got = getattr(nf.points, column)()
    assert got == [utc(t) for t in EDGE_TIMES]
    for value, t in zip(got, EDGE_TIMES):
        assert type(value) is datetime and value.tzinfo is timezone.utc and value.fold == 0
        assert (value.year, value.month, value.day, value.hour, value.minute, value.second, value.microsecond) == (
            utc(t).year, utc(t).month, utc(t).day, utc(t).hour, utc(t).minute, utc(t).second, utc(t).microsecond)
    getter = {"gps_times": "gps_time", "sys_times": "sys_time"}[column]
    assert got == [getattr(p, getter) for p in nf.points]


@pytest.mark.parametrize("us", [
    -62_135_596_800_000_001,     # the last microsecond of the year 0
    253_402_300_800_000_000,     # 10000-01-01T00:00:00Z
])
def test_time_column_with_a_time_python_cannot_hold(us):
    nf = k.NavFile.from_bytes(write_kvd(points=[Point(0.0, 0.0, gps=T0, sys=T0), Point(0.0, 0.0, gps=us, sys=T0)]))
    year = 0 if us < 0 else 10000
    with pytest.raises(ValueError) as expected_error:
        datetime(year, 1, 1)
    with pytest.raises(ValueError) as err:
        nf.points.gps_times()
    assert str(err.value) == str(expected_error.value)
    assert nf.points.sys_times() == [utc(T0), utc(T0)]
    assert nf.points.latitudes() == [0.0, 0.0]


def test_headings_length_always_matches():
    pts = [Point(0.0, 0.0, gps=T0 + i, heading=None if i % 3 else float(i)) for i in range(50)]
    seq = k.NavFile.from_bytes(write_kvd(points=pts)).points
    headings = seq.headings()
    assert len(headings) == len(seq) == 50
    assert [i for i, h in enumerate(headings) if h is None] == [i for i in range(50) if i % 3]


def test_warnings_do_not_touch_the_columns(mixed):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(mixed.points.gps_times()) == len(MIXED)
