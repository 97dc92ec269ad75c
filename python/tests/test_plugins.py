"""No input makes the module load a shared library.

A stand-in plugin (sdk/tests/plugins/mark_plugin.c, compiled here) leaves a
mark in a file whenever it is loaded. It lies alone in a directory named by
HDF5_PLUGIN_PATH, where an HDF5 library looks for filters and, after a file
fails to open, for file connectors. A fresh interpreter decodes damaged and
foreign bytes, from bytes and from files: the mark never appears. Loading
the stand-in by hand at the end shows that the mark would have appeared."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLUGIN_SOURCE = ROOT / "sdk" / "tests" / "plugins" / "mark_plugin.c"

CHILD = textwrap.dedent("""
    import ctypes, datetime, os, sys
    import _korvalin_sdk as k

    plugin, mark, tmp = sys.argv[1:4]
    t0 = datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)
    builder = k.NavFileBuilder()
    for i in range(2000):
        builder.add(k.NavFix(51.5 + i * 1e-5, -0.1, gps_time=t0 + datetime.timedelta(seconds=i)))
    valid = builder.finish().to_bytes()
    assert len(valid) > 3000, len(valid)

    damaged = {
        "not an hdf5 file": b"not an hdf5 file",
        "the first 3000 bytes of a valid file": valid[:3000],
        "half of a valid file": valid[: len(valid) // 2],
        "a valid file short of its last byte": valid[:-1],
        "a damaged superblock version": valid[:8] + b"\\x7f" + valid[9:],
        "a damaged signature": valid[:1] + b"X" + valid[2:],
    }
    for what, data in damaged.items():
        path = os.path.join(tmp, "damaged.kvd")
        with open(path, "wb") as f:
            f.write(data)
        for how, read in (("from_bytes", lambda: k.NavFile.from_bytes(data)),
                          ("open", lambda: k.NavFile.open(path))):
            try:
                read()
            except ValueError as e:
                assert str(e).startswith("HDF5 error: "), (what, how, str(e))
            else:
                raise AssertionError(f"{what} decoded through {how}")
            assert not os.path.exists(mark), f"{what} through {how} loaded a plugin"
    assert len(k.NavFile.from_bytes(valid).points) == 2000
    assert not os.path.exists(mark), "a valid file loaded a plugin"

    ctypes.CDLL(plugin)
    assert os.path.exists(mark), "the stand-in left no mark when loaded by hand"
    print("no plugin loaded")
""")


@pytest.fixture(scope="module")
def plugin(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in plugin with")
    directory = tmp_path_factory.mktemp("plugins")
    target = directory / "libkorvalin_mark.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(target), str(PLUGIN_SOURCE)], check=True)
    return target


def test_no_damaged_or_foreign_input_loads_a_plugin(plugin, tmp_path):
    mark = tmp_path / "mark"
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(plugin.parent), KORVALIN_PLUGIN_MARK=str(mark))
    child = subprocess.run([sys.executable, "-c", CHILD, str(plugin), str(mark), str(tmp_path)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "no plugin loaded\n")
