"""NavFile: reading a `.kvd` file from a path or bytes, writing it to a path
or bytes, its properties, warnings and errors; files written by h5py in the
format read back with the same values, and files the kit writes open in
h5py with the groups, datasets and attributes of the format."""

import gc
import inspect
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import warnings

import pytest

import _korvalin_sdk as k
import damaged_bytes

# Files are written in the format with h5py, independently of the kit.
pytest.importorskip("h5py")

import numpy as np  # noqa: E402 - h5py brings it
from kvd_h5 import (ABSENT_TIME, ChannelRow, EventRow, MarkerRow, Point, Report, Sat, StyleRow, read_layout, utc,
                    write_kvd)

T0 = 1_700_000_000_000_000
needs_builder = pytest.mark.skipif(not (hasattr(k, "NavFileBuilder") and hasattr(k, "NavFix")),
                                   reason="the NavFileBuilder and NavFix classes are not built yet")
NOT_FOUND = "I/O error: No such file or directory (os error 2)"
IS_A_DIRECTORY = "I/O error: Is a directory (os error 21)"

FULL = dict(
    points=[Point(50.0 + i, 8.0 + i, gps=T0 + i * 1000, sys=T0 + i * 1000 + 5 if i % 2 else None,
                  heading=None if i % 3 else 10.0 * i, speed=1.5, eph=None if i == 2 else 4.0) for i in range(6)]
    + [Point(60.0, 9.0, sys=T0 + 9000)],
    reports=[Report(1, [Sat(0, 5, True, 45.0, 90.0, 30.0), Sat(2, 11)], gps=T0 + 1000),
             Report(4, [], sys=T0 + 4005)],
    markers=[MarkerRow(T0 + 10, 50.5, 8.5, 3, "camp"), MarkerRow(T0 + 20, 51.0, 9.0, 0, "")],
    events=[EventRow(T0 + 30, 50.2, 8.2, "power/boot", "first"), EventRow(T0 + 40, 50.3, 8.3, "net/up")],
    styles=[StyleRow("power/boot", "gear", "#FF9900"), StyleRow("net/up", "", "")],
    channels=[ChannelRow("speed", [T0, T0 + 1], [1.0, 2.0], unit="km/h", description="wheel"),
              ChannelRow("acc", [T0, T0 + 1], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], unit="m/s2",
                         components=["x", "yy", "z"]),
              ChannelRow("yaw", [T0], [3.0], unit="deg", period_deg=360.0)],
    root={"sdk_version": "1.2.3", "sdk_git_commit": "abc123", "sdk_commit_time": "2024-05-01T12:00:00Z",
          "meta_title": "Trip", "meta_device": "dev", "meta_notes": "", "meta_identity": "me",
          "meta_travel_mode": "car"},
)


@pytest.fixture(scope="module")
def full_bytes():
    return write_kvd(**FULL)


@pytest.fixture(scope="module")
def full(full_bytes):
    return k.NavFile.from_bytes(full_bytes)


def small_bytes(n=1):
    return write_kvd(points=[Point(1.0 + i, 2.0, gps=T0 + i) for i in range(n)])


