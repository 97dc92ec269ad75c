"""Construction, conversion and failure paths, repeated many times, leave
neither Python objects nor native memory behind.

Each case is one callable; a case may raise (its failure path is what is
measured). Every class family adds its constructors, conversions and
failures to CASES."""

import datetime as _dt
import logging as _logging
import zoneinfo as _zoneinfo

import pytest

import _korvalin_sdk as k
from korvalin_sdk.enums import Constellation as _Constellation
from korvalin_sdk.enums import MarkerIcon as _MarkerIcon
from leakcheck import assert_no_leak, growth


def recognized_then_str():
    str(k.ChannelUnit.recognized("kph"))


# ---- track: Satellite, SatelliteReport, NavFix, Annotation ----------------

_T = _dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=_dt.timezone.utc)
_T_PLUS2 = _dt.datetime(2024, 5, 1, 12, 30, tzinfo=_dt.timezone(_dt.timedelta(hours=2)))
_SAT = k.Satellite(_Constellation.GPS, 5, in_fix=True, elevation=10.0, azimuth=20.0, snr=30.0)


class _SubDatetime(_dt.datetime):
    pass


class _FixedTz(_dt.tzinfo):
    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, when):
        return self.offset


def _odd_member(cls, name):
    member = object.__new__(cls)
    member._name_ = name
    member._value_ = 99
    return member


_ODD_ICON = _odd_member(_MarkerIcon, "SPARKLE")
_ODD_CONSTELLATION = _odd_member(_Constellation, "SBAS")
_SUB_T = _SubDatetime(2024, 5, 1, 12, 30, tzinfo=_dt.timezone(_dt.timedelta(hours=-3)))
_BERLIN_T = _dt.datetime(2024, 5, 1, tzinfo=_zoneinfo.ZoneInfo("Europe/Berlin"))
_DAY_T = _dt.datetime(2024, 5, 1, tzinfo=_FixedTz(_dt.timedelta(days=1)))


def _read_satellite():
    s = k.Satellite(_Constellation.GALILEO, 7, snr=99.2)
    return (s.constellation, s.prn, s.in_fix, s.elevation, s.azimuth, s.snr, s.snr_is_no_data_sentinel, repr(s),
            s == _SAT, s != _SAT, s == 5)


def _read_report():
    r = k.SatelliteReport((_SAT, _SAT), gps_time=_T, sys_time=_T_PLUS2)
    return r.tracked, r.gps_time, r.sys_time, repr(r), r == r, r != 5


def _read_fix():
    f = k.NavFix(51.5, -0.1, gps_time=_T, sys_time=_T_PLUS2, heading=1.0, speed_mps=2.0, eph_m=float("nan"))
    return (f.lat, f.lon, f.gps_time, f.sys_time, f.heading, f.speed_mps, f.eph_m, repr(f), f == f, f != f,
            f == "x")


def _read_annotation():
    a = k.Annotation(_T, label="caf\u00e9", icon=_MarkerIcon.SATELLITE_LOST)
    return a.time, a.label, a.icon, a.icon_code, repr(a), a == a, a != a


def _outside_python_years():
    a = k.Annotation(_dt.datetime(1, 1, 1, tzinfo=_dt.timezone(_dt.timedelta(hours=1))))
    repr(a)
    a.time


# ---- channel, meta and events: Channel, Meta, EventMarker, EventMarkerStyle ----

from korvalin_sdk.enums import TravelMode as _TravelMode  # noqa: E402
from korvalin_sdk.event_kind import event_kind as _event_kind  # noqa: E402

_TIMES = [_T + _dt.timedelta(seconds=i) for i in range(50)]
_VALUES = [float(i) for i in range(150)]
_NAIVE = _dt.datetime(2024, 1, 1)
_ODD_MODE = str.__new__(_TravelMode, "hover")
_ODD_MODE._name_, _ODD_MODE._value_ = "HOVER", "hover"
_YEAR_10000 = _dt.datetime(9999, 12, 31, 23, 30, tzinfo=_dt.timezone(_dt.timedelta(hours=-1)))


class _BrokenSequence:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i == 2:
            raise KeyError(i)
        return 1.0


