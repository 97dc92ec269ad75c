"""`Satellite`, `SatelliteReport`, `NavFix` and `Annotation`: construction,
conversion of every argument, the checks after the conversions, getters,
representations and equality."""

import datetime as dt
import math
import subprocess
import sys
import weakref
import zoneinfo

import pytest

import _korvalin_sdk as k
from _korvalin_sdk import Annotation, NavFix, Satellite, SatelliteReport
from korvalin_sdk.enums import Constellation, MarkerIcon

UTC = dt.timezone.utc
T = dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=UTC)
T2 = dt.datetime(2024, 5, 1, 12, 30, 1, tzinfo=UTC)
PLUS2 = dt.timezone(dt.timedelta(hours=2))
NAN = float("nan")
INF = float("inf")


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", None)


def note(param):
    return [f"while processing '{param}'"]


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


def odd_member(cls, name):
    """An instance of a cached enumeration class whose name is not one of its
    members': what a newer `korvalin_sdk.enums` would hand over."""
    member = object.__new__(cls)
    member._name_ = name
    member._value_ = 99
    return member


# ---- class objects ---------------------------------------------------------

CLASSES = [Satellite, SatelliteReport, NavFix, Annotation]

TEXT_SIGNATURES = {
    Satellite: "(constellation, prn, *, in_fix=False, elevation=None, azimuth=None, snr=None)",
    SatelliteReport: "(tracked, *, gps_time=None, sys_time=None)",
    NavFix: "(lat, lon, *, gps_time=None, sys_time=None, heading=None, speed_mps=None, eph_m=None)",
    Annotation: "(time, *, label=None, icon=...)",
}

DOCS = {
    Satellite: "One tracked satellite with optional signal metrics.\n\n"
    "`elevation`, `azimuth` and `snr` are stored as 32-bit floats: a value read\n"
    "back can differ from the value written in its eighth significant digit.",
    SatelliteReport: "A set of satellites tracked at a point in time.\n\n"
    "Raises `ValueError` when `gps_time` and `sys_time` are both `None`.\n"
    "Both must be timezone-aware `datetime.datetime` objects.",
    NavFix: "A single GPS/GNSS fix: position, optional heading, and optional speed.\n\n"
    "Raises `ValueError` when `gps_time` and `sys_time` are both `None`.\n"
    "All `datetime` arguments must be timezone-aware.\n"
    "`lat` is expected in [-90, 90] degrees, `lon` in [-180, 180], `heading` in\n"
    "[0, 360), `speed_mps` in m/s and `eph_m` in metres, both non-negative.\n"
    "These are data quality expectations, not parse rules.\n"
    "The SDK writes every value it is given, NaN included: a recorder that\n"
    "captured bad data must be able to write it.\n"
    "An absent `heading`, `speed_mps` or `eph_m` is written as NaN: a NaN given\n"
    "for one of the three reads back as `None`.",
    Annotation: "A user-defined map annotation with an optional label and an icon.\n\n"
    "`time` must be a timezone-aware `datetime.datetime`. An empty `label` gives a\n"
    "`label` of `None`. A `label` longer than the 255 bytes the `markers/label`\n"
    "field holds raises `ValueError`.",
}

PROPERTY_DOCS = [
    (Satellite, "constellation", None),
    (Satellite, "prn", None),
    (Satellite, "in_fix", None),
    (Satellite, "elevation", "Elevation above horizon in degrees, or `None`."),
    (Satellite, "azimuth", "Azimuth from true north in degrees, or `None`."),
    (Satellite, "snr", "Signal-to-noise ratio in dB-Hz, or `None`.\n\nThe reader returns a stored value unchanged, "
     "which includes a reading\nfor which `snr_is_no_data_sentinel()` returns `True`."),
    (Satellite, "snr_is_no_data_sentinel",
     "Whether `snr` holds a reading for which `snr_is_no_data_sentinel()`\nreturns `True`."),
    (SatelliteReport, "tracked", "All satellites currently tracked (may include satellites not in the fix)."),
    (SatelliteReport, "gps_time", "GPS-domain timestamp (timezone-aware UTC), or `None` for a report\n"
     "constructed without one, or read from a file that stores none."),
    (SatelliteReport, "sys_time", "System-clock timestamp at capture time (timezone-aware UTC), or `None`\n"
     "for a report constructed without one, or read from a file that stores\nnone."),
    (NavFix, "lat", "Latitude in degrees, expected in [-90, 90]."),
    (NavFix, "lon", "Longitude in degrees, expected in [-180, 180]."),
    (NavFix, "gps_time", "GPS-receiver timestamp (timezone-aware UTC), or `None` when the receiver\nhad no lock."),
    (NavFix, "sys_time", "System-clock timestamp (timezone-aware UTC), or `None` when the recorder\n"
     "did not supply one."),
    (NavFix, "heading", "Heading in degrees, expected in [0, 360), or `None` for\nghost/unknown-direction fixes."),
    (NavFix, "speed_mps", "Speed in m/s, expected to be non-negative, or `None`."),
    (NavFix, "eph_m", "Estimated horizontal accuracy radius in metres, expected to be\nnon-negative, or `None`."),
    (Annotation, "time", "Timestamp (timezone-aware UTC)."),
    (Annotation, "label", "Display label, or `None`."),
    (Annotation, "icon", "Visual icon, or ``None`` for an icon code this build does not have.\n"
     ":attr:`icon_code` holds such a code."),
    (Annotation, "icon_code", "The stored code of :attr:`icon`.\n\nAn icon code this build does not have is "
     "returned unchanged, and\n:attr:`icon` is ``None`` for it."),
]


@pytest.mark.parametrize("cls", CLASSES)
def test_class_identity_and_docs(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__text_signature__ == TEXT_SIGNATURES[cls]
    assert cls.__doc__ == DOCS[cls]
    assert cls.__hash__ is None


@pytest.mark.parametrize("cls, name, doc", PROPERTY_DOCS)
def test_property_docs(cls, name, doc):
    prop = vars(cls)[name]
    assert prop.__doc__ == doc


@pytest.mark.parametrize("cls", CLASSES)
def test_no_other_public_attributes(cls):
    own = {name for name in vars(cls) if not name.startswith("__")}
    assert own == {name for c, name, _ in PROPERTY_DOCS if c is cls}


def sample(cls):
    return {
        Satellite: lambda: Satellite(Constellation.GPS, 5),
        SatelliteReport: lambda: SatelliteReport([], gps_time=T),
        NavFix: lambda: NavFix(1.0, 2.0, gps_time=T),
        Annotation: lambda: Annotation(T),
    }[cls]()


@pytest.mark.parametrize("cls", CLASSES)
def test_instances_are_immutable_and_unhashable(cls):
    obj = sample(cls)
    some_property = next(name for c, name, _ in PROPERTY_DOCS if c is cls)
    with pytest.raises(AttributeError):
        setattr(obj, some_property, 1)
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(TypeError, match="unhashable"):
        hash(obj)
    with pytest.raises(TypeError):
        {obj}
    with pytest.raises(TypeError):

        class Mine(cls):
            pass


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("other", [5, "x", None, 1.0, object()])
def test_comparison_with_other_types(cls, other):
    obj = sample(cls)
    assert (obj == other) is False
    assert (obj != other) is True
    assert (other == obj) is False
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"obj {op} other")


@pytest.mark.parametrize("cls", CLASSES)
def test_comparison_with_other_module_classes(cls):
    obj = sample(cls)
    for other_cls in CLASSES:
        if other_cls is not cls:
            assert (obj == sample(other_cls)) is False
            assert (obj != sample(other_cls)) is True


@pytest.mark.parametrize("cls", CLASSES)
def test_ordering_between_instances_raises(cls):
    a, b = sample(cls), sample(cls)
    assert a == b and not (a != b)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b")


@pytest.mark.parametrize("cls", CLASSES)
def test_str_is_repr(cls):
    obj = sample(cls)
    assert str(obj) == repr(obj)


# ---- Satellite ---------------------------------------------------------------


