"""NavPoint, Marker and EventMarkerPoint: the rows of a file read back, each
an immutable copy with getters and a representation."""

import math
import warnings
from datetime import datetime, timezone

import pytest

import _korvalin_sdk as k
from korvalin_sdk.enums import MarkerIcon
# Files are written in the format with h5py, independently of the kit.
pytest.importorskip("h5py")

from kvd_h5 import EventRow, MarkerRow, Point, Report, Sat, utc, write_kvd

T0 = 1_700_000_000_000_000  # 2023-11-14T22:13:20Z


def nav_file(**tables):
    return k.NavFile.from_bytes(write_kvd(**tables))


def point(**fields):
    fields.setdefault("gps", T0)
    return nav_file(points=[Point(lat=fields.pop("lat", 1.0), lon=fields.pop("lon", 2.0), **fields)]).points[0]


def marker(**fields):
    row = MarkerRow(time=fields.pop("time", T0), lat=fields.pop("lat", 1.0), lon=fields.pop("lon", 2.0), **fields)
    nf = nav_file(points=[Point(0.0, 0.0, gps=T0)], markers=[row])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an unknown icon code; its warning is NavFile's business
        return nf.markers[0]


def event(**fields):
    row = EventRow(sys=fields.pop("sys", T0), lat=fields.pop("lat", 1.0), lon=fields.pop("lon", 2.0),
                   path=fields.pop("path", "power/boot"), **fields)
    return nav_file(points=[Point(0.0, 0.0, gps=T0)], events=[row]).event_markers[0]


def six(x):
    """The six-decimal form: Python's own fixed notation, with "NaN" for every NaN."""
    return "NaN" if math.isnan(x) else format(x, ".6f")


# ---- classes -------------------------------------------------------------------

@pytest.mark.parametrize("cls", [k.NavPoint, k.Marker, k.EventMarkerPoint])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls, doc", [
    (k.NavPoint, "A nav fix combined with its associated satellite report, as read from a file.\n\nThe value ranges "
                 "of `NavFix` apply here too, as expectations.\nThe SDK returns `lat` and `lon` unchanged, NaN "
                 "included.\nA NaN `heading`, `speed_mps` or `eph_m` is returned as `None`: NaN is how the\nwrite "
                 "path stores an absent one.\nChecking a value against its range is the caller's job."),
    (k.Marker, "A map annotation with its interpolated position on the nav track."),
    (k.EventMarkerPoint, "A resolved event marker as read from a ``NavFile``, with an interpolated\nmap position."
                         "\n\nObtain via ``NavFile.event_markers``."),
])
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None


GETTER_DOCS = {
    (k.NavPoint, "lat"): "Latitude in degrees, expected in [-90, 90].",
    (k.NavPoint, "lon"): "Longitude in degrees, expected in [-180, 180].",
    (k.NavPoint, "gps_time"): "GPS-receiver timestamp (timezone-aware UTC), or `None` when the receiver\nhad no lock.",
    (k.NavPoint, "sys_time"): "System-clock timestamp (timezone-aware UTC), or `None` when the recorder\ndid not "
                              "supply one.",
    (k.NavPoint, "heading"): "Heading in degrees, expected in [0, 360), or `None`.",
    (k.NavPoint, "speed_mps"): "Speed in m/s, expected to be non-negative, or `None`.",
    (k.NavPoint, "eph_m"): "Estimated horizontal accuracy radius in metres, expected to be\nnon-negative, or `None`.",
    (k.NavPoint, "satellites"): "Associated satellite report, or `None` if none was recorded at this fix.",
    (k.Marker, "lat"): "Interpolated latitude in degrees.",
    (k.Marker, "lon"): "Interpolated longitude in degrees.",
    (k.Marker, "annotation"): "The annotation at :attr:`lat` and :attr:`lon`.",
    (k.Marker, "label"): "Display label from the annotation, or `None`.",
    (k.Marker, "icon"): "Visual icon from the annotation, or ``None`` for an icon code this\nbuild does not have. "
                        ":attr:`icon_code` holds such a code.",
    (k.Marker, "icon_code"): "The stored code of :attr:`icon`.\n\nAn icon code this build does not have is returned "
                             "unchanged, and\n:attr:`icon` is ``None`` for it.",
    (k.Marker, "time"): "Annotation timestamp (timezone-aware UTC).",
    (k.EventMarkerPoint, "lat"): "Interpolated latitude in degrees.",
    (k.EventMarkerPoint, "lon"): "Interpolated longitude in degrees.",
    (k.EventMarkerPoint, "variant_path"): None,
    (k.EventMarkerPoint, "sys_time"): None,
    (k.EventMarkerPoint, "annotation"): None,
}


@pytest.mark.parametrize("cls, name", list(GETTER_DOCS))
def test_getter_docstrings(cls, name):
    assert cls.__dict__[name].__doc__ == GETTER_DOCS[cls, name]