def _read_channel():
    c = k.Channel("accel", _TIMES, _VALUES, unit="m/s2", components=["x", "y", "z"], description="imu")
    return (c.name, c.unit, c.period_deg, c.description, c.components, c.is_vector, c.times, c.values, repr(c),
            c == c, c != c, c == 5)


def _channel_year_10000():
    c = k.Channel("x", [_T, _YEAR_10000], [1, 2], unit=k.Unit.DEG, period_deg=360)
    repr(c)
    c.times


def _read_meta():
    m = k.Meta(title="t", device="d", notes="n", identity="i", travel_mode=_TravelMode.RAIL)
    return (m.title, m.device, m.notes, m.identity, m.travel_mode, m.sdk_version, m.sdk_git_commit,
            m.sdk_commit_time, repr(m), m == m, m != m, m == 0)


def _read_event_marker():
    e = k.EventMarker("power/boot", _T_PLUS2, annotation="cold start")
    s = k.EventMarker(_event_kind.skip, _T, annotation="\0" * 600)
    return e.variant_path, e.sys_time, e.annotation, repr(e), s.variant_path, s.annotation, repr(s)


def _read_style():
    s = k.EventMarkerStyle("power/boot", icon=_MarkerIcon.GEAR, color="#ff9900")
    return s.variant_path, s.icon, s.icon_name, s.color, repr(s)


# ---- NavFileBuilder ---------------------------------------------------------

def _b_t(seconds):
    return _T + _dt.timedelta(seconds=seconds)


def _b_quiet(call):
    """Runs `call` with the builder's log records handled but kept from the
    root logger, where the test runner's capture would keep every one."""
    def run():
        logger = _logging.getLogger("korvalin_sdk.builder")
        handler = _logging.NullHandler()
        logger.addHandler(handler)
        logger.propagate = False
        try:
            return call()
        finally:
            logger.propagate = True
            logger.removeHandler(handler)
    return run


@_b_quiet
def _b_full():
    """Every method once, each kind of item, then finish."""
    b = k.NavFileBuilder().with_meta(k.Meta(title="t", identity="i")).with_title("x").with_device("d")
    b.with_notes("n").with_lenient_errors().with_satellite_window(_dt.timedelta(milliseconds=250))
    b.add(k.NavFix(1.0, 2.0, gps_time=_b_t(0), sys_time=_b_t(0), heading=1.0)).add(k.NavFix(1.5, 2.5, gps_time=_b_t(2)))
    b.add(k.SatelliteReport([_SAT, k.Satellite(_Constellation.GPS, 0)], gps_time=_b_t(0)))
    b.add(k.SatelliteReport([_SAT], gps_time=_b_t(9)))  # a ghost
    b.add(k.Annotation(_b_t(1), label="a")).add(k.Annotation(_b_t(-5)))  # one clamped
    b.add(k.EventMarker("a/b", _b_t(1), annotation="n")).add(k.EventMarker(None, _b_t(1)))
    b.add(k.Channel("c", [_b_t(0), _b_t(1)], [1.0, 2.0, 3.0, 4.0], components=["x", "y"]))
    b.add_event_marker_style(k.EventMarkerStyle("a/b", icon=_MarkerIcon.GEAR, color="#000000"))
    b.add_event_marker_style(k.EventMarkerStyle("a/b", icon=_MarkerIcon.PIN))
    return b.finish()


def _b_building():
    return k.NavFileBuilder().add(k.NavFix(1.0, 2.0, gps_time=_T))


def _b_consumed():
    b = k.NavFileBuilder()
    b.finish()
    return b


def _b_build_error(*items):
    def call():
        b = k.NavFileBuilder()
        for make in items:
            b.add(make())
        b.finish()
    return call


class _BuilderCallingHandler(_logging.Handler):
    def __init__(self, call):
        super().__init__()
        self.call = call

    def emit(self, record):
        try:
            self.call()
        except BaseException:
            pass


def _b_reentry(call):
    """Finish a builder whose finish logs a warning, with a handler that
    calls `call(builder)` from inside that finish."""
    def run():
        b = k.NavFileBuilder().add(k.NavFix(1.0, 2.0, gps_time=_T))
        b.add(k.SatelliteReport([k.Satellite(_Constellation.GPS, 0)], gps_time=_T))
        logger = _logging.getLogger("korvalin_sdk.builder")
        handler = _BuilderCallingHandler(lambda: call(b))
        logger.addHandler(handler)
        try:
            b.finish()
        finally:
            logger.removeHandler(handler)
    return _b_quiet(run)


