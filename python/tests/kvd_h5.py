"""Writes `.kvd` files with h5py, independently of the kit, and reads a file's
groups, datasets and attributes back as plain Python values.

Times are integer microseconds since 1970-01-01T00:00:00Z; `None` is an
absent time or value. Texts may be `str` (stored as UTF-8) or `bytes`
(stored as they are, for damaged fields).

`channel_of`, `meta_of` and `style_of` read back the one record of a file
written here, for records that only a file can hold: values no constructor
accepts (legacy units, unknown icon names and colours, travel mode texts,
provenance, times outside Python's years).
"""

from __future__ import annotations

import io
import math
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone

import h5py
import numpy as np

ABSENT_TIME = 0xFFFF_FFFF_FFFF_FFFF
TIME_UNITS = "microseconds since 1970-01-01T00:00:00Z"
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def utc(us: int) -> datetime:
    """The aware UTC datetime of a microsecond count."""
    return EPOCH + timedelta(microseconds=us)


@dataclass
class Point:
    lat: float
    lon: float
    gps: int | None = None
    sys: int | None = None
    heading: float | None = None
    speed: float | None = None
    eph: float | None = None

    @property
    def time(self) -> int:
        return self.gps if self.gps is not None else self.sys


@dataclass
class Sat:
    constellation: int
    prn: int
    in_fix: bool = False
    elevation: float | None = None
    azimuth: float | None = None
    snr: float | None = None


@dataclass
class Report:
    nav_point_idx: int
    sats: list[Sat] = field(default_factory=list)
    gps: int | None = None
    sys: int | None = None


@dataclass
class MarkerRow:
    time: int
    lat: float
    lon: float
    icon: int = 0
    label: str | bytes = ""


@dataclass
class EventRow:
    sys: int
    lat: float
    lon: float
    path: str | bytes
    annotation: str | bytes = ""


@dataclass
class StyleRow:
    path: str | bytes
    icon_name: str | bytes = ""
    color: str | bytes = ""


@dataclass
class ChannelRow:
    name: str
    times: list[int]
    values: list  # flat list for a scalar channel, list of rows for a vector one
    unit: str | bytes | None = None  # any label, legacy ones too
    period_deg: float | None = None
    description: str | bytes | None = None
    components: list[str] | None = None


def _bits(t: int | None) -> int:
    return ABSENT_TIME if t is None else t & ABSENT_TIME


def _f(v: float | None) -> float:
    return math.nan if v is None else v


def _raw(text: str | bytes) -> bytes:
    return text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text


def _text_attr(obj, name: str, text: str | bytes) -> None:
    """A scalar fixed-length, NUL-padded UTF-8 string attribute (an empty
    text is one NUL byte)."""
    data = _raw(text)
    obj.attrs.create(name, np.array(data, dtype=h5py.string_dtype("utf-8", max(1, len(data)))))


def _list_attr(obj, name: str, texts) -> None:
    """A string-list attribute of fixed-length, NUL-padded UTF-8 strings."""
    data = [_raw(t) for t in texts]
    size = max([1, *map(len, data)])
    obj.attrs.create(name, np.array(data, dtype=h5py.string_dtype("utf-8", size)))


def _numeric(group, name, data, dtype, attrs=()):
    arr = np.asarray(data, dtype=dtype)
    ds = group.create_dataset(
        name, data=arr, chunks=(8192,), maxshape=(None,), shuffle=True, compression="gzip", compression_opts=6
    )
    for key, value in attrs:
        _text_attr(ds, key, value)
    return ds


def _codes(group, name, data, attrs=()):
    ds = group.create_dataset(
        name, data=np.asarray(data, dtype="<u1"), chunks=(8192,), maxshape=(None,), compression="gzip",
        compression_opts=6,
    )
    for key, value in attrs:
        _text_attr(ds, key, value)


def _field_rows(texts, width: int) -> np.ndarray:
    arr = np.zeros((len(texts), width), dtype="<u1")
    for i, text in enumerate(texts):
        raw = _raw(text)
        arr[i, : len(raw)] = np.frombuffer(raw, dtype="<u1")[:width]
    return arr


