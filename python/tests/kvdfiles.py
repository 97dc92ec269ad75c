"""Small `.kvd` files written with h5py, for records that only a file can
hold: values no constructor accepts (legacy units, unknown icon names and
colours, travel mode texts, provenance, times outside Python's years).

Tests take the `kvd` fixture, which skips when h5py is not installed."""

import io

import numpy as np


def _h5py():
    import h5py

    return h5py


def text_attr(obj, name, text):
    """A scalar fixed-length, NUL-padded UTF-8 string attribute, as the
    format's writer stores one (an empty text is one NUL byte)."""
    h5py = _h5py()
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    size = max(1, len(data))
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(size)
    tid.set_strpad(h5py.h5t.STR_NULLPAD)
    tid.set_cset(h5py.h5t.CSET_UTF8)
    space = h5py.h5s.create(h5py.h5s.SCALAR)
    attr = h5py.h5a.create(obj.id, name.encode(), tid, space)
    attr.write(np.array(data.ljust(size, b"\0"), dtype=f"S{size}"), mtype=tid)


def list_attr(obj, name, texts):
    """A string-list attribute of fixed-length, NUL-padded UTF-8 strings."""
    h5py = _h5py()
    data = [t.encode() for t in texts]
    size = max([1, *map(len, data)])
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(size)
    tid.set_strpad(h5py.h5t.STR_NULLPAD)
    tid.set_cset(h5py.h5t.CSET_UTF8)
    space = h5py.h5s.create_simple((len(data),))
    attr = h5py.h5a.create(obj.id, name.encode(), tid, space)
    attr.write(np.array([d.ljust(size, b"\0") for d in data], dtype=f"S{size}"), mtype=tid)


def text_field(texts, width):
    """A fixed-width text column: one NUL-padded row of `width` bytes per text."""
    rows = np.zeros((len(texts), width), dtype=np.uint8)
    for i, text in enumerate(texts):
        data = text.encode() if isinstance(text, str) else text
        rows[i, : len(data)] = np.frombuffer(data, dtype=np.uint8)
    return rows


def kvd_bytes(*, attrs=None, channels=None, styles=None):
    """The bytes of a file without nav points, holding

    - `attrs`: root attributes, name to text (besides `korvalin_version` "2");
    - `channels`: name to a dict with `time` (microsecond counts), `value`
      (an array, [n] or [n, k]) and optional `attrs` (name to a text, a list
      of texts, or a float);
    - `styles`: (variant path, icon name, colour) triples of texts.
    """
    h5py = _h5py()
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        text_attr(f, "korvalin_version", "2")
        for name, text in (attrs or {}).items():
            text_attr(f, name, text)
        points = f.create_group("nav_points")
        points.create_dataset("time", data=np.zeros(0, dtype="<i8"))
        for column in ("lat", "lon", "heading", "speed_mps"):
            points.create_dataset(column, data=np.zeros(0, dtype="<f8"))
        if styles is not None:
            group = f.create_group("event_marker_styles")
            group.create_dataset("variant_path", data=text_field([s[0] for s in styles], 256))
            group.create_dataset("icon_name", data=text_field([s[1] for s in styles], 32))
            group.create_dataset("color_hex", data=text_field([s[2] for s in styles], 8))
        if channels is not None:
            group = f.create_group("channels")
            for name, channel in channels.items():
                sub = group.create_group(name)
                sub.create_dataset("time", data=np.asarray(channel["time"], dtype="<i8"))
                sub.create_dataset("value", data=np.asarray(channel["value"], dtype="<f8"))
                for attr_name, value in channel.get("attrs", {}).items():
                    if isinstance(value, (str, bytes)):
                        text_attr(sub, attr_name, value)
                    elif isinstance(value, list):
                        list_attr(sub, attr_name, value)
                    else:
                        sub.attrs.create(attr_name, value, dtype="<f8")
    return buffer.getvalue()


def read(data):
    """The `NavFile` of `data`."""
    import _korvalin_sdk

    return _korvalin_sdk.NavFile.from_bytes(data)


def channel_of(name="speed", time=(0,), value=(1.0,), **attrs):
    """The one channel of a file holding it."""
    (channel,) = read(kvd_bytes(channels={name: {"time": list(time), "value": list(value), "attrs": attrs}})).channels
    return channel


def meta_of(**attrs):
    """The metadata of a file whose root holds `attrs`."""
    return read(kvd_bytes(attrs=attrs)).meta


def style_of(path="power/boot", icon_name="", color=""):
    """The one style of a file holding it (warnings of unknown icons are the
    caller's to expect)."""
    (style,) = read(kvd_bytes(styles=[(path, icon_name, color)])).event_marker_styles
    return style