def test_satellite_defaults_and_repr():
    s = Satellite(Constellation.GPS, 5)
    assert s.constellation is Constellation.GPS
    assert s.prn == 5 and type(s.prn) is int
    assert s.in_fix is False
    assert s.elevation is None and s.azimuth is None and s.snr is None
    assert s.snr_is_no_data_sentinel is False
    assert repr(s) == "Satellite(constellation=Constellation.GPS, prn=5)"


@pytest.mark.parametrize("member", list(Constellation))
def test_satellite_every_constellation(member):
    s = Satellite(member, 4294967295, in_fix=True, elevation=45, azimuth=180.5, snr=40)
    assert s.constellation is member
    assert repr(s) == f"Satellite(constellation=Constellation.{member.name}, prn=4294967295)"
    assert (s.in_fix, s.elevation, s.azimuth, s.snr) == (True, 45.0, 180.5, 40.0)
    assert type(s.elevation) is float


def test_satellite_keywords_for_positional_parameters():
    assert Satellite(prn=3, constellation=Constellation.QZSS) == Satellite(Constellation.QZSS, 3)


@pytest.mark.parametrize(
    "prn, expected",
    [(0, 0), (4294967295, 4294967295), (Indexy(), 7), (True, 1)],
)
def test_satellite_prn_accepted(prn, expected):
    assert Satellite(Constellation.GPS, prn).prn == expected


@pytest.mark.parametrize(
    "prn, exc",
    [
        (4294967296, OverflowError),
        (-1, OverflowError),
        (2**64, OverflowError),
        (-(2**64), OverflowError),
        (1.5, TypeError),
        (5.0, TypeError),
        ("5", TypeError),
        (None, TypeError),
    ],
)
def test_satellite_prn_refused(prn, exc):
    with pytest.raises(exc) as info:
        Satellite(Constellation.GPS, prn)
    assert type(info.value) is exc
    assert notes(info) == note("prn")


@pytest.mark.parametrize("in_fix", [True, False])
def test_satellite_in_fix_accepted(in_fix):
    assert Satellite(Constellation.GPS, 1, in_fix=in_fix).in_fix is in_fix


@pytest.mark.parametrize("in_fix", [1, 0, None, "yes", 1.0])
def test_satellite_in_fix_refused(in_fix):
    with pytest.raises(TypeError) as info:
        Satellite(Constellation.GPS, 1, in_fix=in_fix)
    assert notes(info) == note("in_fix")


def test_satellite_numpy_scalars():
    np = pytest.importorskip("numpy")
    s = Satellite(Constellation.GPS, np.uint32(4294967295), in_fix=np.bool_(True), elevation=np.float32(0.1),
                  azimuth=np.float64(12.5), snr=np.int16(40))
    assert (s.prn, s.in_fix, s.elevation, s.azimuth, s.snr) == (4294967295, True, 0.10000000149011612, 12.5, 40.0)
    assert Satellite(Constellation.GPS, 1, in_fix=np.bool_(False)).in_fix is False
    with pytest.raises(OverflowError) as info:
        Satellite(Constellation.GPS, np.int64(-1))
    assert notes(info) == note("prn")
    with pytest.raises(TypeError) as info:
        Satellite(Constellation.GPS, np.float64(1.0))
    assert notes(info) == note("prn")
    with pytest.raises(TypeError) as info:
        Satellite(Constellation.GPS, 1, in_fix=np.int8(1))
    assert notes(info) == note("in_fix")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (0.1, 0.10000000149011612),
        (45, 45.0),
        (1e40, INF),
        (-1e40, -INF),
        (INF, INF),
        (Floaty(), 2.5),
        (Indexy(), 7.0),
        (-0.0, -0.0),
        (3.4028235e38, 3.4028234663852886e38),
        # halfway between the largest float and 2**128: ties to even, which is infinity
        (3.4028235677973366e38, INF),
        (1e-46, 0.0),
    ],
)
@pytest.mark.parametrize("param", ["elevation", "azimuth", "snr"])
def test_satellite_f32_fields(param, value, expected):
    s = Satellite(Constellation.GPS, 1, **{param: value})
    got = getattr(s, param)
    if expected is None:
        assert got is None
    else:
        assert type(got) is float
        assert got == expected
        assert math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("param", ["elevation", "azimuth", "snr"])
def test_satellite_f32_nan_stays_nan(param):
    s = Satellite(Constellation.GPS, 1, **{param: NAN})
    assert math.isnan(getattr(s, param))
    assert s != s


@pytest.mark.parametrize("param", ["elevation", "azimuth", "snr"])
@pytest.mark.parametrize("value", ["1", b"1", [1.0], 10**400])
def test_satellite_f32_refused(param, value):
    with pytest.raises((TypeError, OverflowError)) as info:
        Satellite(Constellation.GPS, 1, **{param: value})
    assert notes(info) == note(param)


@pytest.mark.parametrize(
    "snr, sentinel",
    [
        (None, False),
        (NAN, False),
        (99, True),
        (98.5, False),
        (98.6, True),
        (99.49, True),
        (99.5, False),
        (99.49999, True),  # 99.49999237 in 32 bits
        (99.4999999, False),  # 99.5 in 32 bits: the distance is computed after the rounding
        (99.5000001, False),
        (99.50001, False),
        (-99, False),
        (0, False),
        (INF, False),
    ],
)
def test_satellite_snr_sentinel(snr, sentinel):
    s = Satellite(Constellation.GPS, 1, snr=snr)
    assert s.snr_is_no_data_sentinel is sentinel
    if snr is not None:
        # The same rule as the module function.
        assert k.snr_is_no_data_sentinel(snr) is sentinel
    # A sentinel reading is returned unchanged.
    if snr is not None and not math.isnan(snr):
        assert s.snr == float(snr) or abs(s.snr - snr) < 1e-5


@pytest.mark.parametrize(
    "constellation, exc, message",
    [
        ("GPS", TypeError, "expected a Constellation member, got str"),
        (0, TypeError, "expected a Constellation member, got int"),
        (None, TypeError, "expected a Constellation member, got NoneType"),
        (MarkerIcon.PIN, TypeError, "expected a Constellation member, got MarkerIcon"),
        (odd_member(Constellation, "SPARKLE"), ValueError, "this build has no Constellation.SPARKLE"),
        (odd_member(Constellation, "gps"), ValueError, "this build has no Constellation.gps"),
        (odd_member(Constellation, ""), ValueError, "this build has no Constellation."),
    ],
)
def test_satellite_constellation_refused(constellation, exc, message):
    with pytest.raises(exc) as info:
        Satellite(constellation, 1)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert notes(info) == note("constellation")


def test_satellite_constellation_member_name_not_a_str():
    with pytest.raises(TypeError) as info:
        Satellite(odd_member(Constellation, 5), 1)
    assert notes(info) == note("constellation")


def test_satellite_member_value_is_not_read():
    # A member is matched by name: an odd value does not matter.
    member = odd_member(Constellation, "GALILEO")
    assert Satellite(member, 1).constellation is Constellation.GALILEO


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        # constellation first, then prn, in_fix, elevation, azimuth, snr
        (dict(constellation="x", prn=-1, in_fix=1), TypeError, "constellation"),
        (dict(constellation=Constellation.GPS, prn=-1, in_fix=1), OverflowError, "prn"),
        (dict(constellation=Constellation.GPS, prn=1, in_fix=1, elevation="x"), TypeError, "in_fix"),
        (dict(constellation=Constellation.GPS, prn=1, elevation="x", azimuth="x"), TypeError, "elevation"),
        (dict(constellation=Constellation.GPS, prn=1, azimuth="x", snr="x"), TypeError, "azimuth"),
        (dict(constellation=Constellation.GPS, prn=1, snr="x"), TypeError, "snr"),
    ],
)
def test_satellite_conversion_order(kwargs, exc, param):
    with pytest.raises(exc) as info:
        Satellite(**kwargs)
    assert notes(info) == note(param)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((Constellation.GPS,), {}),
        ((Constellation.GPS, 1, True), {}),
        ((Constellation.GPS, 1), {"color": 1}),
        ((Constellation.GPS, 1), {"prn": 2}),
        ((Constellation.GPS,), {"prn": 2, "constellation": Constellation.GPS}),
    ],
)
def test_satellite_binding_errors(args, kwargs):
    with pytest.raises(TypeError) as info:
        Satellite(*args, **kwargs)
    assert notes(info) is None


