#!/usr/bin/env bash
# Installs what the build needs (when missing), configures, builds and runs
# every test. A second run reuses the build directory and is quick.
# Set KORVALIN_SANITIZE=1 to build and test under ASan and UBSan instead
# (in a build directory of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libhdf5-dev zlib1g-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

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
