#!/usr/bin/env bash
# Runs the decoder's mutation campaigns on demand (never part of the tests):
# a plain Release build with one child per image, a build under ASan, UBSan
# and LeakSanitizer with one child per image, and the run of many images in
# one process. Each campaign keeps its faulting images and a summary.md
# with its outcome table under OUT.
#
#   scripts/fuzz_campaign.sh [OUT]
#
# Sizes and workers come from the environment: RELEASE_IMAGES (100000),
# SANITIZE_IMAGES (25000), ONE_PROCESS_IMAGES (10000), JOBS (4),
# CAMPAIGNS (release sanitize one-process one-process-sanitize).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz-out}"
jobs="${JOBS:-4}"
campaigns="${CAMPAIGNS:-release sanitize one-process one-process-sanitize}"
mkdir -p "$out"

# The HDF5 the kit builds against (empty: the system's).
hdf5="$(bash "$root/scripts/hdf5.sh")"

build() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DKORVALIN_TESTS=OFF -DKORVALIN_FUZZ=ON -DKORVALIN_WERROR=ON \
    -DKORVALIN_HDF5_ROOT="$hdf5" "$@" >/dev/null
  cmake --build "$dir" --target kvd_mutate -j "$jobs" >/dev/null
}

timed() {
  local name="$1"; shift
  local start end status=0
  start=$(date +%s)
  "$@" >"$out/$name.txt" 2>&1 || status=$?
  end=$(date +%s)
  echo "$name: exit $status, $((end - start)) s" | tee -a "$out/times.txt"
}

for c in $campaigns; do
  case "$c" in
    release)
      # A crash the plain build sees in our code is decoded again under the
      # sanitizers, which see where a damaged heap was damaged.
      build "$root/build-fuzz-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      build "$root/build-fuzz-release" -DCMAKE_BUILD_TYPE=Release
      timed release "$root/build-fuzz-release/sdk/kvd_mutate" --images "${RELEASE_IMAGES:-100000}" \
        --jobs "$jobs" --seed 1 --out "$out/release" --confirm "$root/build-fuzz-sanitize/sdk/kvd_mutate" ;;
    sanitize)
      build "$root/build-fuzz-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      ASAN_OPTIONS=detect_leaks=1 timed sanitize "$root/build-fuzz-sanitize/sdk/kvd_mutate" \
        --images "${SANITIZE_IMAGES:-25000}" --jobs "$jobs" --seed 2 --out "$out/sanitize" ;;
    one-process)
      build "$root/build-fuzz-release" -DCMAKE_BUILD_TYPE=Release
      timed one-process "$root/build-fuzz-release/sdk/kvd_mutate" --one-process \
        --images "${ONE_PROCESS_IMAGES:-10000}" --jobs "$jobs" --seed 3 --out "$out/one-process" ;;
    one-process-sanitize)
      build "$root/build-fuzz-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      ASAN_OPTIONS=detect_leaks=1 timed one-process-sanitize "$root/build-fuzz-sanitize/sdk/kvd_mutate" \
        --one-process --images "${ONE_PROCESS_IMAGES:-10000}" --jobs "$jobs" --seed 3 \
        --out "$out/one-process-sanitize" ;;
    *) echo "unknown campaign $c" >&2; exit 2 ;;
  esac
done