def values(nf):
    """What a user reads of a file, without the classes other families make."""
    pts = nf.points
    out = {
        "repr": repr(nf),
        "points": [pts.latitudes(), pts.longitudes(), pts.gps_times(), pts.sys_times(), pts.headings(),
                   pts.speeds_mps(), pts.eph_m_values()],
        "events": [(e.variant_path, e.sys_time, e.lat, e.lon, e.annotation) for e in nf.event_markers],
        "lens": (len(nf.channels), len(nf.event_marker_styles)),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out["markers"] = [(m.lat, m.lon, m.label, m.icon_code, m.time) for m in nf.markers]
    return out


def assert_no_file_written(directory, before):
    assert sorted(os.listdir(directory)) == before


# ---- the class --------------------------------------------------------------------------

def test_class():
    assert k.NavFile.__doc__ == ("A parsed `.kvd` navigation data file.\n\nConstruct via `NavFileBuilder.finish()` "
                                 "to write, or `NavFile.open(path)`\nto read.")
    with pytest.raises(TypeError):
        k.NavFile()


@pytest.mark.parametrize("name, signature, doc", [
    ("open", "(path)", "Open and parse a `.kvd` file at `path`.\n\nAccepts any path-like value: `str`, `bytes`, or a "
                       "`pathlib.Path` object."),
    ("from_bytes", "(data)", "Parse a `.kvd` file from raw bytes."),
    ("write_to_file", "($self, path)", "Write this file to `path`.\n\nAccepts any path-like value: `str`, `bytes`, "
                                       "or a `pathlib.Path` object.\nAppends `.kvd` if `path` has no extension."),
    ("to_bytes", "($self)", "Serialise the file to a `bytes` object."),
])
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(k.NavFile, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_static_methods_take_keywords():
    data = small_bytes()
    assert repr(k.NavFile.from_bytes(data=data)) == "NavFile(points=1, markers=0, event_markers=0)"
    with pytest.raises(TypeError):
        k.NavFile.from_bytes()
    with pytest.raises(TypeError):
        k.NavFile.from_bytes(data, data)
    with pytest.raises(TypeError):
        k.NavFile.from_bytes(bytes=data)


@pytest.mark.parametrize("name, doc", [
    ("meta", "File-level metadata."),
    ("points", "All nav points in chronological order."),
    ("markers", "All map markers with their interpolated positions.\n\nReading this attribute raises a "
                "``UserWarning`` for a marker with an\nicon code unknown to this build. Its ``icon`` reads as "
                "``None``. Its\n``icon_code`` contains the code."),
    ("event_markers", "All event markers with their interpolated positions."),
    ("channels", "All ad-hoc sensor channels, sorted by name."),
    ("event_marker_styles", "Per-variant style overrides stored in the file.\n\nReading this attribute raises a "
                            "``UserWarning`` for a style with an icon\nunknown to this build. Its ``icon`` reads as "
                            "``None``. Its\n``icon_name`` contains the name."),
])
def test_property_docs(name, doc):
    assert k.NavFile.__dict__[name].__doc__ == doc


# ---- properties and repr ---------------------------------------------------------------------

@pytest.mark.parametrize("points, markers, events", [(120, 0, 2), (0, 0, 0), (1, 3, 0)])
def test_repr(points, markers, events):
    nf = k.NavFile.from_bytes(write_kvd(
        points=[Point(0.0, 0.0, gps=T0 + i) for i in range(points)],
        markers=[MarkerRow(T0, 0.0, 0.0) for _ in range(markers)],
        events=[EventRow(T0, 0.0, 0.0, "a") for _ in range(events)],
        channels=[ChannelRow("c", [T0], [1.0])],
        styles=[StyleRow("a")],
    ))
    assert repr(nf) == f"NavFile(points={points}, markers={markers}, event_markers={events})" == str(nf)


@pytest.mark.parametrize("name, cls", [("points", "NavPointSequence"), ("markers", "MarkerSequence"),
                                       ("event_markers", "EventMarkerPointSequence"),
                                       ("channels", "ChannelSequence"),
                                       ("event_marker_styles", "EventMarkerStyleSequence")])
def test_each_property_read_makes_a_new_sequence(full, name, cls):
    a, b = getattr(full, name), getattr(full, name)
    assert type(a) is getattr(k, cls) and a is not b
    with pytest.raises(AttributeError):
        setattr(full, name, a)


@pytest.mark.skipif(not hasattr(k, "Meta"), reason="the Meta class is not built yet")
def test_meta_is_a_new_copy_per_read(full):
    a, b = full.meta, full.meta
    assert type(a) is k.Meta and a is not b and a == b
    assert (a.title, a.device, a.notes, a.identity) == ("Trip", "dev", "", "me")


def test_values_read_from_an_h5py_file(full):
    v = values(full)
    assert v["repr"] == "NavFile(points=7, markers=2, event_markers=2)"
    assert v["points"][0] == [p.lat for p in FULL["points"]]
    assert v["points"][2] == [None if p.gps is None else utc(p.gps) for p in FULL["points"]]
    assert v["points"][3] == [None if p.sys is None else utc(p.sys) for p in FULL["points"]]
    assert v["points"][4] == [p.heading for p in FULL["points"]]
    assert v["points"][6] == [p.eph for p in FULL["points"]]
    assert v["markers"] == [(50.5, 8.5, "camp", 3, utc(T0 + 10)), (51.0, 9.0, None, 0, utc(T0 + 20))]
    assert v["events"] == [("power/boot", utc(T0 + 30), 50.2, 8.2, "first"), ("net/up", utc(T0 + 40), 50.3, 8.3, None)]
    assert v["lens"] == (3, 2)


# ---- to_bytes and the format as h5py sees it ------------------------------------------------------

def test_to_bytes_round_trip(full, full_bytes):
    data = full.to_bytes()
    assert type(data) is bytes and data[:8] == b"\x89HDF\r\n\x1a\n"
    again = k.NavFile.from_bytes(data)
    assert values(again) == values(full)
    assert again.to_bytes() == data
    # The kit and h5py see the same table contents.
    theirs, ours = read_layout(full_bytes), read_layout(data)
    for group in ("/nav_points", "/markers", "/event_markers", "/event_marker_styles", "/channels/acc"):
        for name, ds in theirs[group][1].items():
            np.testing.assert_array_equal(ours[group][1][name].values, ds.values, err_msg=f"{group}/{name}")


NUMERIC = ("<", 8192, "gzip", 6, True)
TEXT_ATTRS = {
    "time": {"units": "microseconds since 1970-01-01T00:00:00Z"},
    "gps_time_us": {"units": "microseconds since 1970-01-01T00:00:00Z", "absent_sentinel": "u64::MAX"},
    "sys_time_us": {"units": "microseconds since 1970-01-01T00:00:00Z", "absent_sentinel": "u64::MAX"},
    "lat": {"units": "degrees"},
    "lon": {"units": "degrees"},
}

# group -> dataset -> (dtype, shape, chunks, shuffle, attributes)
LAYOUT = {
    "/nav_points": {
        "time": ("<i8", (7,), (8192,), True, TEXT_ATTRS["time"]),
        "gps_time_us": ("<u8", (7,), (8192,), True, TEXT_ATTRS["gps_time_us"]),
        "sys_time_us": ("<u8", (7,), (8192,), True, TEXT_ATTRS["sys_time_us"]),
        "lat": ("<f8", (7,), (8192,), True, TEXT_ATTRS["lat"]),
        "lon": ("<f8", (7,), (8192,), True, TEXT_ATTRS["lon"]),
        "heading": ("<f8", (7,), (8192,), True, {"units": "degrees", "nan_means": "absent"}),
        "speed_mps": ("<f8", (7,), (8192,), True, {"units": "m/s", "nan_means": "absent"}),
        "eph_m": ("<f8", (7,), (8192,), True, {"units": "metres", "nan_means": "absent"}),
    },
    "/sat_reports": {
        "nav_point_idx": ("<u8", (2,), (8192,), True, {}),
        "gps_time_us": ("<u8", (2,), (8192,), True, TEXT_ATTRS["gps_time_us"]),
        "sys_time_us": ("<u8", (2,), (8192,), True, TEXT_ATTRS["sys_time_us"]),
    },
    "/tracked_sats": {
        "sat_report_idx": ("<u8", (2,), (8192,), True, {}),
        "constellation": ("|u1", (2,), (8192,), False,
                          {"encoding": "0=GPS,1=GLONASS,2=Galileo,3=BeiDou,4=NavIC,5=QZSS"}),
        "prn": ("<u4", (2,), (8192,), True, {}),
        "in_fix": ("|u1", (2,), (8192,), False, {"encoding": "0=not_in_fix,1=in_fix"}),
        "elevation": ("<f4", (2,), (8192,), True, {"units": "degrees", "nan_means": "absent"}),
        "azimuth": ("<f4", (2,), (8192,), True, {"units": "degrees", "nan_means": "absent"}),
        "snr": ("<f4", (2,), (8192,), True, {"units": "dB-Hz", "nan_means": "absent"}),
    },
    "/markers": {
        "time": ("<i8", (2,), (8192,), True, TEXT_ATTRS["time"]),
        "lat": ("<f8", (2,), (8192,), True, TEXT_ATTRS["lat"]),
        "lon": ("<f8", (2,), (8192,), True, TEXT_ATTRS["lon"]),
        "icon": ("|u1", (2,), (8192,), False, {"encoding": "0=pin,1=cross,2=circle,3=lightning,4=warning,5=error,"
                                                           "6=check,7=satellite,8=satellite_lost,9=gear,10=refresh,"
                                                           "11=download,12=upload,13=wrench"}),
        "label": ("|u1", (2, 256), (32, 256), False,
                  {"encoding": "UTF-8 null-padded to 256 bytes, max 255 content bytes"}),
    },
    "/event_markers": {
        "sys_time_us": ("<u8", (2,), (8192,), True, TEXT_ATTRS["sys_time_us"]),
        "lat": ("<f8", (2,), (8192,), True, TEXT_ATTRS["lat"]),
        "lon": ("<f8", (2,), (8192,), True, TEXT_ATTRS["lon"]),
        "variant_path": ("|u1", (2, 256), (32, 256), False,
                         {"encoding": "UTF-8 null-padded to 256 bytes, max 255 content bytes"}),
        "annotation": ("|u1", (2, 512), (16, 512), False,
                       {"encoding": "UTF-8 null-padded to 512 bytes, empty = no annotation"}),
    },
    "/event_marker_styles": {
        "variant_path": ("|u1", (2, 256), (32, 256), False, {}),
        "icon_name": ("|u1", (2, 32), (256, 32), False, {"encoding": "lowercase MarkerIcon variant name, null-padded"}),
        "color_hex": ("|u1", (2, 8), (1024, 8), False, {"encoding": "#RRGGBB null-padded to 8 bytes"}),
    },
    "/channels": {},
    "/channels/acc": {
        "time": ("<i8", (2,), (8192,), True, TEXT_ATTRS["time"]),
        "value": ("<f8", (2, 3), (2730, 3), True, {}),
    },
    "/channels/speed": {
        "time": ("<i8", (2,), (8192,), True, TEXT_ATTRS["time"]),
        "value": ("<f8", (2,), (8192,), True, {}),
    },
    "/channels/yaw": {
        "time": ("<i8", (1,), (8192,), True, TEXT_ATTRS["time"]),
        "value": ("<f8", (1,), (8192,), True, {}),
    },
}


def assert_text_attr(info, text):
    assert info.value == text
    assert (info.kind, info.size, info.nullpad, info.utf8, info.shape) == (
        "text", max(1, len(text.encode())), True, True, ())


def test_kit_written_file_has_the_format_layout(full):
    layout = read_layout(full.to_bytes())
    assert set(layout) == {"/", *LAYOUT}
    root_attrs, root_datasets = layout["/"]
    assert root_datasets == {}
    assert set(root_attrs) == {"korvalin_version", *FULL["root"]}
    assert_text_attr(root_attrs["korvalin_version"], "2")
    for name, text in FULL["root"].items():
        assert_text_attr(root_attrs[name], text)
    for group, datasets in LAYOUT.items():
        attrs, found = layout[group]
        assert set(found) == set(datasets), group
        for name, (dtype, shape, chunks, shuffle, ds_attrs) in datasets.items():
            ds = found[name]
            where = f"{group}/{name}"
            assert (ds.dtype, ds.shape, ds.chunks, ds.shuffle) == (dtype, shape, chunks, shuffle), where
            assert (ds.compression, ds.level) == ("gzip", 6), where
            assert set(ds.attrs) == set(ds_attrs), where
            for key, text in ds_attrs.items():
                assert_text_attr(ds.attrs[key], text)
    assert {n: a.value for n, a in layout["/channels/speed"][0].items()} == {"unit": "km/h", "description": "wheel"}
    assert {n: a.value for n, a in layout["/channels/yaw"][0].items()} == {"unit": "deg", "period_deg": 360.0}
    assert layout["/channels/yaw"][0]["period_deg"].kind == "float64"
    acc = layout["/channels/acc"][0]
    assert set(acc) == {"unit", "components"}
    assert (acc["components"].value, acc["components"].size, acc["components"].shape) == (["x", "yy", "z"], 2, (3,))
    assert layout["/channels"][0] == {}


def test_kit_written_values_as_h5py_reads_them(full):
    layout = read_layout(full.to_bytes())
    pts = layout["/nav_points"][1]
    assert pts["time"].values.tolist() == [p.time for p in FULL["points"]]
    assert pts["gps_time_us"].values.tolist() == [ABSENT_TIME if p.gps is None else p.gps for p in FULL["points"]]
    assert pts["sys_time_us"].values.tolist() == [ABSENT_TIME if p.sys is None else p.sys for p in FULL["points"]]
    heading = pts["heading"].values
    assert [None if np.isnan(h) else h for h in heading.tolist()] == [p.heading for p in FULL["points"]]
    # An absent float is the quiet NaN 0x7FF8000000000000.
    assert {h.tobytes() for h in heading if np.isnan(h)} == {bytes.fromhex("000000000000f87f")}
    sats = layout["/tracked_sats"][1]
    assert sats["prn"].values.tolist() == [5, 11]
    assert sats["elevation"].values[1].tobytes() == bytes.fromhex("0000c07f")
    assert layout["/sat_reports"][1]["nav_point_idx"].values.tolist() == [1, 4]
    label = layout["/markers"][1]["label"].values
    assert bytes(label[0]).rstrip(b"\0") == b"camp" and not label[1].any()


@needs_builder
def test_file_made_by_finish_opens_in_h5py_with_the_format(tmp_path):
    from datetime import timedelta
    from korvalin_sdk.enums import Constellation, MarkerIcon

    t = utc(T0)
    b = k.NavFileBuilder().with_title("Trip")
    for i in range(3):
        b.add(k.NavFix(50.0 + i, 8.0, gps_time=t + timedelta(seconds=i), sys_time=t + timedelta(seconds=i, microseconds=7),
                       heading=None if i == 1 else float("nan") if i == 2 else 90.0, speed_mps=1.0))
    b.add(k.SatelliteReport([k.Satellite(Constellation.GALILEO, 11, in_fix=True, snr=40.0)], gps_time=t))
    b.add(k.Annotation(t + timedelta(seconds=1), label="camp", icon=MarkerIcon.GEAR))
    b.add(k.EventMarker("power/boot", t + timedelta(seconds=2), annotation="cold"))
    b.add(k.Channel("speed", [t], [3.5], unit="km/h"))
    b.add_event_marker_style(k.EventMarkerStyle("power/boot", icon=MarkerIcon.CHECK, color="#FF9900"))
    nf = b.finish()
    path = tmp_path / "trip"
    nf.write_to_file(path)
    data = (tmp_path / "trip.kvd").read_bytes()
    layout = read_layout(data)
    assert set(layout) == {"/", "/nav_points", "/sat_reports", "/tracked_sats", "/markers", "/event_markers",
                           "/event_marker_styles", "/channels", "/channels/speed"}
    root = layout["/"][0]
    assert {"korvalin_version", "sdk_version", "sdk_git_commit", "sdk_commit_time", "meta_title"} <= set(root)
    assert_text_attr(root["korvalin_version"], "2")
    assert_text_attr(root["meta_title"], "Trip")
    for group in ("/nav_points", "/markers", "/event_markers", "/event_marker_styles", "/sat_reports", "/tracked_sats"):
        for name, ds in layout[group][1].items():
            dtype, _, chunks, shuffle, attrs = LAYOUT[group][name]
            assert (ds.dtype, ds.chunks, ds.shuffle, ds.compression, ds.level) == (dtype, chunks, shuffle, "gzip", 6)
            assert {key: a.value for key, a in ds.attrs.items()} == attrs
    pts = layout["/nav_points"][1]
    assert pts["gps_time_us"].values.tolist() == [T0, T0 + 1_000_000, T0 + 2_000_000]
    assert pts["sys_time_us"].values.tolist() == [T0 + 7, T0 + 1_000_007, T0 + 2_000_007]
    assert pts["heading"].values[0] == 90.0 and np.isnan(pts["heading"].values[1:]).all()
    assert bytes(layout["/markers"][1]["label"].values[0]).rstrip(b"\0") == b"camp"
    assert layout["/markers"][1]["icon"].values.tolist() == [9]
    assert bytes(layout["/event_marker_styles"][1]["icon_name"].values[0]).rstrip(b"\0") == b"check"
    assert layout["/tracked_sats"][1]["constellation"].values.tolist() == [2]
    assert {n: a.value for n, a in layout["/channels/speed"][0].items()} == {"unit": "km/h"}
    assert data == nf.to_bytes()


def test_empty_file_layout():
    layout = read_layout(k.NavFile.from_bytes(write_kvd()).to_bytes())
    assert set(layout) == {"/", "/nav_points"}
    assert set(layout["/"][0]) == {"korvalin_version"}
    for name, ds in layout["/nav_points"][1].items():
        assert (ds.shape, ds.chunks) == ((0,), (8192,)), name
    assert set(layout["/nav_points"][1]) == set(LAYOUT["/nav_points"])


def test_older_file_without_receiver_and_host_columns():
    data = write_kvd(points=[Point(1.0, 2.0, gps=T0), Point(3.0, 4.0, gps=-5)], version="1",
                     omit=("nav_points/gps_time_us", "nav_points/sys_time_us", "nav_points/eph_m"))
    nf = k.NavFile.from_bytes(data)
    assert nf.points.gps_times() == [utc(T0), utc(-5)]
    assert nf.points.sys_times() == [None, None]
    assert nf.points.eph_m_values() == [None, None]


# ---- from_bytes -----------------------------------------------------------------------------------------

class Bytes(bytes):
    pass


@pytest.mark.parametrize("data", [bytearray(b"x"), memoryview(b"x"), "x", None, 1, [1]])
def test_from_bytes_refuses_other_types(data):
    with pytest.raises(TypeError) as err:
        k.NavFile.from_bytes(data)
    assert err.value.__notes__ == ["while processing 'data'"]


def test_from_bytes_refuses_bytearray_of_a_valid_file():
    with pytest.raises(TypeError):
        k.NavFile.from_bytes(bytearray(small_bytes()))


def test_from_bytes_accepts_a_bytes_subclass():
    assert repr(k.NavFile.from_bytes(Bytes(small_bytes(3)))) == "NavFile(points=3, markers=0, event_markers=0)"


@pytest.mark.parametrize("data", [b"", b"\0", b"not an hdf5 file" * 100, small_bytes()[:100], small_bytes()[:-100]])
def test_from_bytes_of_damaged_bytes_is_a_value_error(data):
    with pytest.raises(ValueError) as err:
        k.NavFile.from_bytes(data)
    assert type(err.value) is ValueError
    assert str(err.value).startswith("HDF5 error: ")


def test_from_bytes_keeps_no_reference_to_the_data():
    data = small_bytes()
    before = sys.getrefcount(data)
    nf = k.NavFile.from_bytes(data)
    assert sys.getrefcount(data) == before
    del data
    gc.collect()
    assert nf.points.latitudes() == [1.0]


def test_from_bytes_out_of_memory_for_the_copy_is_an_os_error():
    """The copy of the bytes cannot be reserved: OSError, not MemoryError.
    Run in a child whose address space is capped below the copy's size."""
    code = textwrap.dedent("""
        import resource
        import _korvalin_sdk as k
        data = b"\\0" * (300 << 20)
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (100 << 20), resource.RLIM_INFINITY))
        try:
            k.NavFile.from_bytes(data)
        except OSError as e:
            print(type(e).__name__, e.args, e.errno)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "OSError ('I/O error: out of memory',) None"


@pytest.mark.parametrize("version", ["3", "0", "", "2.0"])
def test_from_bytes_of_an_unsupported_version(version):
    with pytest.raises(ValueError) as err:
        k.NavFile.from_bytes(write_kvd(version=version))
    assert str(err.value) == f'unsupported Korvalin file version: "{version}"'


def test_from_bytes_without_a_version():
    with pytest.raises(ValueError, match='^unsupported Korvalin file version: "<missing>"$'):
        k.NavFile.from_bytes(write_kvd(version=None))


# ---- open -------------------------------------------------------------------------------------------

class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def kvd_file(tmp_path):
    path = tmp_path / "track.kvd"
    path.write_bytes(small_bytes(2))
    return path


@pytest.mark.parametrize("wrap", [str, pathlib.Path, lambda p: PathLike(str(p))], ids=["str", "Path", "PathLike"])
def test_open_accepts_str_and_path_like(kvd_file, wrap):
    assert k.NavFile.open(wrap(kvd_file)).points.latitudes() == [1.0, 2.0]
    assert k.NavFile.open(path=wrap(kvd_file)).points.latitudes() == [1.0, 2.0]


@pytest.mark.parametrize("wrap", [lambda p: os.fsencode(p), lambda p: PathLike(os.fsencode(p)), lambda p: 1,
                                  lambda p: None, lambda p: PathLike(1), PathLike],
                         ids=["bytes", "PathLike-bytes", "int", "None", "PathLike-int", "PathLike-Path"])
def test_open_refuses_other_paths(kvd_file, wrap):
    with pytest.raises(TypeError) as err:
        k.NavFile.open(wrap(kvd_file))
    assert err.value.__notes__ == ["while processing 'path'"]


def test_open_reads_the_file_named_exactly(tmp_path):
    (tmp_path / "track").write_bytes(small_bytes(3))
    assert len(k.NavFile.open(tmp_path / "track").points) == 3
    (tmp_path / "other.kvd").write_bytes(small_bytes())
    with pytest.raises(OSError) as err:
        k.NavFile.open(tmp_path / "other")  # not other.kvd
    assert err.value.args == (NOT_FOUND,)


def test_open_a_file_name_that_is_not_utf8(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"\xff\xfe.kvd")
    with open(raw, "wb") as f:
        f.write(small_bytes(4))
    assert len(k.NavFile.open(os.fsdecode(raw)).points) == 4


@pytest.mark.parametrize("path, message", [
    ("missing.kvd", NOT_FOUND),
    ("missing-dir/track.kvd", NOT_FOUND),
    ("", NOT_FOUND),
    (".", IS_A_DIRECTORY),
    ("file.kvd/inside", "I/O error: Not a directory (os error 20)"),
    ("with\0nul.kvd", "I/O error: file name contained an unexpected NUL byte"),
])
def test_open_failures_are_os_errors_with_the_system_text(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file.kvd").write_bytes(small_bytes())
    with pytest.raises(OSError) as err:
        k.NavFile.open(path)
    assert type(err.value) is OSError
    assert err.value.args == (message,)
    assert (err.value.errno, err.value.strerror, err.value.filename) == (None, None, None)


def test_open_a_file_that_is_not_kvd(tmp_path):
    path = tmp_path / "x.kvd"
    path.write_text("hello")
    with pytest.raises(ValueError, match="^HDF5 error: "):
        k.NavFile.open(path)


def test_open_reads_past_a_size_of_zero():
    # /proc reports a size of 0 for files with content: the whole file is read all the same.
    with pytest.raises(ValueError) as err:
        k.NavFile.open("/proc/self/status")
    with pytest.raises(ValueError) as empty:
        k.NavFile.from_bytes(b"")
    assert str(err.value).startswith("HDF5 error: ") and str(err.value) != str(empty.value)


def test_open_a_large_file(tmp_path):
    path = tmp_path / "big.kvd"
    path.write_bytes(write_kvd(points=[Point(float(i), 0.0, gps=T0 + i) for i in range(100_000)]))
    assert k.NavFile.open(path).points.latitudes() == [float(i) for i in range(100_000)]


# ---- write_to_file -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("given, written", [
    ("out", "out.kvd"),
    ("out.bin", "out.bin"),
    ("out.", "out."),
    (".cfg", ".cfg.kvd"),
    (".hidden", ".hidden.kvd"),
    ("a.b", "a.b"),
    ("track.kvd", "track.kvd"),
    ("..x", "..x"),
    ("dir/track", "dir/track.kvd"),
    ("dir/track/", "dir/track.kvd"),
    ("dir/track//", "dir/track.kvd"),
    ("dir.d/track", "dir.d/track.kvd"),
    ("./plain", "plain.kvd"),
])
@pytest.mark.parametrize("absolute", [False, True])
def test_write_to_file_extension_rule(full, tmp_path, monkeypatch, given, written, absolute):
    monkeypatch.chdir(tmp_path)
    for d in ("dir", "dir.d"):
        (tmp_path / d).mkdir()
    path = str(tmp_path / given) + ("/" if given.endswith("/") else "") if absolute else given
    assert full.write_to_file(path) is None
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert files == [written]
    assert (tmp_path / written).read_bytes() == full.to_bytes()


@pytest.mark.parametrize("wrap", [pathlib.Path, PathLike])
def test_write_to_file_accepts_path_like(full, tmp_path, wrap):
    full.write_to_file(wrap(str(tmp_path / "p")))
    full.write_to_file(path=wrap(str(tmp_path / "q.x")))
    assert sorted(os.listdir(tmp_path)) == ["p.kvd", "q.x"]
    assert values(k.NavFile.open(tmp_path / "p.kvd")) == values(full)


@pytest.mark.parametrize("wrap", [os.fsencode, lambda p: PathLike(os.fsencode(p)), lambda p: 3.5])
def test_write_to_file_refuses_other_paths_and_writes_nothing(full, tmp_path, wrap):
    with pytest.raises(TypeError) as err:
        full.write_to_file(wrap(str(tmp_path / "t.kvd")))
    assert err.value.__notes__ == ["while processing 'path'"]
    assert os.listdir(tmp_path) == []


def test_write_to_file_truncates_a_longer_file(full, tmp_path):
    path = tmp_path / "t.kvd"
    path.write_bytes(b"x" * 3_000_000)
    full.write_to_file(path)
    assert path.read_bytes() == full.to_bytes()


def test_write_to_file_a_name_that_is_not_utf8(full, tmp_path):
    name = os.fsdecode(b"\xff\xfe")
    full.write_to_file(os.path.join(str(tmp_path), name))
    assert os.listdir(os.fsencode(tmp_path)) == [b"\xff\xfe.kvd"]


UNWRITABLE = "nav_points/sys_time_us: record 0 has the microsecond count reserved for an absent timestamp"


@pytest.fixture(scope="module")
def unwritable():
    # A host time of 1969-12-31T23:59:59.999999Z, whose microsecond count -1
    # is the one an unsigned time column keeps for an absent time. A decoded
    # file never holds it; only finish can make it.
    return k.NavFileBuilder().add(k.NavFix(1.0, 2.0, sys_time=utc(-1))).finish()


@needs_builder
def test_to_bytes_of_a_file_that_cannot_be_encoded(unwritable):
    assert unwritable.points.sys_times() == [utc(-1)]
    with pytest.raises(ValueError) as err:
        unwritable.to_bytes()
    assert type(err.value) is ValueError and err.value.args == (UNWRITABLE,)


@needs_builder
@pytest.mark.parametrize("existing", [True, False])
def test_write_to_file_encodes_before_touching_the_file_system(unwritable, tmp_path, existing):
    path = tmp_path / "t.kvd"
    if existing:
        path.write_bytes(b"old content")
    with pytest.raises(ValueError) as err:
        unwritable.write_to_file(path)
    assert err.value.args == (UNWRITABLE,)
    if existing:
        assert path.read_bytes() == b"old content"
    else:
        assert not path.exists()
    # Not even a directory that could not be written is looked at first.
    with pytest.raises(ValueError):
        unwritable.write_to_file(tmp_path / "missing" / "t.kvd")


@pytest.mark.parametrize("path, message", [
    ("missing-dir/track.kvd", NOT_FOUND),
    ("missing-dir/track", NOT_FOUND),
    ("", NOT_FOUND),                       # no file name to give an extension
    (".", IS_A_DIRECTORY),
    ("dir.kvd", IS_A_DIRECTORY),          # a directory that has an extension is not renamed
    ("dir.kvd/", IS_A_DIRECTORY),
    ("plain/.", IS_A_DIRECTORY),           # no file name: the path stays as given
    ("plain/..", IS_A_DIRECTORY),
    ("/", IS_A_DIRECTORY),
    ("file.kvd/inside.kvd", "I/O error: Not a directory (os error 20)"),
    ("nul\0.kvd", "I/O error: file name contained an unexpected NUL byte"),
])
def test_write_to_file_failures_are_os_errors_and_write_nothing(full, tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir.kvd").mkdir()
    (tmp_path / "plain").mkdir()
    (tmp_path / "file.kvd").write_bytes(b"kept")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as err:
        full.write_to_file(path)
    assert type(err.value) is OSError and err.value.args == (message,)
    assert err.value.errno is None
    assert_no_file_written(tmp_path, before)
    assert os.listdir(tmp_path / "dir.kvd") == [] and os.listdir(tmp_path / "plain") == []
    assert (tmp_path / "file.kvd").read_bytes() == b"kept"


def test_write_to_file_of_a_read_only_file(full, tmp_path):
    """A read-only file stays as it was. Root may write any file, so as root
    the write runs in a child process that has given up root first."""
    shared = tempfile.mkdtemp(prefix="kvd-read-only-")
    try:
        os.chmod(shared, 0o755)
        target = os.path.join(shared, "ro.kvd")
        with open(target, "wb") as f:
            f.write(b"read-only content")
        os.chmod(target, 0o444)
        data_path = os.path.join(shared, "data.bin")
        with open(data_path, "wb") as f:
            f.write(full.to_bytes())
        os.chmod(data_path, 0o644)
        code = textwrap.dedent(f"""
            import os, sys
            import _korvalin_sdk as k
            nf = k.NavFile.from_bytes(open({data_path!r}, "rb").read())
            if os.getuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            try:
                nf.write_to_file({target!r})
            except OSError as e:
                print(type(e).__name__, e.args, e.errno)
            else:
                print("written")
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "OSError ('I/O error: Permission denied (os error 13)',) None"
        with open(target, "rb") as f:
            assert f.read() == b"read-only content"
    finally:
        shutil.rmtree(shared)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_to_file_that_fails_part_way(full, tmp_path):
    # /dev/full refuses every write with ENOSPC; a link with an extension keeps its name.
    link = tmp_path / "full.kvd"
    link.symlink_to("/dev/full")
    with pytest.raises(OSError) as err:
        full.write_to_file(link)
    assert type(err.value) is OSError
    assert err.value.args == ("I/O error: No space left on device (os error 28)",)


# ---- warnings of markers and styles --------------------------------------------------------------------------

def marker_message(label, code):
    return (f"map marker {label} holds the icon code {code}, which this build does not have: icon reads as None, "
            "icon_code holds the code")


def style_message(path, name):
    return (f"event marker style {path} names the icon {name}, which this build does not have: icon reads as None, "
            "icon_name holds the name")


@pytest.fixture(scope="module")
def unknown_icons():
    return k.NavFile.from_bytes(write_kvd(
        points=[Point(0.0, 0.0, gps=T0)],
        markers=[MarkerRow(T0, 0.0, 0.0, 14, "first"), MarkerRow(T0, 0.0, 0.0, 2, "known"),
                 MarkerRow(T0, 0.0, 0.0, 200, ""), MarkerRow(T0, 0.0, 0.0, 13, 'q"\t')],
        styles=[StyleRow("a/b", "zebra"), StyleRow("c", "pin"), StyleRow("d", ""), StyleRow('e"', 'x\\y\n')],
    ))


def test_markers_warn_for_each_unknown_icon_on_every_read(unknown_icons):
    for _ in range(3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            seq = unknown_icons.markers
        assert len(seq) == 4
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, marker_message('"first"', 14)),
            (UserWarning, marker_message('""', 200)),
        ]
        assert {w.filename for w in caught} == {__file__}


def test_styles_warn_for_each_unknown_icon_on_every_read(unknown_icons):
    for _ in range(3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            seq = unknown_icons.event_marker_styles
        assert len(seq) == 4
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, style_message('"a/b"', '"zebra"')),
            (UserWarning, style_message('"e\\""', '"x\\\\y\\n"')),
        ]
        assert {w.filename for w in caught} == {__file__}


def test_default_filter_shows_each_warning_once_per_place(unknown_icons):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(3):
            unknown_icons.markers
    assert len(caught) == 2


@pytest.mark.parametrize("name, message", [("markers", marker_message('"first"', 14)),
                                           ("event_marker_styles", style_message('"a/b"', '"zebra"'))])
def test_a_warning_turned_into_an_error_fails_the_read(unknown_icons, name, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as err:
            getattr(unknown_icons, name)
    assert type(err.value) is UserWarning and err.value.args == (message,)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(getattr(unknown_icons, name)) == 4


@pytest.mark.parametrize("name", ["markers", "event_marker_styles", "points", "event_markers", "channels"])
def test_no_warning_for_known_icons(full, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(full, name)


# ---- threads -----------------------------------------------------------------------------------------------------

def test_threads_share_one_file_while_others_write_their_own(full, tmp_path):
    expected = values(full)
    shared_points = full.points
    errors = []
    start = threading.Barrier(12)

    def reader(n):
        try:
            start.wait()
            for _ in range(60):
                assert values(full) == expected
                assert [p.lat for p in shared_points] == expected["points"][0]
                it = iter(shared_points)
                assert [next(it).lon for _ in range(3)] == expected["points"][1][:3]
                assert [e.lat for e in full.event_markers[::-1]] == [e[2] for e in reversed(expected["events"])]
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(("reader", n, repr(e)))

    def writer(n):
        try:
            start.wait()
            for i in range(15):
                if hasattr(k, "NavFileBuilder"):
                    b = k.NavFileBuilder()
                    for j in range(n + 1):
                        b.add(k.NavFix(float(n), float(i), gps_time=utc(T0 + j)))
                    mine = b.finish()
                else:
                    mine = k.NavFile.from_bytes(
                        write_kvd(points=[Point(float(n), float(i), gps=T0 + j) for j in range(n + 1)]))
                out = tmp_path / f"w{n}-{i}"
                mine.write_to_file(out)
                again = k.NavFile.open(str(out) + ".kvd")
                assert again.points.longitudes() == [float(i)] * (n + 1)
                assert k.NavFile.from_bytes(again.to_bytes()).points.latitudes() == [float(n)] * (n + 1)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(("writer", n, repr(e)))

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(8)]
    threads += [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(os.listdir(tmp_path)) == 60


# ---- damaged bytes -----------------------------------------------------------------------------------------------

def test_damaged_bytes_raise_value_or_os_error():
    """Truncations and byte flips of valid files, each decoded (and read
    through) in a child process. KVD_DAMAGED_CASES, KVD_DAMAGED_SEED and
    KVD_DAMAGED_DIR run more cases, another seed, or keep the inputs in a
    given directory; python/tests/damaged_bytes.py runs them from the
    command line."""
    cases = int(os.environ.get("KVD_DAMAGED_CASES", "300"))
    seed = int(os.environ.get("KVD_DAMAGED_SEED", "1"))
    out = os.environ.get("KVD_DAMAGED_DIR") or tempfile.mkdtemp(prefix="kvd-damaged-")
    failures, counts = damaged_bytes.run(cases, seed, out)
    report = "\n".join(f"  case {f.case}: {f.what}: {f.path}" for f in failures)
    assert not failures, (
        f"{len(failures)} of {cases} damaged inputs (seed {seed}) neither decoded nor raised ValueError or "
        f"OSError; each input is saved in {out} (the child's stderr in {out}/worker-stderr.log):\n{report}")
    assert counts.get("ValueError", 0) > 0 and counts.get("ok", 0) > 0
    if "KVD_DAMAGED_DIR" not in os.environ:
        shutil.rmtree(out)


def test_damaged_bytes_harness_reports_a_crash_and_a_hang_with_their_inputs(tmp_path):
    inputs = [small_bytes(), damaged_bytes.SELFTEST_CRASH, b"junk", damaged_bytes.SELFTEST_HANG, small_bytes(2)]
    failures, counts = damaged_bytes.check_inputs(inputs, str(tmp_path), time_limit=3)
    assert counts == {"ok": 2, "ValueError": 1, "crash": 1, "hang": 1}
    assert [(f.case, f.what.split(":")[0]) for f in failures] == [(1, "crash"), (3, "hang")]
    for f in failures:
        assert pathlib.Path(f.path).read_bytes() == inputs[f.case]
        assert pathlib.Path(f.path + ".txt").read_text().startswith(f.what.split(":")[0])
    assert failures[0].what == "crash: the decoding process ended with -6 (signal 6)"
