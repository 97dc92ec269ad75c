#!/usr/bin/env bash
# Runs the decoder's mutation campaigns on demand (never part of the tests).
# Each campaign keeps its faulting images (and those whose child passed the
# memory budget) and a summary.md with its outcome tables under OUT/NAME,
# the run's output in OUT/NAME.txt and its time in OUT/times.txt.
#
#   scripts/fuzz_campaign.sh [OUT]            (OUT: ./fuzz-out)
#
# Campaigns (CAMPAIGNS, in this order by default):
#   release               one child per image, Release build on the HDF5 the
#                         install step links (scripts/hdf5.sh: 1.14, static);
#                         RELEASE_IMAGES images (50000), seed 1. A crash seen
#                         in our code is decoded again by the sanitizer build.
#   sanitize              one child per image under ASan, UBSan and
#                         LeakSanitizer, same HDF5; SANITIZE_IMAGES (10000),
#                         seed 2.
#   release-system        one child per image, Release build against the
#                         system's shared HDF5 (Debian 12: 1.10.8), in build
#                         directories of its own; SYSTEM_IMAGES (10000),
#                         seed 4. Crashes in our code are decoded again by a
#                         sanitizer build against the same library.
#   one-process           ONE_PROCESS_IMAGES images (10000) that end cleanly
#                         alone, decoded one after another in one process
#                         (Release, seed 3): no fault, flat memory.
#   one-process-sanitize  the same under the sanitizers.
#
# Workers: JOBS (4). STRATEGIES (empty: all) keeps every campaign to the
# mutation strategies named, comma-separated (kvd_mutate --strategies).
# The sizes above are those the campaigns' results are quoted for; smaller
# ones make a quick check, e.g.
#   RELEASE_IMAGES=500 SANITIZE_IMAGES=200 SYSTEM_IMAGES=500 \
#     CAMPAIGNS="release sanitize release-system" scripts/fuzz_campaign.sh /tmp/fuzz-smoke
# On 8 cores with 4 workers the default sizes take some 5 (release),
# 8 (sanitize), 1 (release-system), 1 (one-process) and 16 minutes
# (one-process-sanitize), plus the builds.
#
# The exit status is 0 when every campaign ended without a fault and no
# child passed the memory budget, else 1.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz-out}"
jobs="${JOBS:-4}"
campaigns="${CAMPAIGNS:-release sanitize release-system one-process one-process-sanitize}"
strategies=()
if [[ -n "${STRATEGIES:-}" ]]; then strategies=(--strategies "$STRATEGIES"); fi
mkdir -p "$out"

# The HDF5 the kit builds against (empty: the system's).
hdf5="$(bash "$root/scripts/hdf5.sh")"

# build DIR HDF5_PREFIX [CMAKE_ARGS...]: kvd_mutate in DIR, against the
# static HDF5 at HDF5_PREFIX (empty: the system's). The configure step's
# output (which warns about the system's 1.10) is kept in DIR/configure.log
# and shown when it fails.
build() {
  local dir="$1" prefix="$2"; shift 2
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja -DKORVALIN_TESTS=OFF -DKORVALIN_FUZZ=ON -DKORVALIN_WERROR=ON \
    -DKORVALIN_HDF5_ROOT="$prefix" "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    exit 2
  fi
  cmake --build "$dir" --target kvd_mutate -j "$jobs" >/dev/null
}

status=0
timed() {
  local name="$1"; shift
  local start end code=0
  start=$(date +%s)
  "$@" >"$out/$name.txt" 2>&1 || code=$?
  end=$(date +%s)
  echo "$name: exit $code, $((end - start)) s" | tee -a "$out/times.txt"
  if [[ $code -ne 0 ]]; then status=1; fi
}

for c in $campaigns; do
  case "$c" in
    release)
      build "$root/build-fuzz-sanitize" "$hdf5" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      build "$root/build-fuzz-release" "$hdf5" -DCMAKE_BUILD_TYPE=Release
      timed release "$root/build-fuzz-release/sdk/kvd_mutate" --images "${RELEASE_IMAGES:-50000}" \
        --jobs "$jobs" --seed 1 --out "$out/release" --confirm "$root/build-fuzz-sanitize/sdk/kvd_mutate" \
        "${strategies[@]}" ;;
    sanitize)
      build "$root/build-fuzz-sanitize" "$hdf5" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      ASAN_OPTIONS=detect_leaks=1 timed sanitize "$root/build-fuzz-sanitize/sdk/kvd_mutate" \
        --images "${SANITIZE_IMAGES:-10000}" --jobs "$jobs" --seed 2 --out "$out/sanitize" "${strategies[@]}" ;;
    release-system)
      build "$root/build-fuzz-sanitize-system" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      build "$root/build-fuzz-release-system" "" -DCMAKE_BUILD_TYPE=Release
      timed release-system "$root/build-fuzz-release-system/sdk/kvd_mutate" --images "${SYSTEM_IMAGES:-10000}" \
        --jobs "$jobs" --seed 4 --out "$out/release-system" \
        --confirm "$root/build-fuzz-sanitize-system/sdk/kvd_mutate" "${strategies[@]}" ;;
    one-process)
      build "$root/build-fuzz-release" "$hdf5" -DCMAKE_BUILD_TYPE=Release
      timed one-process "$root/build-fuzz-release/sdk/kvd_mutate" --one-process \
        --images "${ONE_PROCESS_IMAGES:-10000}" --jobs "$jobs" --seed 3 --out "$out/one-process" "${strategies[@]}" ;;
    one-process-sanitize)
      build "$root/build-fuzz-sanitize" "$hdf5" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON
      ASAN_OPTIONS=detect_leaks=1 timed one-process-sanitize "$root/build-fuzz-sanitize/sdk/kvd_mutate" \
        --one-process --images "${ONE_PROCESS_IMAGES:-10000}" --jobs "$jobs" --seed 3 \
        --out "$out/one-process-sanitize" "${strategies[@]}" ;;
    *) echo "unknown campaign $c" >&2; exit 2 ;;
  esac
done
exit "$status"