# ---- reading: NavFile, its sequences, iterators and rows ----------------------

import atexit as _atexit  # noqa: E402
import os as _os  # noqa: E402
import shutil as _shutil  # noqa: E402
import tempfile as _tempfile  # noqa: E402
import warnings as _warnings  # noqa: E402


def _r_build(year_zero=False, reserved=False):
    b = k.NavFileBuilder().with_title("read")
    for i in range(50):
        b.add(k.NavFix(48.0 + i, 11.0, gps_time=_b_t(i), sys_time=_b_t(i) if i % 2 else None,
                       heading=None if i % 3 else 1.0, speed_mps=2.0))
    if year_zero:
        b.add(k.NavFix(0.0, 0.0, gps_time=_dt.datetime(1, 1, 1, tzinfo=_dt.timezone(_dt.timedelta(hours=1)))))
    if reserved:
        b.add(k.NavFix(0.0, 0.0, sys_time=_dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=_dt.timezone.utc)))
    b.add(k.SatelliteReport([_SAT], gps_time=_b_t(3)))
    b.add(k.Annotation(_b_t(2), label="m", icon=_MarkerIcon.GEAR)).add(k.EventMarker("a/b", _b_t(4), annotation="e"))
    b.add(k.Channel("c", _TIMES[:3], [1.0, 2.0, 3.0])).add_event_marker_style(k.EventMarkerStyle("a/b"))
    return b.finish()


_R_FILE = _b_quiet(_r_build)()
_R_BYTES = _R_FILE.to_bytes()
_R_YEAR_ZERO = _b_quiet(lambda: _r_build(year_zero=True))()
_R_UNWRITABLE = _b_quiet(lambda: _r_build(reserved=True))()
_R_DIR = _tempfile.mkdtemp(prefix="kvd-leaks-")
_atexit.register(_shutil.rmtree, _R_DIR, True)
_R_PATH = _os.path.join(_R_DIR, "read.kvd")
_R_FILE.write_to_file(_R_PATH)


def _unknown_icon_file():
    """A file with a marker icon and a style icon this build lacks, written
    with h5py; None when h5py is not installed."""
    try:
        from kvd_h5 import MarkerRow, Point, StyleRow, write_kvd
    except ImportError:
        return None
    return k.NavFile.from_bytes(write_kvd(points=[Point(0.0, 0.0, gps=0)], markers=[MarkerRow(0, 0.0, 0.0, 20, "x")],
                                          styles=[StyleRow("a", "zebra")]))


_R_UNKNOWN_ICONS = _unknown_icon_file()


def _r_tables(f):
    return (f.points, f.markers, f.event_markers, f.event_marker_styles, f.channels)


def _r_properties():
    f = k.NavFile.from_bytes(_R_BYTES)
    return repr(f), f.meta, _r_tables(f)


def _r_iterate():
    for table in _r_tables(_R_FILE):
        it = iter(table)
        for _ in it:
            pass
        try:
            next(it)
        except StopIteration:
            pass
        list(reversed(table))


def _r_slices():
    for table in _r_tables(_R_FILE):
        table[::-1], table[5:2], table[1:40:3], table[-1], table[0], repr(table), len(table)


def _r_index_errors():
    for key in (1000, -1000, "x", 1.5, 2**70, slice(None, None, 0), slice("a", None)):
        try:
            _R_FILE.points[key]
        except (IndexError, TypeError, ValueError, OverflowError):
            pass


def _r_columns():
    p = _R_FILE.points
    return (p.latitudes(), p.longitudes(), p.gps_times(), p.sys_times(), p.headings(), p.speeds_mps(),
            p.eph_m_values())


def _r_rows():
    p, m, e = _R_FILE.points[3], _R_FILE.markers[0], _R_FILE.event_markers[0]
    return (p.lat, p.lon, p.gps_time, p.sys_time, p.heading, p.speed_mps, p.eph_m, p.satellites, repr(p),
            m.lat, m.lon, m.annotation, m.label, m.icon, m.icon_code, m.time, repr(m),
            e.variant_path, e.sys_time, e.lat, e.lon, e.annotation, repr(e), p == p, p != m)