@pytest.mark.parametrize("cls, names", [
    (k.NavPoint, ["lat", "lon", "gps_time", "sys_time", "heading", "speed_mps", "eph_m", "satellites"]),
    (k.Marker, ["lat", "lon", "annotation", "label", "icon", "icon_code", "time"]),
    (k.EventMarkerPoint, ["variant_path", "sys_time", "lat", "lon", "annotation"]),
])
def test_getters_in_order(cls, names):
    assert [n for n in cls.__dict__ if not n.startswith("__")] == names


# ---- representations ------------------------------------------------------------

COORDINATES = [
    (52.52, 13.405),
    (math.nan, 0.0),
    (-math.nan, 1.0),
    (0.0078125, -0.0078125),  # halfway: the even last digit
    (-0.0, 0.0),
    (math.inf, -math.inf),
    (5e-7, -5e-7),
    (2.5e-6, 1e20),
    (-90.0, 180.0),
    (1e-300, 123456789.1234565),
]


@pytest.mark.parametrize("lat, lon", COORDINATES)
def test_nav_point_repr(lat, lon):
    assert repr(point(lat=lat, lon=lon)) == f"NavPoint(lat={six(lat)}, lon={six(lon)})"


@pytest.mark.parametrize("lat, lon", COORDINATES)
def test_marker_repr(lat, lon):
    assert repr(marker(lat=lat, lon=lon)) == f"Marker(lat={six(lat)}, lon={six(lon)})"


@pytest.mark.parametrize("lat, lon, text", [
    (52.52, 13.405, "NavPoint(lat=52.520000, lon=13.405000)"),
    (math.nan, 0.0078125, "NavPoint(lat=NaN, lon=0.007812)"),
    (-0.0, math.inf, "NavPoint(lat=-0.000000, lon=inf)"),
])
def test_nav_point_repr_literal(lat, lon, text):
    assert repr(point(lat=lat, lon=lon)) == text
    assert str(point(lat=lat, lon=lon)) == text


@pytest.mark.parametrize("path, quoted", [
    ("power/boot", '"power/boot"'),
    # A file carries any path verbatim; the representation escapes it.
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("tab\there\nnl\rcr", '"tab\\there\\nnl\\rcr"'),
    ("\x01\x7f", '"\\u{1}\\u{7f}"'),
    ("café/ünï", '"café/ünï"'),
    ("it's", '"it\'s"'),
])
def test_event_marker_point_repr(path, quoted):
    assert repr(event(path=path, lat=1.5, lon=-2.25)) == (
        f"EventMarkerPoint(variant_path={quoted}, lat=1.500000, lon=-2.250000)")


# ---- NavPoint getters -------------------------------------------------------------

@pytest.mark.parametrize("gps, sys", [(T0, None), (None, T0 + 5), (T0, T0 - 250_000), (-2, None), (-123_456_789, 1)])
def test_nav_point_times(gps, sys):
    p = point(gps=gps, sys=sys)
    assert p.gps_time == (None if gps is None else utc(gps))
    assert p.sys_time == (None if sys is None else utc(sys))
    for t in (p.gps_time, p.sys_time):
        if t is not None:
            assert type(t) is datetime and t.tzinfo is timezone.utc and t.fold == 0


def test_nav_point_values_as_stored():
    p = point(lat=-33.5, lon=151.25, heading=359.5, speed=12.25, eph=3.5)
    assert (p.lat, p.lon, p.heading, p.speed_mps, p.eph_m) == (-33.5, 151.25, 359.5, 12.25, 3.5)
    assert all(type(v) is float for v in (p.lat, p.lon, p.heading, p.speed_mps, p.eph_m))


def test_nav_point_absent_values_are_none():
    p = point(heading=None, speed=None, eph=None)
    assert (p.heading, p.speed_mps, p.eph_m) == (None, None, None)


def test_nav_point_lat_lon_nan_kept():
    p = point(lat=math.nan, lon=math.inf)
    assert math.isnan(p.lat) and p.lon == math.inf


def test_nav_point_time_before_year_one_raises_and_other_getters_still_work():
    # 0000-12-31T00:00:00Z: a time the kit holds but a Python datetime cannot.
    p = point(gps=-62_135_683_200_000_000, lat=4.0)
    with pytest.raises(ValueError) as err:
        p.gps_time
    with pytest.raises(ValueError) as expected:
        datetime(0, 12, 31)
    assert str(err.value) == str(expected.value)
    assert p.lat == 4.0 and p.sys_time is None


@pytest.mark.skipif(not (hasattr(k, "NavFileBuilder") and hasattr(k, "NavFix")),
                    reason="the NavFileBuilder and NavFix classes are not built yet")
def test_nan_heading_given_to_a_fix_reads_nan_until_written_and_read_again():
    nf = k.NavFileBuilder().add(k.NavFix(1.0, 2.0, gps_time=utc(T0), heading=math.nan, speed_mps=math.nan,
                                         eph_m=1.0)).finish()
    p = nf.points[0]
    assert math.isnan(p.heading) and math.isnan(p.speed_mps) and p.eph_m == 1.0
    again = k.NavFile.from_bytes(nf.to_bytes()).points[0]
    assert (again.heading, again.speed_mps, again.eph_m) == (None, None, 1.0)


def test_nav_point_without_report_has_no_satellites():
    assert point().satellites is None