def _text_field(group, name, texts, width, encoding=None):
    ds = group.create_dataset(
        name, data=_field_rows(texts, width), chunks=(8192 // width, width), maxshape=(None, width),
        compression="gzip", compression_opts=6,
    )
    if encoding is not None:
        _text_attr(ds, "encoding", encoding)


TIME_ATTRS = (("units", TIME_UNITS),)
OPT_TIME_ATTRS = (("units", TIME_UNITS), ("absent_sentinel", "u64::MAX"))


def write_kvd(
    *,
    points: list[Point] = (),
    reports: list[Report] = (),
    markers: list[MarkerRow] = (),
    events: list[EventRow] = (),
    styles: list[StyleRow] = (),
    channels: list[ChannelRow] = (),
    root: dict[str, str | bytes] | None = None,
    version: str | None = "2",
    omit: tuple[str, ...] = (),
    path=None,
) -> bytes | None:
    """Writes a file in the `.kvd` format; returns its bytes, or writes `path`.

    `omit` names datasets ("nav_points/gps_time_us") left out, as older
    writers did.
    """
    target = io.BytesIO() if path is None else path
    with h5py.File(target, "w") as f:
        if version is not None:
            _text_attr(f, "korvalin_version", version)
        for key, value in (root or {}).items():
            _text_attr(f, key, value)

        def put(group, name, *args, kind=_numeric, **kw):
            if f"{group.name.lstrip('/')}/{name}" not in omit:
                kind(group, name, *args, **kw)

        g = f.create_group("nav_points")
        put(g, "time", [p.time for p in points], "<i8", TIME_ATTRS)
        put(g, "gps_time_us", [_bits(p.gps) for p in points], "<u8", OPT_TIME_ATTRS)
        put(g, "sys_time_us", [_bits(p.sys) for p in points], "<u8", OPT_TIME_ATTRS)
        put(g, "lat", [p.lat for p in points], "<f8", (("units", "degrees"),))
        put(g, "lon", [p.lon for p in points], "<f8", (("units", "degrees"),))
        put(g, "heading", [_f(p.heading) for p in points], "<f8", (("units", "degrees"), ("nan_means", "absent")))
        put(g, "speed_mps", [_f(p.speed) for p in points], "<f8", (("units", "m/s"), ("nan_means", "absent")))
        put(g, "eph_m", [_f(p.eph) for p in points], "<f8", (("units", "metres"), ("nan_means", "absent")))

        if reports:
            g = f.create_group("sat_reports")
            put(g, "nav_point_idx", [r.nav_point_idx for r in reports], "<u8")
            put(g, "gps_time_us", [_bits(r.gps) for r in reports], "<u8", OPT_TIME_ATTRS)
            put(g, "sys_time_us", [_bits(r.sys) for r in reports], "<u8", OPT_TIME_ATTRS)
            sats = [(j, s) for j, r in enumerate(reports) for s in r.sats]
            g = f.create_group("tracked_sats")
            put(g, "sat_report_idx", [j for j, _ in sats], "<u8")
            put(g, "constellation", [s.constellation for _, s in sats], kind=_codes,
                attrs=(("encoding", "0=GPS,1=GLONASS,2=Galileo,3=BeiDou,4=NavIC,5=QZSS"),))
            put(g, "prn", [s.prn for _, s in sats], "<u4")
            put(g, "in_fix", [int(s.in_fix) for _, s in sats], kind=_codes,
                attrs=(("encoding", "0=not_in_fix,1=in_fix"),))
            for name, unit in (("elevation", "degrees"), ("azimuth", "degrees"), ("snr", "dB-Hz")):
                put(g, name, [_f(getattr(s, name)) for _, s in sats], "<f4", (("units", unit), ("nan_means", "absent")))

        if markers:
            g = f.create_group("markers")
            put(g, "time", [m.time for m in markers], "<i8", TIME_ATTRS)
            put(g, "lat", [m.lat for m in markers], "<f8", (("units", "degrees"),))
            put(g, "lon", [m.lon for m in markers], "<f8", (("units", "degrees"),))
            put(g, "icon", [m.icon for m in markers], kind=_codes)
            put(g, "label", [m.label for m in markers], 256, kind=_text_field)

        if events:
            g = f.create_group("event_markers")
            put(g, "sys_time_us", [_bits(e.sys) for e in events], "<u8", OPT_TIME_ATTRS)
            put(g, "lat", [e.lat for e in events], "<f8", (("units", "degrees"),))
            put(g, "lon", [e.lon for e in events], "<f8", (("units", "degrees"),))
            put(g, "variant_path", [e.path for e in events], 256, kind=_text_field)
            put(g, "annotation", [e.annotation for e in events], 512, kind=_text_field)

        if styles:
            g = f.create_group("event_marker_styles")
            put(g, "variant_path", [s.path for s in styles], 256, kind=_text_field)
            put(g, "icon_name", [s.icon_name for s in styles], 32, kind=_text_field)
            put(g, "color_hex", [s.color for s in styles], 8, kind=_text_field)

        if channels:
            g = f.create_group("channels")
            for ch in channels:
                sub = g.create_group(ch.name)
                _numeric(sub, "time", ch.times, "<i8", TIME_ATTRS)
                values = np.asarray(ch.values, dtype="<f8")
                if values.ndim == 1:
                    sub.create_dataset("value", data=values, chunks=(8192,), maxshape=(None,), shuffle=True,
                                       compression="gzip", compression_opts=6)
                else:
                    k = values.shape[1]
                    sub.create_dataset("value", data=values, chunks=(max(1, 8192 // k), k), maxshape=(None, k),
                                       shuffle=True, compression="gzip", compression_opts=6)
                if ch.unit is not None:
                    _text_attr(sub, "unit", ch.unit)
                if ch.period_deg is not None:
                    sub.attrs.create("period_deg", np.float64(ch.period_deg))
                if ch.description is not None:
                    _text_attr(sub, "description", ch.description)
                if ch.components:
                    _list_attr(sub, "components", ch.components)
    if path is None:
        return target.getvalue()
    return None


@dataclass
class AttrInfo:
    value: object
    kind: str  # "text" (fixed-length string), "vlen-text", "float64", or the numpy type
    size: int | None = None  # a fixed-length string's size in bytes
    nullpad: bool | None = None
    utf8: bool | None = None
    shape: tuple = ()


@dataclass
class DatasetInfo:
    dtype: str
    shape: tuple
    chunks: tuple | None
    compression: str | None
    level: int | None
    shuffle: bool
    attrs: dict
    values: object


def _attr_info(obj, name) -> AttrInfo:
    attr = obj.attrs.get_id(name)
    tid = attr.get_type()
    shape = attr.shape
    value = _attr_value(obj.attrs[name])
    if isinstance(tid, h5py.h5t.TypeStringID):
        if tid.is_variable_str():
            return AttrInfo(value, "vlen-text", shape=shape)
        return AttrInfo(value, "text", tid.get_size(), tid.get_strpad() == h5py.h5t.STR_NULLPAD,
                        tid.get_cset() == h5py.h5t.CSET_UTF8, shape)
    return AttrInfo(value, "float64" if obj.attrs[name].dtype == np.dtype("<f8") else str(obj.attrs[name].dtype),
                    shape=shape)


def read_layout(data: bytes) -> dict:
    """Every group of a file, with its attributes and datasets, as plain
    values: {"/": (attrs, datasets), "/nav_points": (attrs, datasets), ...}."""
    out: dict = {}
    with h5py.File(io.BytesIO(data), "r") as f:
        out["/"] = ({k: _attr_info(f, k) for k in f.attrs}, {})

        def visit(name, obj):
            if isinstance(obj, h5py.Group):
                out["/" + name] = ({k: _attr_info(obj, k) for k in obj.attrs}, {})
            else:
                parent, _, leaf = ("/" + name).rpartition("/")
                out[parent or "/"][1][leaf] = DatasetInfo(
                    obj.dtype.str, obj.shape, obj.chunks, obj.compression, obj.compression_opts, bool(obj.shuffle),
                    {k: _attr_info(obj, k) for k in obj.attrs}, obj[()],
                )

        f.visititems(visit)
    return out


def _attr_value(v):
    if isinstance(v, bytes):
        return v.decode()
    if isinstance(v, np.ndarray):
        return [x.decode() if isinstance(x, bytes) else x for x in v.tolist()]
    if isinstance(v, np.generic):
        return v.item()
    return v


# ---- the one record of a file written here, read back by the kit ---------------------------


def read(data: bytes):
    """The `NavFile` of `data`."""
    import _korvalin_sdk

    return _korvalin_sdk.NavFile.from_bytes(data)


def channel_of(name="speed", time=(0,), value=(1.0,), **attrs):
    """The one channel of a file holding it; `attrs` are `ChannelRow`'s
    unit, period_deg, description and components."""
    (channel,) = read(write_kvd(channels=[ChannelRow(name, list(time), list(value), **attrs)])).channels
    return channel


def meta_of(**attrs):
    """The metadata of a file whose root holds `attrs`."""
    return read(write_kvd(root=attrs)).meta


def style_of(path="power/boot", icon_name="", color=""):
    """The one style of a file holding it (warnings of unknown icons are the
    caller's to expect)."""
    (style,) = read(write_kvd(styles=[StyleRow(path, icon_name, color)])).event_marker_styles
    return style