def full_satellite(**changes):
    fields = dict(constellation=Constellation.GLONASS, prn=7, in_fix=True, elevation=10.0, azimuth=20.0, snr=30.0)
    fields.update(changes)
    return Satellite(fields.pop("constellation"), fields.pop("prn"), **fields)


@pytest.mark.parametrize(
    "changes",
    [
        dict(constellation=Constellation.GPS),
        dict(prn=8),
        dict(in_fix=False),
        dict(elevation=None),
        dict(elevation=11.0),
        dict(azimuth=None),
        dict(azimuth=21.0),
        dict(snr=None),
        dict(snr=31.0),
    ],
)
def test_satellite_equality_per_field(changes):
    assert full_satellite() == full_satellite()
    assert not (full_satellite() != full_satellite())
    assert full_satellite() != full_satellite(**changes)
    assert not (full_satellite() == full_satellite(**changes))


def test_satellite_equality_ieee():
    assert full_satellite(snr=0.0) == full_satellite(snr=-0.0)
    nan = full_satellite(snr=NAN)
    assert nan != nan and not (nan == nan)


# ---- SatelliteReport -----------------------------------------------------------

SATS = [Satellite(Constellation.GPS, 1), Satellite(Constellation.GALILEO, 2, in_fix=True, snr=41.5)]


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        if self.length is not None:
            raise self.length
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "tracked",
    [SATS, tuple(SATS), Seq(SATS), Seq(SATS, length=RuntimeError("no length"))],
    ids=["list", "tuple", "sequence", "sequence-without-length"],
)
def test_report_tracked_sequences_accepted(tracked):
    r = SatelliteReport(tracked, gps_time=T)
    assert r.tracked == SATS
    assert repr(r) == "SatelliteReport(tracked=2)"


@pytest.mark.parametrize("tracked", [[], (), range(0)])
def test_report_empty_tracked(tracked):
    r = SatelliteReport(tracked, gps_time=T)
    assert r.tracked == []
    assert repr(r) == "SatelliteReport(tracked=0)"


def test_report_tracked_is_a_new_list_of_copies():
    r = SatelliteReport(SATS, gps_time=T)
    first, second = r.tracked, r.tracked
    assert type(first) is list and first is not second
    assert first == SATS
    for given, got in zip(SATS, first):
        assert got is not given and type(got) is Satellite
    first.clear()
    assert r.tracked == SATS


class StrSub(str):
    pass


def generator():
    yield SATS[0]


@pytest.mark.parametrize(
    "tracked",
    ["", "ab", StrSub(""), {0: SATS[0]}, set(), {SATS[0].prn}, generator(), iter(SATS), None, 5, SATS[0]],
    ids=["empty-str", "str", "str-subclass", "dict", "empty-set", "set", "generator", "iterator", "None", "int",
         "satellite"],
)
def test_report_tracked_refused(tracked):
    with pytest.raises(TypeError) as info:
        SatelliteReport(tracked, gps_time=T)
    assert notes(info) == note("tracked")


@pytest.mark.parametrize(
    "tracked",
    [[SATS[0], 5], [None], range(2), b"ab", [NavFix(0, 0, gps_time=T)], (SATS[0], "x")],
    ids=["int-item", "None-item", "range", "bytes", "navfix-item", "str-item"],
)
def test_report_tracked_item_refused(tracked):
    with pytest.raises(TypeError) as info:
        SatelliteReport(tracked, gps_time=T)
    assert notes(info) == note("tracked")


def test_report_tracked_iteration_error_propagates():
    class Boom(Exception):
        pass

    class Broken(Seq):
        def __getitem__(self, i):
            if i == 1:
                raise Boom("second item")
            return super().__getitem__(i)

    with pytest.raises(Boom, match="second item") as info:
        SatelliteReport(Broken(SATS), gps_time=T)
    assert notes(info) == note("tracked")


@pytest.mark.parametrize(
    "gps, sys_, gps_read, sys_read",
    [
        (T, None, T, None),
        (None, T2, None, T2),
        (T, T2, T, T2),
        (T.astimezone(PLUS2), T2.astimezone(PLUS2), T, T2),
    ],
)
@pytest.mark.parametrize("cls", [SatelliteReport, NavFix])
def test_timestamps_variants(cls, gps, sys_, gps_read, sys_read):
    kwargs = {}
    if gps is not None:
        kwargs["gps_time"] = gps
    if sys_ is not None:
        kwargs["sys_time"] = sys_
    obj = SatelliteReport([], **kwargs) if cls is SatelliteReport else NavFix(0, 0, **kwargs)
    for got, expected in ((obj.gps_time, gps_read), (obj.sys_time, sys_read)):
        if expected is None:
            assert got is None
        else:
            assert got == expected
            assert got.tzinfo is UTC
            assert type(got) is dt.datetime


@pytest.mark.parametrize("kwargs", [{}, {"gps_time": None}, {"sys_time": None}, {"gps_time": None, "sys_time": None}])
@pytest.mark.parametrize("cls", [SatelliteReport, NavFix])
def test_no_time_raises(cls, kwargs):
    with pytest.raises(ValueError) as info:
        SatelliteReport([], **kwargs) if cls is SatelliteReport else NavFix(0, 0, **kwargs)
    assert str(info.value) == "provide gps_time or sys_time"
    assert notes(info) is None


@pytest.mark.parametrize(
    "args, kwargs, exc, param",
    [
        (("x",), {"gps_time": "x"}, TypeError, "tracked"),
        (([],), {"gps_time": "x", "sys_time": "x"}, TypeError, "gps_time"),
        (([],), {"sys_time": dt.datetime(2024, 1, 1)}, TypeError, "sys_time"),
        (([5],), {}, TypeError, "tracked"),
    ],
)
def test_report_conversion_order(args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        SatelliteReport(*args, **kwargs)
    assert notes(info) == note(param)


def test_report_equality():
    a = SatelliteReport(SATS, gps_time=T)
    assert a == SatelliteReport(list(SATS), gps_time=T.astimezone(PLUS2))
    assert a != SatelliteReport(SATS, sys_time=T)
    assert a != SatelliteReport(SATS, gps_time=T, sys_time=T)
    assert a != SatelliteReport(SATS, gps_time=T2)
    assert a != SatelliteReport(SATS[:1], gps_time=T)
    assert a != SatelliteReport(SATS[::-1], gps_time=T)
    assert a != SatelliteReport([SATS[0], full_satellite()], gps_time=T)
    assert SatelliteReport([], sys_time=T) == SatelliteReport((), sys_time=T)
    assert SatelliteReport([], gps_time=T, sys_time=T2) != SatelliteReport([], gps_time=T2, sys_time=T)
    nan = SatelliteReport([Satellite(Constellation.GPS, 1, snr=NAN)], gps_time=T)
    assert nan != nan


def test_report_binding():
    with pytest.raises(TypeError):
        SatelliteReport([], T)
    with pytest.raises(TypeError):
        SatelliteReport(gps_time=T)
    assert SatelliteReport(tracked=[], gps_time=T) == SatelliteReport([], gps_time=T)


# ---- NavFix --------------------------------------------------------------------


def test_navfix_binding_by_keyword_and_position():
    assert NavFix(lat=1.0, lon=2.0, gps_time=T) == NavFix(1.0, 2.0, gps_time=T)
    assert NavFix(1.0, lon=2.0, gps_time=T) == NavFix(1.0, 2.0, gps_time=T)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1.0, 2.0, T), {}),
        ((1.0,), {"gps_time": T}),
        ((), {"lon": 2.0, "gps_time": T}),
        ((1.0, 2.0), {"lat": 1.0, "gps_time": T}),
        ((1.0, 2.0), {"gps_time": T, "time": T}),
        ((1.0, 2.0), {"gps_time": T, "Heading": 1.0}),
    ],
)
def test_navfix_binding_errors(args, kwargs):
    with pytest.raises(TypeError) as info:
        NavFix(*args, **kwargs)
    assert notes(info) is None