def _r_warned(action):
    def call():
        with _warnings.catch_warnings():
            _warnings.simplefilter(action)
            _R_UNKNOWN_ICONS.markers
            _R_UNKNOWN_ICONS.event_marker_styles
    return call


# Each of these encodes or decodes a whole file, which takes milliseconds.
_R_FILE_CASES = {
    "NavFile.from_bytes": lambda: repr(k.NavFile.from_bytes(_R_BYTES)),
    "NavFile.open": lambda: repr(k.NavFile.open(_R_PATH)),
    "NavFile.to_bytes": lambda: _R_FILE.to_bytes(),
    "NavFile.write_to_file": lambda: _R_FILE.write_to_file(_os.path.join(_R_DIR, "written")),
    "NavFile.write_to_file-missing-dir": lambda: _R_FILE.write_to_file(_os.path.join(_R_DIR, "no", "w.kvd")),
    "NavFile-properties": _r_properties,
}

_R_CASES = {
    "NavFile.from_bytes-truncated": lambda: k.NavFile.from_bytes(_R_BYTES[:-300]),
    "NavFile.from_bytes-not-hdf5": lambda: k.NavFile.from_bytes(b"x" * 100),
    "NavFile.from_bytes-bytearray": lambda: k.NavFile.from_bytes(bytearray(b"x")),
    "NavFile.open-missing": lambda: k.NavFile.open(_os.path.join(_R_DIR, "missing.kvd")),
    "NavFile.open-bytes-path": lambda: k.NavFile.open(_R_PATH.encode()),
    "NavFile.to_bytes-unencodable": lambda: _R_UNWRITABLE.to_bytes(),
    "NavFile.write_to_file-unencodable": lambda: _R_UNWRITABLE.write_to_file(_os.path.join(_R_DIR, "u.kvd")),
    "sequences-iterate": _r_iterate,
    "sequences-slices": _r_slices,
    "sequences-index-errors": _r_index_errors,
    "NavPointSequence-columns": _r_columns,
    "NavPointSequence-gps_times-outside-python-years": lambda: _R_YEAR_ZERO.points.gps_times(),
    "rows-getters": _r_rows,
}
if _R_UNKNOWN_ICONS is not None:
    _R_CASES["NavFile-icon-warnings"] = _r_warned("ignore")
    _R_CASES["NavFile-icon-warnings-as-errors"] = _r_warned("error")


