#!/usr/bin/env bash
# Installs the package into a fresh venv and runs the example that records a
# journey, writes it as a .kvd file, opens it again and prints what it read.
# Installs the Debian packages the build needs when they are missing (as
# root, or with sudo) and uses the first CPython of at least 3.12 that
# scripts/test.sh would use. A second run reuses the CMake build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_packages "${build_packages[@]}"
# The HDF5 the test run links too (1.14; built once on Debian 12).
hdf5_root="$(bash scripts/hdf5.sh)"
find_pythons
python="${pythons[0]}"

venv=build/venv-example
rm -rf "$venv"
"$python" -m venv "$venv"
echo "installing korvalin-sdk into $venv (builds the extension module; takes a minute or two)"
"$venv/bin/python" -m pip install -qq . --config-settings=build-dir=build/example-cmake \
  --config-settings=cmake.define.KORVALIN_HDF5_ROOT="$hdf5_root"
echo
"$venv/bin/python" examples/record_journey.py