def test_navfix_binding_non_str_keyword():
    with pytest.raises(TypeError):
        NavFix(1.0, 2.0, **{1: 2})  # refused by the interpreter already


def test_navfix_fields():
    f = NavFix(51.5, -0.1, gps_time=T, sys_time=T2, heading=90, speed_mps=Floaty(), eph_m=Indexy())
    assert (f.lat, f.lon, f.heading, f.speed_mps, f.eph_m) == (51.5, -0.1, 90.0, 2.5, 7.0)
    assert all(type(v) is float for v in (f.lat, f.lon, f.heading, f.speed_mps, f.eph_m))
    assert f.gps_time == T and f.sys_time == T2


def test_navfix_numpy_scalars():
    np = pytest.importorskip("numpy")
    f = NavFix(np.float64(51.5), np.float32(-0.5), gps_time=T, heading=np.float64("nan"), speed_mps=np.int32(3))
    assert (f.lat, f.lon, f.speed_mps) == (51.5, -0.5, 3.0)
    assert math.isnan(f.heading)


def test_navfix_optional_fields_absent():
    f = NavFix(51.5, -0.1, sys_time=T, heading=None)
    assert f.heading is None and f.speed_mps is None and f.eph_m is None
    assert f.gps_time is None
    assert repr(f) == "NavFix(lat=51.500000, lon=-0.100000)"


@pytest.mark.parametrize("param", ["heading", "speed_mps", "eph_m"])
def test_navfix_nan_given_stays_nan(param):
    f = NavFix(0, 0, gps_time=T, **{param: NAN})
    assert math.isnan(getattr(f, param))
    assert f != f


@pytest.mark.parametrize(
    "lat, lon, text",
    [
        (51.5, -0.1, "NavFix(lat=51.500000, lon=-0.100000)"),
        (NAN, 0, "NavFix(lat=NaN, lon=0.000000)"),
        (-NAN, -0.0, "NavFix(lat=NaN, lon=-0.000000)"),
        (INF, -INF, "NavFix(lat=inf, lon=-inf)"),
        (0.0078125, -0.0000004, "NavFix(lat=0.007812, lon=-0.000000)"),
        # the nearest to the double's exact value: 5e-7 lies just below the
        # halfway point, 1.5e-6 just above it
        (0.0000005, 0.0000015, "NavFix(lat=0.000000, lon=0.000002)"),
        (0.0000025, -0.0000035, "NavFix(lat=0.000003, lon=-0.000003)"),
        (0.125, 2.5e-7, "NavFix(lat=0.125000, lon=0.000000)"),
        (1e20, -123456.7890125, "NavFix(lat=100000000000000000000.000000, lon=-123456.789012)"),
        (5e-324, 90, "NavFix(lat=0.000000, lon=90.000000)"),
    ],
)
def test_navfix_repr(lat, lon, text):
    assert repr(NavFix(lat, lon, gps_time=T)) == text


def test_navfix_repr_matches_fixed_point_formatting():
    import random

    rng = random.Random(7)
    values = [rng.uniform(-180, 180) for _ in range(500)]
    values += [rng.uniform(-1, 1) * 10 ** rng.randint(-9, 20) for _ in range(500)]
    values += [n / 2**k for n in range(-40, 40) for k in (7, 8, 9)]  # exact halfway cases
    for lat in values:
        assert repr(NavFix(lat, -lat, gps_time=T)) == f"NavFix(lat={lat:.6f}, lon={-lat:.6f})"


def test_navfix_nan_and_inf_coordinates_kept():
    f = NavFix(NAN, INF, gps_time=T)
    assert math.isnan(f.lat) and f.lon == INF
    assert f != f and not (f == f)


@pytest.mark.parametrize("param", ["lat", "lon"])
@pytest.mark.parametrize("value", [None, "1.0", b"1", [1.0], 10**400])
def test_navfix_coordinate_refused(param, value):
    kwargs = {"lat": 1.0, "lon": 2.0, "gps_time": T, param: value}
    with pytest.raises((TypeError, OverflowError)) as info:
        NavFix(**kwargs)
    assert notes(info) == note(param)


@pytest.mark.parametrize("param", ["heading", "speed_mps", "eph_m"])
@pytest.mark.parametrize("value", ["x", b"1", (1.0,)])
def test_navfix_optional_refused(param, value):
    with pytest.raises(TypeError) as info:
        NavFix(1.0, 2.0, gps_time=T, **{param: value})
    assert notes(info) == note(param)


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        (dict(lat="x", lon="x"), TypeError, "lat"),
        (dict(lat=0, lon="x", gps_time="x"), TypeError, "lon"),
        (dict(lat=0, lon=0, gps_time="x", sys_time="x"), TypeError, "gps_time"),
        (dict(lat=0, lon=0, sys_time="x", heading="x"), TypeError, "sys_time"),
        # the missing time is only looked at after every conversion
        (dict(lat=0, lon=0, heading="x"), TypeError, "heading"),
        (dict(lat=0, lon=0, speed_mps="x", eph_m="x"), TypeError, "speed_mps"),
        (dict(lat=0, lon=0, eph_m="x"), TypeError, "eph_m"),
    ],
)
def test_navfix_conversion_order(kwargs, exc, param):
    with pytest.raises(exc) as info:
        NavFix(**kwargs)
    assert notes(info) == note(param)


def full_fix(**changes):
    fields = dict(lat=1.0, lon=2.0, gps_time=T, sys_time=T2, heading=3.0, speed_mps=4.0, eph_m=5.0)
    fields.update(changes)
    return NavFix(**fields)


@pytest.mark.parametrize(
    "changes",
    [
        dict(lat=1.5),
        dict(lon=2.5),
        dict(gps_time=T2),
        dict(sys_time=T),
        dict(sys_time=None),
        dict(gps_time=None),
        dict(heading=None),
        dict(heading=3.5),
        dict(speed_mps=None),
        dict(speed_mps=4.5),
        dict(eph_m=None),
        dict(eph_m=5.5),
    ],
)
def test_navfix_equality_per_field(changes):
    assert full_fix() == full_fix()
    assert full_fix() != full_fix(**changes)
    assert not (full_fix() == full_fix(**changes))


def test_navfix_equality_rules():
    # the same instant in another zone
    assert full_fix() == full_fix(gps_time=T.astimezone(PLUS2), sys_time=T2.astimezone(PLUS2))
    # the clock variant counts
    assert NavFix(0, 0, gps_time=T) != NavFix(0, 0, sys_time=T)
    # IEEE: -0.0 equals 0.0
    assert full_fix(lat=0.0) == full_fix(lat=-0.0)
    assert full_fix(heading=NAN) != full_fix(heading=NAN)


# ---- times -----------------------------------------------------------------------


def tz(**offset):
    return dt.timezone(dt.timedelta(**offset))


