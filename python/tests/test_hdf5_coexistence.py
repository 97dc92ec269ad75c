"""The extension module beside h5py in one process.

Each brings an HDF5 library of its own: h5py its shared one, the module one
linked into it, every symbol of which but the module's initialiser is kept
local. Files pass between the two both ways, in either import order, while
the other library has files open and after it has failed; and, where the
module's HDF5 is linked in statically, even when both are loaded with
RTLD_GLOBAL, where any HDF5 symbol the module exported would capture h5py's
calls."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _korvalin_sdk as k

# h5py writes and reads the files independently of the kit.
pytest.importorskip("h5py")

TESTS = pathlib.Path(__file__).resolve().parent

# Run in a fresh interpreter, so that the import order is the one given.
CHILD = textwrap.dedent("""
    import io, os, sys
    if sys.argv[2] == "global":
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
    if sys.argv[1] == "h5py-first":
        import h5py
        import _korvalin_sdk as k
    else:
        import _korvalin_sdk as k
        import h5py
    import numpy as np
    from kvd_h5 import Point, read_layout, write_kvd

    T0 = 1_700_000_000_000_000
    tmp = sys.argv[3]

    # h5py writes, the kit reads: bytes and a file.
    written = write_kvd(points=[Point(1.0 + i, 2.0, gps=T0 + i) for i in range(3)])
    nf = k.NavFile.from_bytes(written)
    assert nf.points.latitudes() == [1.0, 2.0, 3.0], nf.points.latitudes()
    write_kvd(points=[Point(5.0, 6.0, gps=T0)], path=os.path.join(tmp, "h5py.kvd"))
    assert k.NavFile.open(os.path.join(tmp, "h5py.kvd")).points.latitudes() == [5.0]

    # The kit writes, h5py reads: bytes and a file.
    layout = read_layout(nf.to_bytes())
    assert layout["/nav_points"][1]["lat"].values.tolist() == [1.0, 2.0, 3.0]
    nf.write_to_file(os.path.join(tmp, "kit.kvd"))
    with h5py.File(os.path.join(tmp, "kit.kvd"), "r") as f:
        assert f["nav_points/lon"][()].tolist() == [2.0, 2.0, 2.0]

        # With h5py's file open, the kit refuses damaged bytes and reads on;
        # h5py's file stays readable.
        try:
            k.NavFile.from_bytes(written[:-100])
        except ValueError as e:
            assert str(e).startswith("HDF5 error: "), str(e)
        else:
            raise AssertionError("damaged bytes decoded")
        assert k.NavFile.from_bytes(written).points.latitudes() == [1.0, 2.0, 3.0]
        assert f["nav_points/lat"][()].tolist() == [1.0, 2.0, 3.0]

    # h5py's own failure leaves the kit alone.
    try:
        h5py.File(io.BytesIO(b"not an hdf5 file" * 64), "r")
    except OSError:
        pass
    else:
        raise AssertionError("h5py opened a non-HDF5 file")
    assert k.NavFile.open(os.path.join(tmp, "kit.kvd")).to_bytes() == nf.to_bytes()
    print("both libraries read and wrote")
""")


def run_child(order, flags, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", CHILD, order, flags, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)


def module_maps_a_shared_hdf5():
    """Whether importing the module alone maps a shared HDF5 library."""
    probe = "import _korvalin_sdk; print(open('/proc/self/maps').read())"
    maps = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    return any("libhdf5" in os.path.basename(line.split()[-1]) for line in maps.splitlines() if "/" in line)


@pytest.mark.parametrize("order", ["h5py-first", "kit-first"])
def test_both_read_and_write_in_one_process(order, tmp_path):
    child = run_child(order, "local", tmp_path)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "both libraries read and wrote\n")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
@pytest.mark.parametrize("order", ["h5py-first", "kit-first"])
def test_both_read_and_write_when_loaded_globally(order, tmp_path):
    if module_maps_a_shared_hdf5():
        pytest.skip("the module links a shared HDF5 (the system's), whose symbols RTLD_GLOBAL makes global")
    child = run_child(order, "global", tmp_path)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "both libraries read and wrote\n")