CASES = {
    # module functions
    "kmh_from_mps": lambda: k.kmh_from_mps(12.5),
    "kmh_from_mps-keyword": lambda: k.kmh_from_mps(mps=12.5),
    "kmh_from_mps-wrong-type": lambda: k.kmh_from_mps("x"),
    "kmh_from_mps-binding-error": lambda: k.kmh_from_mps(1.0, mps=2.0),
    "kmh_from_mps-unknown-keyword": lambda: k.kmh_from_mps(speed=2.0),
    "snr_is_no_data_sentinel": lambda: k.snr_is_no_data_sentinel(99.2),
    "constellation_from_name": lambda: k.constellation_from_name("beidou"),
    "constellation_from_name-unknown": lambda: k.constellation_from_name("BeiDou"),
    "marker_icon_from_name": lambda: k.marker_icon_from_name("satellite_lost"),
    "marker_icon_from_name-wrong-type": lambda: k.marker_icon_from_name(b"pin"),
    "_rust_sdk_enum_members": lambda: k._rust_sdk_enum_members(),
    # units
    "ChannelUnit.recognized": recognized_then_str,
    "ChannelUnit.recognized-unknown": lambda: k.ChannelUnit.recognized("furlongs"),
    "ChannelUnit.custom": lambda: repr(k.ChannelUnit.custom(" dB-Hz ")),
    "ChannelUnit.custom-refused": lambda: k.ChannelUnit.custom("km/h"),
    "ChannelUnit-hash-eq": lambda: hash(k.ChannelUnit.custom("a")) + (k.ChannelUnit.custom("a") == k.Unit.M),
    "Unit-repr-hash": lambda: (repr(k.Unit.KM_PER_H), hash(k.Unit.KM_PER_H), k.Unit.M != k.Unit.MM),
    "Unit-instantiation-refused": lambda: k.Unit(),
    # track
    "Satellite": _read_satellite,
    "Satellite-prn-overflow": lambda: k.Satellite(_Constellation.GPS, 2**32),
    "Satellite-prn-float": lambda: k.Satellite(_Constellation.GPS, 1.5),
    "Satellite-in_fix-int": lambda: k.Satellite(_Constellation.GPS, 1, in_fix=1),
    "Satellite-snr-str": lambda: k.Satellite(_Constellation.GPS, 1, snr="x"),
    "Satellite-constellation-str": lambda: k.Satellite("GPS", 1),
    "Satellite-constellation-odd-member": lambda: k.Satellite(_ODD_CONSTELLATION, 1),
    "Satellite-binding-error": lambda: k.Satellite(_Constellation.GPS, 1, True),
    "Satellite-hash": lambda: hash(_SAT),
    "Satellite-ordering": lambda: _SAT < _SAT,
    "SatelliteReport": _read_report,
    "SatelliteReport-tuple-range": lambda: k.SatelliteReport(range(0), sys_time=_T),
    "SatelliteReport-tracked-str": lambda: k.SatelliteReport("ab", gps_time=_T),
    "SatelliteReport-tracked-generator": lambda: k.SatelliteReport((s for s in [_SAT]), gps_time=_T),
    "SatelliteReport-tracked-bad-item": lambda: k.SatelliteReport([_SAT, _SAT, 5], gps_time=_T),
    "SatelliteReport-no-time": lambda: k.SatelliteReport([_SAT]),
    "SatelliteReport-naive-time": lambda: k.SatelliteReport([_SAT], gps_time=_dt.datetime(2024, 1, 1)),
    "NavFix": _read_fix,
    "NavFix-subclass-time": lambda: k.NavFix(1.0, 2.0, gps_time=_SUB_T).gps_time,
    "NavFix-own-tzinfo": lambda: k.NavFix(1.0, 2.0, gps_time=_dt.datetime(2024, 1, 1, tzinfo=_FixedTz(
        _dt.timedelta(minutes=-90)))),
    "NavFix-positional-time": lambda: k.NavFix(1.0, 2.0, _T),
    "NavFix-lat-None": lambda: k.NavFix(None, 2.0, gps_time=_T),
    "NavFix-heading-str-no-time": lambda: k.NavFix(1.0, 2.0, heading="x"),
    "NavFix-no-time": lambda: k.NavFix(1.0, 2.0, heading=1.0),
    "NavFix-zoneinfo": lambda: k.NavFix(1.0, 2.0, gps_time=_BERLIN_T),
    "NavFix-offset-out-of-bounds": lambda: k.NavFix(1.0, 2.0, sys_time=_DAY_T),
    "NavFix-not-a-datetime": lambda: k.NavFix(1.0, 2.0, sys_time="2024-01-01"),
    "Annotation": _read_annotation,
    "Annotation-label-nul": lambda: k.Annotation(_T, label="a\0b"),
    "Annotation-label-too-long": lambda: k.Annotation(_T, label="\u00e9" * 200),
    "Annotation-label-bytes": lambda: k.Annotation(_T, label=b"x"),
    "Annotation-icon-None": lambda: k.Annotation(_T, icon=None),
    "Annotation-icon-odd-member": lambda: k.Annotation(_T, icon=_ODD_ICON),
    "Annotation-time-outside-python-years": _outside_python_years,
    # channel, meta and events
    "Channel": _read_channel,
    "Channel-tuple-range-unit-objects": lambda: (k.Channel("x", tuple(_TIMES[:3]), range(3), unit=k.Unit.KM_PER_H),
                                                 k.Channel("x", [], [], unit=k.ChannelUnit.custom("furlongs"))),
    "Channel-year-10000": _channel_year_10000,
    "Channel-name-int": lambda: k.Channel(5, _TIMES, _VALUES),
    "Channel-times-str": lambda: k.Channel("x", "abc", _VALUES),
    "Channel-times-generator": lambda: k.Channel("x", (t for t in _TIMES), _VALUES),
    "Channel-times-naive-item": lambda: k.Channel("x", [*_TIMES, _NAIVE], _VALUES),
    "Channel-times-zoneinfo-item": lambda: k.Channel("x", [_T, _BERLIN_T], [1, 2]),
    "Channel-times-offset-out-of-bounds": lambda: k.Channel("x", [_DAY_T], [1]),
    "Channel-times-int-item": lambda: k.Channel("x", [_T, 5], [1, 2]),
    "Channel-values-str-item": lambda: k.Channel("x", _TIMES, [*_VALUES[:-1], "x"]),
    "Channel-values-overflow": lambda: k.Channel("x", [_T], [2**1024]),
    "Channel-values-broken-sequence": lambda: k.Channel("x", [_T], _BrokenSequence()),
    "Channel-period-str": lambda: k.Channel("x", [_T], [1], period_deg="360"),
    "Channel-description-bytes": lambda: k.Channel("x", [_T], [1], description=b"d"),
    "Channel-components-str": lambda: k.Channel("x", [_T], [1], components="xyz"),
    "Channel-components-int-item": lambda: k.Channel("x", [_T], [1, 2], components=["a", 2]),
    "Channel-unit-unrecognized": lambda: k.Channel("x", [_T], [1], unit="furlongs"),
    "Channel-unit-int": lambda: k.Channel("x", [_T], [1], unit=5),
    "Channel-invalid-name": lambda: k.Channel("X", _TIMES, _VALUES),
    "Channel-value-count": lambda: k.Channel("x", _TIMES, _VALUES),
    "Channel-empty-components": lambda: k.Channel("x", [_T], [1], components=[]),
    "Channel-duplicate-component": lambda: k.Channel("x", [_T], [1, 2], components=["a", "a"]),
    "Channel-period-without-angle": lambda: k.Channel("x", [_T], [1], period_deg=360),
    "Channel-binding-error": lambda: k.Channel("x", [_T], [1], None),
    "Channel-hash": lambda: hash(k.Channel("x", [], [])),
    "Meta": _read_meta,
    "Meta-travel-mode-texts": lambda: (k.Meta(travel_mode="car").travel_mode, k.Meta(travel_mode="tram").travel_mode),
    "Meta-nul": lambda: k.Meta(title="t", notes="a\0b"),
    "Meta-travel-mode-nul": lambda: k.Meta(travel_mode="c\0r"),
    "Meta-title-int": lambda: k.Meta(title=5),
    "Meta-travel-mode-int": lambda: k.Meta(travel_mode=5),
    "Meta-travel-mode-other-class-member": lambda: k.Meta(travel_mode=_ODD_ICON),
    "Meta-travel-mode-member-this-build-lacks": lambda: k.Meta(travel_mode=_ODD_MODE).travel_mode,
    "Meta-positional": lambda: k.Meta("t"),
    "Meta-ordering": lambda: k.Meta() < k.Meta(),
    "EventMarker": _read_event_marker,
    "EventMarker-None": lambda: repr(k.EventMarker(None, _T, annotation="")),
    "EventMarker-path-int": lambda: k.EventMarker(5, _T),
    "EventMarker-path-error": lambda: k.EventMarker("a//b", _T),
    "EventMarker-path-surrogate": lambda: k.EventMarker("a\udc80", _T),
    "EventMarker-annotation-too-long": lambda: k.EventMarker("a", _T, annotation="x" * 600),
    "EventMarker-annotation-nul": lambda: k.EventMarker("a", _T, annotation="a\0"),
    "EventMarker-annotation-int": lambda: k.EventMarker("a", _T, annotation=5),
    "EventMarker-naive": lambda: k.EventMarker("a", _NAIVE),
    "EventMarkerStyle": _read_style,
    "EventMarkerStyle-path-only": lambda: k.EventMarkerStyle("a").icon,
    "EventMarkerStyle-path-None": lambda: k.EventMarkerStyle(None),
    "EventMarkerStyle-path-error": lambda: k.EventMarkerStyle("/a", color="red"),
    "EventMarkerStyle-icon-str": lambda: k.EventMarkerStyle("a", icon="gear"),
    "EventMarkerStyle-icon-odd-member": lambda: k.EventMarkerStyle("a", icon=_ODD_ICON),
    "EventMarkerStyle-color-error": lambda: k.EventMarkerStyle("a", color="#12345"),
    "EventMarkerStyle-color-int": lambda: k.EventMarkerStyle("a", color=5),
    # builder
    "NavFileBuilder-every-method-and-item": _b_full,
    "NavFileBuilder-empty-finish": lambda: k.NavFileBuilder().finish(),
    "NavFileBuilder-new-binding-error": lambda: k.NavFileBuilder(1),
    "NavFileBuilder-with_meta-wrong-type": lambda: k.NavFileBuilder().with_meta("m"),
    "NavFileBuilder-with_title-nul": lambda: k.NavFileBuilder().with_title("ab\0"),
    "NavFileBuilder-with_device-bytes": lambda: k.NavFileBuilder().with_device(b"d"),
    "NavFileBuilder-with_notes-surrogate": lambda: k.NavFileBuilder().with_notes("\ud800"),
    "NavFileBuilder-with_lenient_errors-argument": lambda: k.NavFileBuilder().with_lenient_errors(True),
    "NavFileBuilder-with_satellite_window-negative": lambda: k.NavFileBuilder().with_satellite_window(
        _dt.timedelta(microseconds=-1)),
    "NavFileBuilder-with_satellite_window-wrong-type": lambda: k.NavFileBuilder().with_satellite_window(0.5),
    "NavFileBuilder-configuring-while-building": lambda: _b_building().with_meta(k.Meta()),
    "NavFileBuilder-with_title-while-consumed": lambda: _b_consumed().with_title("x"),
    "NavFileBuilder-add-while-consumed": lambda: _b_consumed().add(k.Annotation(_T)),
    "NavFileBuilder-style-while-consumed": lambda: _b_consumed().add_event_marker_style(k.EventMarkerStyle("a")),
    "NavFileBuilder-finish-twice": lambda: _b_consumed().finish(),
    "NavFileBuilder-add-wrong-type": lambda: k.NavFileBuilder().add(42),
    "NavFileBuilder-add-keyword": lambda: k.NavFileBuilder().add(item=k.EventMarker(None, _T)),
    "NavFileBuilder-style-wrong-type": lambda: k.NavFileBuilder().add_event_marker_style(k.Meta()),
    "NavFileBuilder-finish-no-nav-fix": _b_build_error(lambda: k.Annotation(_T), lambda: k.EventMarker("a", _T)),
    "NavFileBuilder-finish-out-of-range": _b_build_error(lambda: k.NavFix(1.0, 2.0, gps_time=_T),
                                                          lambda: k.Annotation(_b_t(-1))),
    "NavFileBuilder-finish-duplicate-channel": _b_build_error(lambda: k.Channel("c", [_T], [1.0]),
                                                               lambda: k.Channel("c", [_T], [2.0])),
    "NavFileBuilder-reentry-finish": _b_reentry(lambda b: b.finish()),
    "NavFileBuilder-reentry-add": _b_reentry(lambda b: b.add(k.NavFix(1.0, 2.0, gps_time=_T))),
    "NavFileBuilder-reentry-with_title": _b_reentry(lambda b: b.with_title("x")),
}
CASES.update(_R_CASES)