class FixedTz(dt.tzinfo):
    """A tzinfo of our own with a fixed offset (utcoffset(None) answers)."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, when):
        return self.offset

    def __repr__(self):
        return f"FixedTz({self.offset!r})"


class DateDependentTz(dt.tzinfo):
    def utcoffset(self, when):
        return None if when is None else dt.timedelta(hours=1)

    def __repr__(self):
        return "<date dependent>"


class RaisingTz(dt.tzinfo):
    def utcoffset(self, when):
        raise LookupError("no offset here")


class WrongTypeTz(dt.tzinfo):
    def utcoffset(self, when):
        return 3600


class TimedeltaSub(dt.timedelta):
    pass


@pytest.mark.parametrize(
    "given, utc",
    [
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=tz(hours=2)), dt.datetime(2024, 5, 1, 10, 0, tzinfo=UTC)),
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=tz(hours=-2)), dt.datetime(2024, 5, 1, 14, 0, tzinfo=UTC)),
        # +05:30:30.5 counts as +05:30:30: the half second is dropped
        (dt.datetime(2024, 1, 1, 12, 0, tzinfo=tz(hours=5, minutes=30, seconds=30, microseconds=500000)),
         dt.datetime(2024, 1, 1, 6, 29, 30, tzinfo=UTC)),
        # and towards zero for a negative offset too
        (dt.datetime(2024, 1, 1, 12, 0, tzinfo=tz(hours=-5, minutes=-30, seconds=-30, microseconds=-500000)),
         dt.datetime(2024, 1, 1, 17, 30, 30, tzinfo=UTC)),
        (dt.datetime(2024, 1, 1, 12, 0, tzinfo=tz(microseconds=-1)), dt.datetime(2024, 1, 1, 12, 0, tzinfo=UTC)),
        (dt.datetime(2024, 1, 1, 12, 0, tzinfo=tz(microseconds=999999)), dt.datetime(2024, 1, 1, 12, 0, tzinfo=UTC)),
        (dt.datetime(2024, 3, 1, 0, 30, tzinfo=tz(hours=23, minutes=59)), dt.datetime(2024, 2, 29, 0, 31, tzinfo=UTC)),
        (dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC), dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
         dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (dt.datetime(1, 1, 1, tzinfo=UTC), dt.datetime(1, 1, 1, tzinfo=UTC)),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
         dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        # fold plays no part
        (dt.datetime(2024, 5, 1, 12, 0, fold=1, tzinfo=tz(hours=2)), dt.datetime(2024, 5, 1, 10, 0, tzinfo=UTC)),
        # a tzinfo of our own, answering utcoffset(None)
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=FixedTz(dt.timedelta(hours=3))),
         dt.datetime(2024, 5, 1, 9, 0, tzinfo=UTC)),
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=FixedTz(TimedeltaSub(hours=-3))),
         dt.datetime(2024, 5, 1, 15, 0, tzinfo=UTC)),
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=FixedTz(dt.timedelta(hours=23, minutes=59, seconds=59.999999))),
         dt.datetime(2024, 4, 30, 12, 0, 1, tzinfo=UTC)),
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=FixedTz(dt.timedelta(hours=-23, minutes=-59, seconds=-59.999999))),
         dt.datetime(2024, 5, 2, 11, 59, 59, tzinfo=UTC)),
    ],
)
@pytest.mark.parametrize("where", ["navfix-gps", "navfix-sys", "report-gps", "report-sys", "annotation"])
def test_time_conversion(where, given, utc):
    if where == "navfix-gps":
        got = NavFix(0, 0, gps_time=given).gps_time
    elif where == "navfix-sys":
        got = NavFix(0, 0, sys_time=given).sys_time
    elif where == "report-gps":
        got = SatelliteReport([], gps_time=given).gps_time
    elif where == "report-sys":
        got = SatelliteReport([], sys_time=given).sys_time
    else:
        got = Annotation(given).time
    assert got == utc
    assert (got.year, got.month, got.day, got.hour, got.minute, got.second, got.microsecond) == (
        utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, utc.microsecond)
    assert got.tzinfo is UTC
    assert type(got) is dt.datetime


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (dt.datetime(2024, 1, 1), TypeError, "expected a datetime with non-None tzinfo"),
        (dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")), TypeError,
         "zoneinfo.ZoneInfo(key='Europe/Berlin') is not a fixed offset timezone"),
        (dt.datetime(2024, 1, 1, tzinfo=DateDependentTz()), TypeError, "<date dependent> is not a fixed offset timezone"),
        (dt.datetime(2024, 1, 1, tzinfo=FixedTz(dt.timedelta(days=1))), ValueError, "fixed offset out of bounds"),
        (dt.datetime(2024, 1, 1, tzinfo=FixedTz(dt.timedelta(days=-1))), ValueError, "fixed offset out of bounds"),
        (dt.datetime(2024, 1, 1, tzinfo=FixedTz(dt.timedelta(days=-1, microseconds=-1))), ValueError,
         "fixed offset out of bounds"),
        (dt.datetime(2024, 1, 1, tzinfo=FixedTz(dt.timedelta(days=400))), ValueError, "fixed offset out of bounds"),
        (dt.datetime(2024, 1, 1, tzinfo=RaisingTz()), LookupError, "no offset here"),
        (dt.datetime(2024, 1, 1, tzinfo=WrongTypeTz()), TypeError, None),
        (dt.date(2024, 1, 1), TypeError, None),
        ("2024-01-01T00:00:00Z", TypeError, None),
        (1714566600, TypeError, None),
        (dt.time(1, 2, tzinfo=UTC), TypeError, None),
    ],
)
@pytest.mark.parametrize("param", ["gps_time", "sys_time", "time"])
def test_time_refused(param, value, exc, message):
    with pytest.raises(exc) as info:
        if param == "time":
            Annotation(value)
        else:
            NavFix(0, 0, **{param: value})
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == note(param)


@pytest.mark.parametrize("key", ["Europe/Berlin", "America/New_York", "Asia/Kolkata"])
def test_zoneinfo_zone_with_transitions_refused(key):
    zone = zoneinfo.ZoneInfo(key)
    with pytest.raises(TypeError) as info:
        SatelliteReport([], gps_time=dt.datetime(2024, 1, 1, tzinfo=zone))
    assert str(info.value) == f"{zone!r} is not a fixed offset timezone"


@pytest.mark.parametrize("key, hours", [("UTC", 0), ("Etc/UTC", 0), ("Etc/GMT+5", -5), ("Etc/GMT-14", 14)])
def test_zoneinfo_zone_without_transitions_is_a_fixed_offset(key, hours):
    # Such a zone answers utcoffset(None) with its one offset, which is all
    # the conversion asks of a zone.
    given = dt.datetime(2024, 1, 1, 12, 0, tzinfo=zoneinfo.ZoneInfo(key))
    assert NavFix(0, 0, gps_time=given).gps_time == dt.datetime(2024, 1, 1, 12 - hours, 0, tzinfo=UTC) if abs(
        hours) < 12 else True
    assert NavFix(0, 0, gps_time=given) == NavFix(0, 0, gps_time=given.astimezone(UTC))


class SubDatetime(dt.datetime):
    """A datetime subclass: read through its attributes."""


class ShiftedHour(dt.datetime):
    """A subclass that overrides a wall-clock field."""

    @property
    def hour(self):
        return 3


class OtherZone(dt.datetime):
    """A subclass that overrides its zone."""

    @property
    def tzinfo(self):
        return tz(hours=1)


class NoZone(dt.datetime):
    @property
    def tzinfo(self):
        return None


def test_datetime_subclass_read_through_attributes():
    base = dt.datetime(2024, 5, 1, 12, 30, 15, 123456, tzinfo=tz(hours=2))
    same = SubDatetime(2024, 5, 1, 12, 30, 15, 123456, tzinfo=tz(hours=2))
    assert NavFix(0, 0, gps_time=same) == NavFix(0, 0, gps_time=base)
    assert NavFix(0, 0, gps_time=same).gps_time == base
    shifted = ShiftedHour(2024, 5, 1, 12, 30, tzinfo=UTC)
    assert NavFix(0, 0, gps_time=shifted).gps_time == dt.datetime(2024, 5, 1, 3, 30, tzinfo=UTC)
    other = OtherZone(2024, 5, 1, 12, 30, tzinfo=UTC)
    assert NavFix(0, 0, gps_time=other).gps_time == dt.datetime(2024, 5, 1, 11, 30, tzinfo=UTC)
    with pytest.raises(TypeError, match="expected a datetime with non-None tzinfo"):
        NavFix(0, 0, gps_time=NoZone(2024, 5, 1, tzinfo=UTC))


TIMES = [
    dt.datetime(1, 1, 1, tzinfo=UTC),
    dt.datetime(1, 1, 1, 23, 59, tzinfo=tz(hours=-1)),
    dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    dt.datetime(1970, 1, 1, tzinfo=tz(seconds=1)),
    dt.datetime(2000, 2, 29, 23, 59, 59, 500000, tzinfo=tz(hours=-12)),
    dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=tz(hours=5, minutes=45)),
    dt.datetime(2038, 1, 19, 3, 14, 8, tzinfo=tz(hours=23, minutes=59, seconds=59, microseconds=999999)),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=tz(hours=1)),
    dt.datetime(2024, 5, 1, 12, 30, fold=1, tzinfo=UTC),
    dt.datetime(2024, 5, 1, 12, 30, tzinfo=FixedTz(dt.timedelta(minutes=-90))),
]


def as_subclass(t):
    return SubDatetime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, tzinfo=t.tzinfo,
                       fold=t.fold)


@pytest.mark.parametrize("t", TIMES, ids=str)
def test_exact_datetime_and_subclass_agree(t):
    """The exact `datetime` type and a subclass take different ways through
    the conversion; both must give the same instant."""
    exact = NavFix(0, 0, gps_time=t)
    sub = NavFix(0, 0, gps_time=as_subclass(t))
    assert exact == sub
    assert repr(Annotation(t)) == repr(Annotation(as_subclass(t)))
    # the offset in whole seconds, truncated towards zero
    offset = dt.timedelta(seconds=int(t.utcoffset() / dt.timedelta(seconds=1)))
    try:
        expected = (t.replace(tzinfo=None) - offset).replace(tzinfo=UTC)
    except OverflowError:  # past Python's years: only the reading fails
        with pytest.raises(ValueError):
            exact.gps_time
    else:
        assert exact.gps_time == expected


class SubTimedelta(dt.timedelta):
    """A timedelta subclass: read through its attributes."""


class LyingTimedelta(dt.timedelta):
    """A subclass whose attributes say something else than its value."""

    @property
    def seconds(self):
        return 60


def random_times(count, seed):
    import random

    rng = random.Random(seed)
    for _ in range(count):
        wall = dt.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                           rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, rng.randint(0, 999999)]),
                           fold=rng.randint(0, 1))
        offset = dt.timedelta(microseconds=rng.randint(-86_399_999_999, 86_399_999_999))
        if rng.random() < 0.3:
            offset = dt.timedelta(minutes=rng.randint(-1439, 1439))
        yield wall, offset


def expected_instant(wall, offset):
    """The wall-clock time less the offset truncated to whole seconds, as
    the text of an annotation's repr (which holds instants outside Python's
    years too)."""
    whole = int(offset / dt.timedelta(microseconds=1) / 1_000_000) if offset >= dt.timedelta(0) else -int(
        -offset / dt.timedelta(microseconds=1) // 1_000_000)
    epoch = dt.datetime(1970, 1, 1)
    micros = (wall - epoch) // dt.timedelta(microseconds=1) - whole * 1_000_000
    seconds, micro = divmod(micros, 1_000_000)
    days, second_of_day = divmod(seconds, 86400)
    # proleptic Gregorian date of `days` after 1970-01-01, also past year 9999
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = yoe + era * 400 + (1 if month <= 2 else 0)
    year_text = f"{year:04d}" if 0 <= year <= 9999 else f"{year:+05d}"
    text = f"{year_text}-{month:02d}-{day:02d}T{second_of_day // 3600:02d}:{second_of_day // 60 % 60:02d}:" \
           f"{second_of_day % 60:02d}"
    if micro:
        text += f".{micro // 1000:03d}" if micro % 1000 == 0 else f".{micro:06d}"
    return f"Annotation(time={text}Z)"


@pytest.mark.parametrize("seed", range(4))
def test_every_way_through_the_time_conversion_agrees(seed):
    """An exact datetime with a `timezone` (read through descriptors), a
    datetime subclass (read through attribute lookups), a tzinfo of our own
    and timedelta subclasses as offsets all give the same instant, the one
    the wall-clock time and the truncated offset make."""
    for wall, offset in random_times(500, seed):
        expected = expected_instant(wall, offset)
        variants = [
            wall.replace(tzinfo=dt.timezone(offset)),
            as_subclass(wall.replace(tzinfo=dt.timezone(offset))),
            wall.replace(tzinfo=FixedTz(offset)),
            wall.replace(tzinfo=FixedTz(SubTimedelta(microseconds=offset / dt.timedelta(microseconds=1)))),
            as_subclass(wall.replace(tzinfo=FixedTz(SubTimedelta(microseconds=offset // dt.timedelta(
                microseconds=1))))),
        ]
        annotations = [Annotation(v) for v in variants]
        assert [repr(a) for a in annotations] == [expected] * len(variants), (wall, offset)
        assert all(a == annotations[0] for a in annotations)


def test_timedelta_subclass_offset_read_through_its_attributes():
    # 1 hour by value, 60 seconds by its `seconds` attribute: the attribute counts
    lying = LyingTimedelta(hours=1)
    got = NavFix(0, 0, gps_time=dt.datetime(2024, 1, 1, 12, 0, tzinfo=FixedTz(lying))).gps_time
    assert got == dt.datetime(2024, 1, 1, 11, 59, tzinfo=UTC)
    # `timezone` keeps an offset of a subclass as it was given, and that is
    # read through its attributes too
    zone = dt.timezone(LyingTimedelta(hours=1))
    assert type(zone.utcoffset(None)) is LyingTimedelta
    got = NavFix(0, 0, gps_time=dt.datetime(2024, 1, 1, 12, 0, tzinfo=zone)).gps_time
    assert got == dt.datetime(2024, 1, 1, 11, 59, tzinfo=UTC)


@pytest.mark.parametrize(
    "given, shown",
    [
        (dt.datetime(1, 1, 1, 0, 30, tzinfo=tz(hours=1)), "Annotation(time=0000-12-31T23:30:00Z)"),
        (dt.datetime(9999, 12, 31, 23, 0, tzinfo=tz(hours=-2)), "Annotation(time=+10000-01-01T01:00:00Z)"),
    ],
)
def test_instant_outside_python_years(given, shown):
    """A fixed offset can carry a time just past Python's years 1 to 9999: it
    is kept, shown, and only its reading raises."""
    a = Annotation(given, label="edge", icon=MarkerIcon.GEAR)
    assert repr(a) == shown
    with pytest.raises(ValueError):
        a.time
    assert a.label == "edge" and a.icon is MarkerIcon.GEAR and a.icon_code == 9
    f = NavFix(1.0, 2.0, gps_time=given, sys_time=T, heading=4.0)
    with pytest.raises(ValueError):
        f.gps_time
    assert f.sys_time == T and f.lat == 1.0 and f.heading == 4.0
    assert repr(f) == "NavFix(lat=1.000000, lon=2.000000)"
    assert f == NavFix(1.0, 2.0, gps_time=given, sys_time=T, heading=4.0)
    r = SatelliteReport(SATS, sys_time=given)
    with pytest.raises(ValueError):
        r.sys_time
    assert r.gps_time is None and r.tracked == SATS


# ---- Annotation --------------------------------------------------------------------


def test_annotation_defaults():
    a = Annotation(T)
    assert a.time == T and a.time.tzinfo is UTC
    assert a.label is None
    assert a.icon is MarkerIcon.PIN
    assert a.icon_code == 0 and type(a.icon_code) is int


@pytest.mark.parametrize("label", [None, ""])
def test_annotation_empty_label_is_none(label):
    assert Annotation(T, label=label).label is None
    assert Annotation(T, label=label) == Annotation(T)


@pytest.mark.parametrize(
    "label",
    ["a", "a" * 255, "é" * 127 + "a", "\U0001F600" * 63 + "abc", " ", "tab\there \"quoted\" back\\slash", "\n"],
    ids=["one", "255-ascii", "255-bytes-2-byte-chars", "255-bytes-4-byte-chars", "blank", "escapes", "newline"],
)
def test_annotation_label_accepted(label):
    a = Annotation(T, label=label)
    assert a.label == label and type(a.label) is str


def quoted(text):
    out = ['"']
    for ch in text:
        out.append({'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}.get(ch, ch))
    out.append('"')
    return "".join(out)


@pytest.mark.parametrize(
    "label, message",
    [
        ("a" * 256, f"markers/label: {quoted('a' * 256)} is 256 bytes, past the 255 bytes the field holds"),
        ("é" * 128, f"markers/label: {quoted('é' * 128)} is 256 bytes, past the 255 bytes the field holds"),
        ("\U0001F600" * 64, f"markers/label: {quoted(chr(0x1F600) * 64)} is 256 bytes, past the 255 bytes the "
                            "field holds"),
        ("x" * 1000, f"markers/label: {quoted('x' * 1000)} is 1000 bytes, past the 255 bytes the field holds"),
        ('"\\\t' + "q" * 253, 'markers/label: "\\"\\\\\\t' + "q" * 253 + '" is 256 bytes, past the 255 bytes the '
                                                                          "field holds"),
        ("a\0b", 'markers/label: "a\\0b" has a nul byte at offset 1'),
        ("\0", 'markers/label: "\\0" has a nul byte at offset 0'),
        ("é\0", 'markers/label: "é\\0" has a nul byte at offset 2'),
        # a NUL is reported even when the label is also too long
        ("a" * 300 + "\0", f'markers/label: "{"a" * 300}\\0" has a nul byte at offset 300'),
        ("a" * 10 + "\0" + "b" * 300 + "\0", f'markers/label: "{"a" * 10}\\0{"b" * 300}\\0" has a nul byte at '
                                              "offset 10"),
    ],
    ids=["256-ascii", "256-bytes-2-byte-chars", "256-bytes-4-byte-chars", "1000", "quoting", "nul", "only-nul",
         "nul-after-2-byte-char", "nul-and-too-long", "two-nuls-and-too-long"],
)
def test_annotation_label_refused(label, message):
    with pytest.raises(ValueError) as info:
        Annotation(T, label=label, icon=MarkerIcon.CHECK)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert notes(info) is None


@pytest.mark.parametrize("label, exc", [(b"x", TypeError), (5, TypeError), (["x"], TypeError),
                                        ("\ud800", UnicodeEncodeError)])
def test_annotation_label_conversion_refused(label, exc):
    with pytest.raises(exc) as info:
        Annotation(T, label=label)
    assert notes(info) == note("label")


def test_annotation_label_str_subclass_accepted():
    assert Annotation(T, label=StrSub("sub")).label == "sub"


@pytest.mark.parametrize("member", list(MarkerIcon))
def test_annotation_every_icon(member):
    a = Annotation(T, icon=member)
    assert a.icon is member
    assert a.icon_code == list(MarkerIcon).index(member)


@pytest.mark.parametrize(
    "icon, exc, message",
    [
        (None, TypeError, "expected a MarkerIcon member, got NoneType"),
        ("satellite_lost", TypeError, "expected a MarkerIcon member, got str"),
        (8, TypeError, "expected a MarkerIcon member, got int"),
        (Constellation.GPS, TypeError, "expected a MarkerIcon member, got Constellation"),
        (odd_member(MarkerIcon, "SPARKLE"), ValueError, "this build has no MarkerIcon.SPARKLE"),
        (odd_member(MarkerIcon, "pin"), ValueError, "this build has no MarkerIcon.pin"),
    ],
)
def test_annotation_icon_refused(icon, exc, message):
    with pytest.raises(exc) as info:
        Annotation(T, icon=icon)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert notes(info) == note("icon")


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        (dict(time="x", label=5, icon=None), TypeError, "time"),
        (dict(time=T, label=5, icon=None), TypeError, "label"),
        # the label rule comes after every conversion
        (dict(time=T, label="a\0b", icon=None), TypeError, "icon"),
        (dict(time=T, label="a" * 300, icon="pin"), TypeError, "icon"),
    ],
)
def test_annotation_conversion_order(kwargs, exc, param):
    with pytest.raises(exc) as info:
        Annotation(**kwargs)
    assert notes(info) == note(param)


@pytest.mark.parametrize(
    "time, shown",
    [
        (dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=UTC), "2024-05-01T12:30:00.250Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, 123456, tzinfo=UTC), "2024-05-01T12:30:00.123456Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, tzinfo=UTC), "2024-05-01T12:30:00Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, 1000, tzinfo=UTC), "2024-05-01T12:30:00.001Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, 1, tzinfo=UTC), "2024-05-01T12:30:00.000001Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, 120000, tzinfo=UTC), "2024-05-01T12:30:00.120Z"),
        (dt.datetime(2024, 5, 1, 12, 30, 0, 120010, tzinfo=UTC), "2024-05-01T12:30:00.120010Z"),
        (dt.datetime(2024, 5, 1, 14, 30, tzinfo=PLUS2), "2024-05-01T12:30:00Z"),
        (dt.datetime(1, 1, 1, tzinfo=UTC), "0001-01-01T00:00:00Z"),
        (dt.datetime(999, 2, 3, 4, 5, 6, tzinfo=UTC), "0999-02-03T04:05:06Z"),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "9999-12-31T23:59:59.999999Z"),
    ],
)
def test_annotation_repr(time, shown):
    assert repr(Annotation(time, label="not shown", icon=MarkerIcon.WRENCH)) == f"Annotation(time={shown})"


def full_annotation(**changes):
    fields = dict(time=T, label="here", icon=MarkerIcon.WARNING)
    fields.update(changes)
    return Annotation(**fields)


@pytest.mark.parametrize(
    "changes",
    [dict(time=T2), dict(label=None), dict(label="Here"), dict(label="here "), dict(icon=MarkerIcon.PIN)],
)
def test_annotation_equality_per_field(changes):
    assert full_annotation() == full_annotation()
    assert full_annotation() != full_annotation(**changes)


def test_annotation_equality_across_zones():
    assert full_annotation() == full_annotation(time=T.astimezone(PLUS2))
    assert full_annotation(label="") == full_annotation(label=None)


# ---- a newer korvalin_sdk.enums -----------------------------------------------------

NEWER_ENUMS = r"""
import enum, sys, datetime as dt
import korvalin_sdk.enums as enums

