#!/usr/bin/env bash
# Installs what the build needs (when missing), configures, builds and runs
# every test: the C++ suite, then the Python wheel on every CPython of at
# least 3.12 found here. Between the two it compiles, without running them,
# the benchmarks and the mutation loop, so that neither breaks unseen. The
# C++ builds are the presets of CMakePresets.json. A second run reuses the
# build directories and is quick.
# Set KORVALIN_SANITIZE=1 to build and test the C++ suite under ASan and UBSan
# instead (the `sanitize` preset, a build directory of its own); that run
# leaves the benchmarks, the mutation loop and Python out.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/common.sh

ensure_packages "${build_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev

# HDF5 1.14 or newer: the system's where it is (prints nothing), else a
# static build cached outside the tree (made once, on the first run).
hdf5_root="$(bash scripts/hdf5.sh)"
echo "HDF5: ${hdf5_root:-the system library}"
# The presets take the prefix from here (empty: the system's HDF5).
export KORVALIN_HDF5_ROOT="$hdf5_root"

# Debian's own cmake is new enough; prefer it over any other on PATH so that
# the build does not depend on what a Python environment happens to provide.
cmake_bin=cmake
[[ -x /usr/bin/cmake ]] && cmake_bin=/usr/bin/cmake

ctest_bin="$(dirname "$(command -v "$cmake_bin")")/ctest"
[[ -x "$ctest_bin" ]] || ctest_bin=ctest
jobs="$(nproc)"

preset=dev
if [[ "${KORVALIN_SANITIZE:-0}" == 1 ]]; then
  preset=sanitize
fi

"$cmake_bin" --preset "$preset" >/dev/null
"$cmake_bin" --build --preset "$preset" --parallel "$jobs"
"$ctest_bin" --preset "$preset" --parallel "$jobs"

if [[ "$preset" == sanitize ]]; then
  echo "benchmarks, mutation loop, python: left out under KORVALIN_SANITIZE=1"
  exit 0
fi

# ---- Benchmarks and the mutation loop: compiled, not run -------------------

for preset in bench fuzz; do
  echo "building the $preset preset"
  "$cmake_bin" --preset "$preset" >/dev/null
  "$cmake_bin" --build --preset "$preset" --parallel "$jobs"
done

# ---- Python -------------------------------------------------------------
# One abi3 wheel, built once, installed into a fresh venv of each CPython
# found (pyenv's first, else Debian's), and tested there.

find_pythons

# The wheel build brings its own build tools into an isolated environment,
# CMake from PyPI among them when the system's is too old for the stable ABI.
# Its CMake build directory is kept, so that a second run recompiles little.
wheel_dir=build/wheel
rm -rf "$wheel_dir"
mkdir -p "$wheel_dir"
echo "building the wheel with ${pythons[0]}"
"${pythons[0]}" -m pip wheel . --no-deps -qq -w "$wheel_dir" \
  --config-settings=build-dir=build/wheel-cmake \
  --config-settings=cmake.define.KORVALIN_WERROR=ON \
  --config-settings=cmake.define.KORVALIN_HDF5_ROOT="$hdf5_root"
shopt -s nullglob
wheels=("$wheel_dir"/korvalin_sdk-*.whl)
shopt -u nullglob
if ((${#wheels[@]} != 1)); then
  echo "error: expected one wheel in $wheel_dir, found ${#wheels[@]}" >&2
  exit 1
fi
wheel="${wheels[0]}"
echo "wheel: $wheel"

# The extension module exports its initialiser and nothing else: its HDF5
# and the rest of the code linked into it must not bind to, nor be bound
# by, another module's copy in the same process (h5py's HDF5).
module_dir="$(mktemp -d)"
"${pythons[0]}" -m zipfile -e "$wheel" "$module_dir"
shopt -s nullglob
modules=("$module_dir"/_korvalin_sdk*.so)
shopt -u nullglob
if ((${#modules[@]} != 1)); then
  echo "error: expected one extension module in $wheel, found ${#modules[@]}" >&2
  exit 1
fi
exports="$(nm -D --defined-only "${modules[0]}" | awk '{ print $NF }')"
# libdeflate is linked in from its static archive: a machine the wheel is
# installed on need not have it.
needed="$(readelf -d "${modules[0]}" | awk '/\(NEEDED\)/ { print $NF }')"
rm -rf "$module_dir"
if grep -q libdeflate <<<"$needed"; then
  echo "error: the extension module needs the shared libdeflate at run time:" >&2
  echo "$needed" >&2
  exit 1
fi
if [[ "$exports" != PyInit__korvalin_sdk ]]; then
  echo "error: the extension module exports more than its initialiser:" >&2
  echo "$exports" >&2
  exit 1
fi
echo "exports: $exports"

failed=()
audited=0
for py in "${pythons[@]}"; do
  v="$(python_version_of "$py")"
  venv="build/venv-$v"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -qq "$wheel" pytest
  # h5py reads written files back independently of the SDK; where it cannot
  # be installed, the tests that need it skip.
  "$venv/bin/python" -m pip install -qq h5py ||
    echo "warning: h5py did not install for Python $v; the tests that need it skip"
  if ((audited == 0)); then
    "$venv/bin/python" -m pip install -qq abi3audit
    # Only the stable ABI of 3.12 may be used, and the tag must say so.
    "$venv/bin/abi3audit" --strict --report "$wheel"
    audited=1
  fi
  echo "pytest on Python $v"
  "$venv/bin/python" -m pytest -q python/tests || failed+=("$v")
done
if ((${#failed[@]})); then
  echo "error: the Python tests failed on ${failed[*]}" >&2
  exit 1
fi
