"""Variable-length string lists through `NavFile.from_bytes`: a list where
one text belongs (a root attribute, a channel's unit or description) is
absent and never converted, whatever its length; a channel's `components`,
read whole, is charged to the decode's memory budget before the library
converts it, so that many elements naming one large heap object are refused
at a small peak instead of taking gigabytes."""

import io
import pathlib
import re
import struct

import pytest

import _korvalin_sdk as k

# Files are written in the format with h5py, independently of the kit.
h5py = pytest.importorskip("h5py")

import numpy as np  # noqa: E402 - h5py brings it

DATA = pathlib.Path(__file__).resolve().parents[2] / "sdk" / "tests" / "data"
MiB = 1 << 20

# What the reader counts per element beyond the strings' bytes (its C++
# side): a stored element takes 16 bytes and the library converts it through
# a buffer and a background buffer of that size, the allocator keeps at most
# 32 bytes of its own per block, and a text's copy is a 32-byte std::string.
STORED_ELEMENT = 16
ALLOCATION_OVERHEAD = 32
POINTER = 8
STD_STRING = 32
MEMORY_PER_FILE_BYTE = 4096


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}\s+(\d+) kB", status.read(), re.M).group(1)) * 1024


def peak_rise(run):
    """`run()`'s result and how far the process's peak resident set rose
    above what it held while it ran (None where the kernel does not let the
    peak be reset)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return run(), None
    before = _status_bytes("VmHWM:")
    result = run()
    return result, _status_bytes("VmHWM:") - before


def _outcome(data: bytes):
    try:
        return k.NavFile.from_bytes(data)
    except ValueError as error:
        return error


def decode_at_small_peak(data: bytes):
    result, rise = peak_rise(lambda: _outcome(data))
    if rise is not None:
        assert rise < 64 * MiB, f"the peak rose by {rise} bytes"
    return result


def _minimal_file(f) -> None:
    """The root attribute and the nav points group of a file without points."""
    f.attrs.create("korvalin_version", np.array(b"2", dtype=h5py.string_dtype("utf-8", 1)))
    g = f.create_group("nav_points")
    for name, dtype in (("time", "<i8"), ("lat", "<f8"), ("lon", "<f8"), ("heading", "<f8"), ("speed_mps", "<f8")):
        g.create_dataset(name, data=np.zeros(0, dtype=dtype))


def _file(build, latest=False) -> bytes:
    target = io.BytesIO()
    with h5py.File(target, "w", libver="latest" if latest else "earliest") as f:
        _minimal_file(f)
        build(f)
    return target.getvalue()


# --- Text rule ------------------------------------------------------------------------

VLEN = h5py.string_dtype("utf-8")


@pytest.mark.parametrize(
    "value, notes",
    [
        (np.array([], dtype=VLEN), None),
        (np.array(["first note"], dtype=VLEN), "first note"),
        (np.array(["first note", "second note"], dtype=VLEN), None),
        (np.array(["a", "b", "c"], dtype=VLEN), None),
        (np.array("a scalar", dtype=VLEN), "a scalar"),
        (np.array([b"ab", b"cd"], dtype=h5py.string_dtype("utf-8", 2)), None),
        (np.array([b"ab"], dtype=h5py.string_dtype("utf-8", 2)), "ab"),
    ],
    ids=["empty", "one", "two", "three", "scalar", "fixed_two", "fixed_one"],
)
def test_a_root_string_list_is_a_text_only_with_one_element(value, notes):
    data = _file(lambda f: f.attrs.create("meta_notes", value))
    assert k.NavFile.from_bytes(data).meta.notes == notes


# --- The string-list bomb ---------------------------------------------------------------


def test_the_reproducer_decodes_without_notes_at_a_small_peak():
    # 14,000 elements of meta_notes name one heap object of 220,000 bytes:
    # 2.9 GiB once converted.
    data = (DATA / "string-list-bomb.kvd").read_bytes()
    assert len(data) == 492431
    nf = decode_at_small_peak(data)
    assert isinstance(nf, k.NavFile), nf
    assert nf.meta.notes is None
    assert nf.meta.identity == "rider-42 \u200f\u05d0"
    assert (len(nf.points), len(nf.markers), len(nf.event_markers), len(nf.channels)) == (21, 14, 6, 5)


def shared_object_components(count: int, length: int, values: int) -> bytes:
    """A channel whose `components` are `count` strings that all name one
    heap object of `length` bytes: one label of that length and empty ones,
    whose stored elements are then made copies of the first one's. A list
    larger than an object header message needs the newer headers, which keep
    it outside any checksum."""

    def build(f):
        sub = f.create_group("channels/accel")
        sub.create_dataset("time", data=np.array([1_700_000_000_000_000], dtype="<i8"))
        sub.create_dataset("value", data=np.full(values, 0.5, dtype="<f8"))
        labels = np.array(["x" * length] + [""] * (count - 1), dtype=VLEN)
        sub.attrs.create("components", labels)

    data = bytearray(_file(build, latest=count * STORED_ELEMENT > 60000))
    collection = next(m.start() for m in re.finditer(b"GCOL", data)
                      if struct.unpack_from("<Q", data, m.start() + 8)[0] >= length)
    prefix = struct.pack("<IQ", length, collection)
    first = data.find(prefix)
    assert first >= 0 and data.find(prefix, first + 1) < 0
    element = bytes(data[first:first + STORED_ELEMENT])
    for i in range(1, count):
        at = first + STORED_ELEMENT * i
        assert data[at:at + 4] == b"\0\0\0\0", "an empty label's element"
        data[at:at + STORED_ELEMENT] = element
    return bytes(data)


def budget_message(count: int, length: int, file_len: int) -> str:
    strings = count * length
    needs = (count * 2 * STORED_ELEMENT                             # the library's conversion buffers
             + length + 4096 + ALLOCATION_OVERHEAD                  # the buffer it reads each string through
             + strings + count * (1 + ALLOCATION_OVERHEAD)          # a block per string
             + count * POINTER                                      # the pointers it fills in
             + count * (STD_STRING + 1 + ALLOCATION_OVERHEAD) + strings)  # a copy of each text
    return (f'HDF5 error: attribute "components" of group "channels/accel" needs {needs} bytes of memory, past '
            f"what is left of the {file_len * MEMORY_PER_FILE_BYTE} bytes a {file_len}-byte file may take")


@pytest.mark.parametrize(
    "count, length, refused",
    [(14000, 220000, True), (8000, 220000, True), (1, 220000, False), (20, 220000, False), (3000, 1000, False)],
    ids=["bomb", "smaller_bomb", "one_label", "twenty_long_labels", "many_short_labels"],
)
def test_components_naming_one_heap_object_decode_within_the_budget_and_are_refused_past_it(count, length, refused):
    data = shared_object_components(count, length, 1 if refused else count)
    result = decode_at_small_peak(data)
    if refused:
        assert isinstance(result, ValueError)
        assert str(result) == budget_message(count, length, len(data))
        return
    assert isinstance(result, k.NavFile), result
    (channel,) = result.channels
    assert channel.components == ["x" * length] * count