# A newer package: each class gains a member this build does not have.
enums.MarkerIcon = enum.Enum("MarkerIcon", [m.name for m in enums.MarkerIcon] + ["SPARKLE"], start=0)
enums.Constellation = enum.Enum("Constellation", [m.name for m in enums.Constellation] + ["SBAS"], start=0)

import _korvalin_sdk as k

t = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
for make, member in ((lambda: k.Annotation(t, icon=enums.MarkerIcon.SPARKLE), "icon"),
                     (lambda: k.Satellite(enums.Constellation.SBAS, 1), "constellation")):
    try:
        make()
    except ValueError as e:
        print(str(e), e.__notes__)
    else:
        print("accepted")
a = k.Annotation(t, icon=enums.MarkerIcon.SATELLITE_LOST)
print(a.icon is enums.MarkerIcon.SATELLITE_LOST, a.icon_code)
s = k.Satellite(enums.Constellation.NAVIC, 1)
print(s.constellation is enums.Constellation.NAVIC, repr(s))
"""


def test_member_of_a_newer_enums_module():
    result = subprocess.run([sys.executable, "-c", NEWER_ENUMS], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [
        "this build has no MarkerIcon.SPARKLE [\"while processing 'icon'\"]",
        "this build has no Constellation.SBAS [\"while processing 'constellation'\"]",
        "True 8",
        "True Satellite(constellation=Constellation.NAVIC, prn=1)",
    ]


# ---- records no constructor made: read from a file ------------------------------
#
# Files are written here with h5py in the .kvd layout, independently of the
# SDK's encoder, so that they can hold what no constructor makes: a report of
# any clock variant, icon codes this build does not have, times outside
# Python's years 1 to 9999.

US_2024 = 1_714_566_600_000_000  # 2024-05-01T12:30:00Z
T_2024 = dt.datetime(2024, 5, 1, 12, 30, tzinfo=UTC)
US_BEFORE_YEAR_1 = -62_135_596_800_000_001  # 0000-12-31T23:59:59.999999Z
US_YEAR_10000 = 253_402_300_800_000_000  # +10000-01-01T00:00:00Z
US_MIN = -8_334_601_228_800_000_000  # -262143-01-01T00:00:00Z, the first instant a UtcDateTime holds


@pytest.fixture
def kvd():
    pytest.importorskip("h5py")
    from kvd_h5 import MarkerRow, Point, Report, Sat, write_kvd

    def make(reports=(), markers=()):
        """`reports`: (gps count or None, sys count or None, satellites), one
        nav point per report; a satellite is (code, prn, in_fix, elevation,
        azimuth, snr) with NaN for absent. `markers`: (time count, icon
        code, label)."""
        points = [Point(1.0, 2.0, gps=US_2024 + i) for i in range(max(1, len(reports)))]
        data = write_kvd(
            points=points,
            reports=[Report(i, [Sat(c, prn, bool(in_fix), *rest) for c, prn, in_fix, *rest in r[2]], gps=r[0],
                            sys=r[1]) for i, r in enumerate(reports)],
            markers=[MarkerRow(time, 1.0, 2.0, icon, label) for time, icon, label in markers],
        )
        return k.NavFile.from_bytes(data)

    return make


NAN_SAT = (0, 1, 0, NAN, NAN, NAN)


@pytest.mark.parametrize(
    "gps, sys_, gps_read, sys_read",
    [
        (US_2024, None, T_2024, None),
        (None, US_2024, None, T_2024),
        (US_2024, US_2024 + 1_000_000, T_2024, T_2024 + dt.timedelta(seconds=1)),
        (-1_000_000, None, dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC), None),
    ],
    ids=["gps-only", "sys-only", "both", "before-1970"],
)
def test_file_report_of_every_clock_variant(kvd, gps, sys_, gps_read, sys_read):
    report = kvd(reports=[(gps, sys_, [NAN_SAT])]).points[0].satellites
    assert type(report) is SatelliteReport
    assert report.gps_time == gps_read and report.sys_time == sys_read
    kwargs = {k_: v for k_, v in (("gps_time", gps_read), ("sys_time", sys_read)) if v is not None}
    made = SatelliteReport([Satellite(Constellation.GPS, 1)], **kwargs)
    assert report == made and not (report != made)
    assert repr(report) == "SatelliteReport(tracked=1)"
    # the other single-clock variant at the same instant is not equal
    if gps is None or sys_ is None:
        swapped = {"gps_time" if "sys_time" in kwargs else "sys_time": next(iter(kwargs.values()))}
        assert report != SatelliteReport([Satellite(Constellation.GPS, 1)], **swapped)


def test_file_report_without_satellites(kvd):
    report = kvd(reports=[(US_2024, None, [])]).points[0].satellites
    assert report.tracked == [] and repr(report) == "SatelliteReport(tracked=0)"
    assert report == SatelliteReport([], gps_time=T_2024)


def test_file_satellites(kvd):
    sats = [
        (0, 1, 0, NAN, NAN, NAN),
        (1, 4294967295, 1, 45.5, 359.75, 99.2),
        (2, 3, 1, -1.0, 0.1, 98.5),
        (3, 0, 0, 90.0, 1e-3, -5.0),
        (4, 7, 0, NAN, 12.0, 60.0),
        (5, 193, 1, 10.0, NAN, 99.49),
    ]
    report = kvd(reports=[(US_2024, None, sats)]).points[0].satellites
    got = report.tracked
    assert [s.constellation for s in got] == list(Constellation)
    assert [s.prn for s in got] == [1, 4294967295, 3, 0, 7, 193]
    assert [s.in_fix for s in got] == [False, True, True, False, False, True]
    # a stored NaN is absent; a stored value reads back as its 32-bit float
    assert [s.elevation for s in got] == [None, 45.5, -1.0, 90.0, None, 10.0]
    assert [s.azimuth for s in got] == [None, 359.75, 0.10000000149011612, 0.0010000000474974513, 12.0, None]
    assert [s.snr for s in got] == [None, 99.19999694824219, 98.5, -5.0, 60.0, 99.48999786376953]
    assert [s.snr_is_no_data_sentinel for s in got] == [False, True, False, False, False, True]
    assert [repr(s) for s in got] == [
        f"Satellite(constellation=Constellation.{c.name}, prn={p})"
        for c, p in zip(Constellation, [1, 4294967295, 3, 0, 7, 193])
    ]
    assert got[1] == Satellite(Constellation.GLONASS, 4294967295, in_fix=True, elevation=45.5, azimuth=359.75,
                               snr=99.2)
    assert got[0] == Satellite(Constellation.GPS, 1)


@pytest.mark.parametrize(
    "count, shown",
    [(US_BEFORE_YEAR_1, "0000-12-31T23:59:59.999999Z"), (US_YEAR_10000, "+10000-01-01T00:00:00Z"),
     (US_MIN, "-262143-01-01T00:00:00Z")],
)
@pytest.mark.parametrize("clock", ["gps", "sys"])
def test_file_report_time_outside_python_years(kvd, clock, count, shown):
    other = US_2024
    entry = (count, other, [NAN_SAT]) if clock == "gps" else (other, count, [NAN_SAT])
    report = kvd(reports=[entry]).points[0].satellites
    with pytest.raises(ValueError):
        report.gps_time if clock == "gps" else report.sys_time
    # everything else stays readable
    assert (report.sys_time if clock == "gps" else report.gps_time) == T_2024
    assert report.tracked == [Satellite(Constellation.GPS, 1)]
    assert repr(report) == "SatelliteReport(tracked=1)"
    assert report == kvd(reports=[entry]).points[0].satellites


def read_markers(nav_file):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # this build's warning for icons it does not have
        return list(nav_file.markers)


@pytest.mark.parametrize("code", [14, 15, 200, 255])
def test_file_annotation_icon_this_build_lacks(kvd, code):
    marker = read_markers(kvd(markers=[(US_2024, code, "odd")]))[0]
    a = marker.annotation
    assert type(a) is Annotation
    assert a.icon is None and a.icon_code == code
    assert a.label == "odd" and a.time == T_2024
    assert repr(a) == "Annotation(time=2024-05-01T12:30:00Z)"
    # the carried code takes part in equality
    assert a == read_markers(kvd(markers=[(US_2024, code, "odd")]))[0].annotation
    assert a != read_markers(kvd(markers=[(US_2024, 13 if code == 14 else 14, "odd")]))[0].annotation
    assert a != Annotation(T_2024, label="odd")
    assert a != Annotation(T_2024, label="odd", icon=MarkerIcon.WRENCH)


@pytest.mark.parametrize("member", list(MarkerIcon))
def test_file_annotation_known_icon(kvd, member):
    code = list(MarkerIcon).index(member)
    a = read_markers(kvd(markers=[(US_2024 + 123_456, code, "")]))[0].annotation
    assert a.icon is member and a.icon_code == code
    assert a.label is None
    assert repr(a) == "Annotation(time=2024-05-01T12:30:00.123456Z)"
    assert a == Annotation(T_2024 + dt.timedelta(microseconds=123_456), icon=member)


def test_file_annotation_label_of_255_bytes(kvd):
    label = "é" * 127 + "x"
    a = read_markers(kvd(markers=[(US_2024, 0, label)]))[0].annotation
    assert a.label == label
    assert a == Annotation(T_2024, label=label)


@pytest.mark.parametrize(
    "count, shown",
    [(US_BEFORE_YEAR_1, "0000-12-31T23:59:59.999999Z"), (US_YEAR_10000, "+10000-01-01T00:00:00Z"),
     (US_MIN, "-262143-01-01T00:00:00Z")],
)
def test_file_annotation_time_outside_python_years(kvd, count, shown):
    a = read_markers(kvd(markers=[(count, 200, "far")]))[0].annotation
    with pytest.raises(ValueError):
        a.time
    assert a.label == "far" and a.icon is None and a.icon_code == 200
    assert repr(a) == f"Annotation(time={shown})"
    assert a == read_markers(kvd(markers=[(count, 200, "far")]))[0].annotation
