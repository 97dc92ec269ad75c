"""Damaged files that the HDF5 library refuses only after it has kept memory
of its own, or that made a build against HDF5 1.10 crash while opening the
file, through `NavFile.from_bytes`: each is refused with the decoder's own
reason before the library opens what is damaged, and a process that decodes
them again and again stays flat."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import _korvalin_sdk as k

DATA = pathlib.Path(__file__).resolve().parents[2] / "sdk" / "tests" / "data"

# The files, as the C++ tests keep them, with the reason each is refused for.
FILES = {
    "chunk-dimension-open-leak.kvd":
        'HDF5 error: dataset "nav_points/lon" has a layout message that sets chunks of 8590000128 bytes, past the '
        "4294967295 bytes the library keeps a chunk's size in",
    "message-count-open-leak.kvd":
        'HDF5 error: the object header of dataset "tracked_sats/snr" counts 3 messages but holds 8 in its first chunk',
    "hdf5-library-crashes/continuation-address-crash.kvd":
        "HDF5 error: the object header of the root group has a continuation chunk past the end of the 25952-byte file",
}

# Decodes the file 500 times, then 5000 more, and prints what the 5000 left
# resident, the allocator's free memory given back before each count.
CHILD = textwrap.dedent("""
    import ctypes, sys
    import _korvalin_sdk as k

    libc = ctypes.CDLL("libc.so.6")
    data = open(sys.argv[1], "rb").read()

    def resident():
        libc.malloc_trim(0)
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    def decode(times):
        for _ in range(times):
            try:
                k.NavFile.from_bytes(data)
            except ValueError:
                pass
            else:
                raise SystemExit("the damaged file decoded")

    decode(500)
    before = resident()
    decode(5000)
    print(resident() - before)
""")


@pytest.mark.parametrize("name", sorted(FILES))
def test_refused_with_its_reason(name):
    data = (DATA / name).read_bytes()
    with pytest.raises(ValueError) as caught:
        k.NavFile.from_bytes(data)
    assert str(caught.value) == FILES[name]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm and calls malloc_trim")
@pytest.mark.parametrize("name", sorted(FILES))
def test_a_process_decoding_it_again_and_again_stays_flat(name):
    # A fresh interpreter: nothing else this run did is in its figures, and
    # a crash ends the child, not the run.
    child = subprocess.run([sys.executable, "-c", CHILD, str(DATA / name)], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr
    growth = int(child.stdout)
    # The library kept 8 KB and more a decode of some of these: tens of
    # megabytes over 5000.
    assert growth < 2 << 20, f"{growth} bytes more resident after 5000 decodes"