@pytest.mark.skipif(not hasattr(k, "SatelliteReport"), reason="the SatelliteReport class is not built yet")
def test_nav_point_satellites_are_a_new_equal_report_per_read():
    nf = nav_file(points=[Point(1.0, 2.0, gps=T0)],
                  reports=[Report(0, [Sat(0, 7, True, 45.0, 180.0, 33.0), Sat(3, 12)], gps=T0, sys=T0 + 1)])
    p = nf.points[0]
    a, b = p.satellites, p.satellites
    assert type(a) is k.SatelliteReport
    assert a is not b and a == b
    assert a.gps_time == utc(T0) and a.sys_time == utc(T0 + 1)
    assert [(s.prn, s.in_fix, s.elevation, s.snr) for s in a.tracked] == [(7, True, 45.0, 33.0), (12, False, None, None)]


# ---- Marker getters -------------------------------------------------------------------

@pytest.mark.parametrize("code, member", [(0, MarkerIcon.PIN), (8, MarkerIcon.SATELLITE_LOST), (13, MarkerIcon.WRENCH),
                                          (14, None), (20, None), (255, None)])
def test_marker_icon_and_code(code, member):
    m = marker(icon=code)
    assert m.icon is member
    assert m.icon_code == code and type(m.icon_code) is int


@pytest.mark.parametrize("label, expected", [("", None), ("camp", "camp"), ("é" * 127, "é" * 127), ("x" * 255, "x" * 255)])
def test_marker_label(label, expected):
    assert marker(label=label).label == expected


def test_marker_values():
    m = marker(time=T0 + 123_456, lat=48.5, lon=-0.125)
    assert (m.lat, m.lon, m.time) == (48.5, -0.125, utc(T0 + 123_456))
    assert m.time.tzinfo is timezone.utc


@pytest.mark.skipif(not hasattr(k, "Annotation"), reason="the Annotation class is not built yet")
@pytest.mark.parametrize("code, label", [(20, ""), (2, "camp"), (200, "x")])
def test_marker_annotation_copies_label_time_and_icon(code, label):
    m = marker(icon=code, label=label, time=T0 + 7)
    a = m.annotation
    assert type(a) is k.Annotation
    assert (a.icon, a.icon_code, a.label, a.time) == (m.icon, m.icon_code, m.label, m.time)
    assert m.annotation is not a and m.annotation == a


# ---- EventMarkerPoint getters ------------------------------------------------------------

@pytest.mark.parametrize("annotation, expected", [("", None), ("note", "note"), ("ü" * 255, "ü" * 255)])
def test_event_marker_point_values(annotation, expected):
    e = event(path="connectivity/agps/request", sys=T0 - 1, lat=10.5, lon=20.5, annotation=annotation)
    assert (e.variant_path, e.sys_time, e.lat, e.lon, e.annotation) == (
        "connectivity/agps/request", utc(T0 - 1), 10.5, 20.5, expected)


# ---- copies and immutability ---------------------------------------------------------------

@pytest.mark.parametrize("table", ["points", "markers", "event_markers"])
def test_two_reads_give_distinct_unequal_objects_with_equal_fields(table):
    nf = nav_file(points=[Point(1.0, 2.0, gps=T0, heading=3.0)], markers=[MarkerRow(T0, 1.0, 2.0, 3, "m")],
                  events=[EventRow(T0, 1.0, 2.0, "a/b", "n")])
    seq = getattr(nf, table)
    a, b = seq[0], seq[0]
    assert a is not b
    assert a != b and not (a == b)
    names = [n for n in type(a).__dict__ if not n.startswith("__") and n not in ("satellites", "annotation")]
    assert [getattr(a, n) for n in names] == [getattr(b, n) for n in names]
    assert hash(a) != hash(b)


def test_objects_outlive_the_file_and_sequence():
    nf = nav_file(points=[Point(1.0, 2.0, gps=T0)], markers=[MarkerRow(T0, 3.0, 4.0, 1, "m")],
                  events=[EventRow(T0, 5.0, 6.0, "a/b")])
    p, m, e = nf.points[0], nf.markers[0], nf.event_markers[0]
    del nf
    import gc
    gc.collect()
    assert (p.lat, p.gps_time, m.label, m.lon, e.variant_path, e.lat) == (1.0, utc(T0), "m", 4.0, "a/b", 5.0)


@pytest.mark.parametrize("obj_name, attr", [("p", "lat"), ("p", "satellites"), ("p", "other"), ("m", "label"),
                                            ("m", "icon"), ("e", "variant_path"), ("e", "annotation")])
def test_attributes_cannot_be_set(obj_name, attr):
    nf = nav_file(points=[Point(1.0, 2.0, gps=T0)], markers=[MarkerRow(T0, 3.0, 4.0)],
                  events=[EventRow(T0, 5.0, 6.0, "a/b")])
    obj = {"p": nf.points[0], "m": nf.markers[0], "e": nf.event_markers[0]}[obj_name]
    with pytest.raises(AttributeError):
        setattr(obj, attr, 1)
    with pytest.raises(AttributeError):
        delattr(obj, attr)
