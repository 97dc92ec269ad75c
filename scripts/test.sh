#!/usr/bin/env bash
# Installs what the build needs (when missing), configures, builds and runs
# every test: the C++ suite, then the Python wheel on every CPython of at
# least 3.12 found here. A second run reuses the build directories and is
# quick.
# Set KORVALIN_SANITIZE=1 to build and test the C++ suite under ASan and UBSan
# instead (in a build directory of its own); that run leaves Python out.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs the Debian packages given that are not installed yet.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

ensure_packages cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libhdf5-dev zlib1g-dev

# Debian's own cmake is new enough; prefer it over any other on PATH so that
# the build does not depend on what a Python environment happens to provide.
cmake_bin=cmake
[[ -x /usr/bin/cmake ]] && cmake_bin=/usr/bin/cmake

build_dir=build
sanitize=OFF
if [[ "${KORVALIN_SANITIZE:-0}" == 1 ]]; then
  build_dir=build-sanitize
  sanitize=ON
fi

"$cmake_bin" -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVALIN_TESTS=ON -DKORVALIN_WERROR=ON -DKORVALIN_SANITIZE="$sanitize" >/dev/null
"$cmake_bin" --build "$build_dir" --parallel
ctest_bin="$(dirname "$(command -v "$cmake_bin")")/ctest"
[[ -x "$ctest_bin" ]] || ctest_bin=ctest
"$ctest_bin" --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"

if [[ "$sanitize" == ON ]]; then
  echo "python: left out under KORVALIN_SANITIZE=1"
  exit 0
fi

# ---- Python -------------------------------------------------------------
# One abi3 wheel, built once, installed into a fresh venv of each CPython
# found (pyenv's first, else Debian's), and tested there.

python_versions=(3.12 3.13)

pyenv_root=""
if command -v pyenv >/dev/null 2>&1; then
  pyenv_root="$(pyenv root 2>/dev/null || true)"
fi
[[ -n "$pyenv_root" ]] || pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"

# Prints the major.minor version of the interpreter given, or fails.
python_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

pythons=()
for v in "${python_versions[@]}"; do
  found=""
  shopt -s nullglob
  candidates=("$pyenv_root"/versions/"$v".*/bin/python3)
  shopt -u nullglob
  if ((${#candidates[@]})); then
    # The newest patch release that runs.
    while read -r c; do
      if [[ "$(python_version_of "$c" || true)" == "$v" ]]; then found="$c"; fi
    done < <(printf '%s\n' "${candidates[@]}" | sort -V)
  fi
  if [[ -z "$found" && -x "/usr/bin/python$v" ]]; then
    # Debian splits venv support and the C headers off the interpreter.
    ensure_packages "python$v-venv" "python$v-dev"
    if [[ "$(python_version_of "/usr/bin/python$v" || true)" == "$v" ]]; then found="/usr/bin/python$v"; fi
  fi
  if [[ -n "$found" ]]; then
    echo "python $v: $found"
    pythons+=("$found")
  else
    echo "python $v: not found"
  fi
done
if ((${#pythons[@]} == 0)); then
  echo "error: no CPython of at least 3.12 found (looked for ${python_versions[*]} in" \
    "$pyenv_root/versions and /usr/bin); install one, e.g. with pyenv, to build and test the wheel" >&2
  exit 1
fi

# The wheel build brings its own build tools into an isolated environment,
# CMake from PyPI among them when the system's is too old for the stable ABI.
# Its CMake build directory is kept, so that a second run recompiles little.
wheel_dir=build/wheel
rm -rf "$wheel_dir"
mkdir -p "$wheel_dir"
echo "building the wheel with ${pythons[0]}"
"${pythons[0]}" -m pip wheel . --no-deps -qq -w "$wheel_dir" \
  --config-settings=build-dir=build/wheel-cmake \
  --config-settings=cmake.define.KORVALIN_WERROR=ON
shopt -s nullglob
wheels=("$wheel_dir"/korvalin_sdk-*.whl)
shopt -u nullglob
if ((${#wheels[@]} != 1)); then
  echo "error: expected one wheel in $wheel_dir, found ${#wheels[@]}" >&2
  exit 1
fi
wheel="${wheels[0]}"
echo "wheel: $wheel"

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