# ---- interruptions and nested records of logging calls --------------------------


class _Lying:
    """Reports 2**62 items and yields one satellite."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return _SAT


class _Interrupting(_logging.Handler):
    def emit(self, record):
        raise KeyboardInterrupt


class _Calling(_logging.Handler):
    def __init__(self, call):
        super().__init__()
        self.call = call

    def emit(self, record):
        self.call()


def _with_handlers(call, **handlers):
    """Runs `call` with `handlers` (a logger's last name: its handler) on
    the SDK's loggers, which keep their records from the root logger."""
    def run():
        loggers = [(_logging.getLogger("korvalin_sdk." + name), handler) for name, handler in handlers.items()]
        for logger, handler in loggers:
            logger.addHandler(handler)
            logger.propagate = False
        try:
            return call()
        finally:
            for logger, handler in loggers:
                logger.propagate = True
                logger.removeHandler(handler)
    return run


def _anomalous_finish():
    b = k.NavFileBuilder().add(k.NavFix(1.0, 2.0, gps_time=_T))
    return b.add(k.SatelliteReport([k.Satellite(_Constellation.GPS, 0)], gps_time=_T)).finish()


def _failing_anomalous_finish():
    return k.NavFileBuilder().add(k.SatelliteReport([k.Satellite(_Constellation.GPS, 0)], gps_time=_T)).finish()


_UNKNOWN_MODE = k.NavFileBuilder().with_meta(k.Meta(travel_mode="hovercraft")).finish().to_bytes()

CASES.update({
    "SatelliteReport-lying-length": lambda: k.SatelliteReport(_Lying(), gps_time=_T),
    "NavFileBuilder-finish-interrupted": _with_handlers(_anomalous_finish, builder=_Interrupting()),
    "NavFileBuilder-failing-finish-interrupted": _with_handlers(_failing_anomalous_finish, builder=_Interrupting()),
})
# Whole files read: as many rounds as the other whole-file cases.
_R_FILE_CASES.update({
    "NavFile.from_bytes-interrupted": _with_handlers(lambda: k.NavFile.from_bytes(_UNKNOWN_MODE),
                                                     read=_Interrupting()),
    "NavFile.from_bytes-in-a-handler": _with_handlers(
        _anomalous_finish, builder=_Calling(lambda: k.NavFile.from_bytes(_UNKNOWN_MODE)),
        read=_logging.NullHandler()),
    "NavFile.from_bytes-interrupted-in-a-handler": _with_handlers(
        _anomalous_finish, builder=_Calling(lambda: k.NavFile.from_bytes(_UNKNOWN_MODE)), read=_Interrupting()),
})


@pytest.mark.parametrize("name", sorted(CASES))
def test_no_leak(name):
    assert_no_leak(CASES[name])


@pytest.mark.parametrize("name", sorted(_R_FILE_CASES))
def test_no_leak_over_whole_files(name):
    # Fewer rounds, which still show a kept object a call (a block each) or
    # a kept file (tens of kilobytes each).
    blocks, rss = growth(_R_FILE_CASES[name], rounds=500, warmup=50)
    assert blocks <= 200, f"{blocks} Python memory blocks more after 500 calls"
    assert rss <= 2 << 20, f"{rss} bytes more resident after 500 calls"


# ---- a whole file, round after round ------------------------------------------

_ROUND_POINTS = 2_000


@_b_quiet
def _build_write_read_iterate():
    """Builds a file of every table (2,000 nav points, so that a file kept
    by mistake would show), writes it to bytes, reads it back and reads
    every element and column of it."""
    b = k.NavFileBuilder().with_title("round").with_lenient_errors()
    for i in range(_ROUND_POINTS):
        b.add(k.NavFix(48.0 + i * 1e-5, 11.0, gps_time=_b_t(i), sys_time=_b_t(i), heading=90.0, speed_mps=1.0,
                       eph_m=2.0))
    for i in range(0, _ROUND_POINTS, 10):
        b.add(k.SatelliteReport([_SAT, k.Satellite(_Constellation.GLONASS, 3, snr=20.0)], gps_time=_b_t(i)))
    b.add(k.Annotation(_b_t(5), label="m", icon=_MarkerIcon.CHECK)).add(k.EventMarker("a/b", _b_t(6), annotation="e"))
    b.add(k.Channel("c", [_b_t(i) for i in range(100)], [float(i) for i in range(300)], components=["x", "y", "z"]))
    b.add_event_marker_style(k.EventMarkerStyle("a/b", icon=_MarkerIcon.GEAR, color="#102030"))
    f = k.NavFile.from_bytes(b.finish().to_bytes())
    for table in (f.points, f.markers, f.event_markers, f.event_marker_styles, f.channels):
        for element in table:
            pass
    points = f.points
    columns = (points.latitudes(), points.longitudes(), points.gps_times(), points.sys_times(), points.headings(),
               points.speeds_mps(), points.eph_m_values())
    assert len(columns[0]) == _ROUND_POINTS and points[-1].satellites is None and f.meta.title == "round"


def test_memory_stays_flat_over_rounds_of_build_write_read_iterate():
    blocks, rss = growth(_build_write_read_iterate, rounds=200, warmup=20)
    # A kept file would be some 0.5 MB a round; a kept object one block a round.
    assert blocks <= 200, f"{blocks} Python memory blocks more after 200 rounds"
    assert rss <= 4 << 20, f"{rss} bytes more resident after 200 rounds"
