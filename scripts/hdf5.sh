#!/usr/bin/env bash
# The HDF5 library the kit builds against: 1.14 or newer wherever it can be
# had, since 1.10 (Debian 12's) crashes or hangs on damaged files where 1.14
# refuses most of them cleanly.
#
#   prefix="$(bash scripts/hdf5.sh)"
#   cmake ... -DKORVALIN_HDF5_ROOT="$prefix"
#
# stdout holds one thing: the install prefix of a static HDF5 build to link
# (include/hdf5.h, lib/libhdf5.a), or nothing at all when the system's
# libhdf5-dev is to be used. Progress and errors go to stderr.
#
# - When the system's libhdf5-dev is 1.14 or newer (Debian 13), it is
#   installed when missing and nothing is printed.
# - Otherwise (Debian 12) Debian's hdf5 source package of trixie is fetched
#   through an apt configuration of its own (the system's apt sources and
#   lists stay untouched), and its C library alone is built once: static,
#   position independent, with zlib. The build is kept in
#   ${KORVALIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalin}/hdf5-<version>-<recipe>
#   and reused by every later run, which then takes no network and no time.
#   Delete that directory to build again.
#
# Environment:
#   KORVALIN_HDF5=system    print nothing: build against the system's HDF5,
#                           whatever its version
#   KORVALIN_CACHE_DIR      where builds are kept (default above)
#   KORVALIN_DEBIAN_MIRROR  the Debian archive to fetch the source from
#                           (default: the one this machine's apt is
#                           configured with, found as scripts/debian_archive.sh
#                           says; with none, a build stops and says how to
#                           configure one)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=common.sh
source "$here/common.sh"
# shellcheck source=debian_archive.sh
source "$here/debian_archive.sh"

log() { echo "hdf5: $*" >&2; }

if [[ "${KORVALIN_HDF5:-}" == system ]]; then
  log "KORVALIN_HDF5=system: the system's HDF5"
  exit 0
fi

# The version of libhdf5-dev installed, else the one apt would install.
system_hdf5_version() {
  local v
  v="$(dpkg-query -W -f='${Version}' libhdf5-dev 2>/dev/null || true)"
  [[ -n "$v" ]] || v="$(apt-cache policy libhdf5-dev 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }')"
  echo "$v"
}

system_version="$(system_hdf5_version)"
if [[ -z "$system_version" ]]; then
  # A machine whose apt has never fetched its lists knows no candidate.
  if [[ $(id -u) -eq 0 ]]; then apt-get update -qq >&2; else sudo apt-get update -qq >&2; fi
  system_version="$(system_hdf5_version)"
fi
if [[ -n "$system_version" ]] && dpkg --compare-versions "$system_version" ge 1.14~; then
  ensure_packages libhdf5-dev >&2
  log "the system's libhdf5-dev $system_version"
  exit 0
fi

# What the build is made of; a cached build made otherwise is not reused.
# Only the C library: no high-level library, C++, Fortran, Java, tools,
# tests or examples. The hardening flags are the ones Debian builds its
# own packages with.
cflags="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO
  -DHDF5_ENABLE_PLUGIN_SUPPORT=OFF
  -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_CPP_LIB=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF
  -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_DOC=OFF
  -DBUILD_TESTING=OFF
)
recipe="options: ${options[*]}; C flags: $cflags"

cache="${KORVALIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalin}"
stamp_name=korvalin-build.txt

# The newest complete build of this recipe in the cache, if any.
cached_build() {
  local stamp
  shopt -s nullglob
  for stamp in "$cache"/hdf5-*/"$stamp_name"; do
    if grep -qxF -- "$recipe" "$stamp"; then dirname "$stamp"; fi
  done | sort -V | tail -n1
  shopt -u nullglob
}

prefix="$(cached_build)"
if [[ -n "$prefix" ]]; then
  log "cached build: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# Another run (a second checkout's tests) may be building it right now.
exec 9>"$cache/hdf5.lock"
flock 9
prefix="$(cached_build)"
if [[ -n "$prefix" ]]; then
  log "cached build: $prefix"
  echo "$prefix"
  exit 0
fi

# Only a build needs the archive: a cached one is reused without it.
mirror="$(debian_archive)" || exit 1

started=$SECONDS
ensure_packages dpkg-dev build-essential zlib1g-dev debian-archive-keyring cmake ninja-build >&2

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
build_log="$work/build.log"
fail() {
  log "$*"
  [[ -s "$build_log" ]] && tail -n 40 "$build_log" >&2
  exit 1
}

# apt with a source list, package lists and caches of its own.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
  >"$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::sourcelist=$work/apt/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
)
# Root's apt downloads as the user _apt, which cannot write here.
[[ $(id -u) -ne 0 ]] || apt_options+=(-o APT::Sandbox::User=root)

log "fetching the hdf5 source package of Debian trixie from $mirror"
apt-get "${apt_options[@]}" update >>"$build_log" 2>&1 ||
  fail "apt-get update of trixie's sources failed (an older debian-archive-keyring lacks trixie's keys)"
version="$(apt-cache "${apt_options[@]}" showsrc hdf5 2>>"$build_log" | awk '$1 == "Version:" { print $2; exit }')"
[[ -n "$version" ]] || fail "no hdf5 source package in trixie at $mirror"
dpkg --compare-versions "$version" ge 1.14~ || fail "trixie's hdf5 is $version, older than 1.14"
(cd "$work" && apt-get "${apt_options[@]}" source "hdf5=$version") >>"$build_log" 2>&1 ||
  fail "apt-get source hdf5=$version failed"
shopt -s nullglob
sources=("$work"/hdf5-*/CMakeLists.txt)
shopt -u nullglob
((${#sources[@]} == 1)) || fail "the unpacked source of hdf5 $version was not found in $work"
source_dir="$(dirname "${sources[0]}")"

cmake_bin=cmake
[[ -x /usr/bin/cmake ]] && cmake_bin=/usr/bin/cmake
jobs="$(nproc)"
((jobs <= 8)) || jobs=8
# Named after the recipe too, so that a new recipe never removes a build
# that another checkout may be linking.
prefix="$cache/hdf5-$version-$(printf '%s' "$recipe" | sha256sum | cut -c1-8)"
rm -rf "$prefix"
log "building HDF5 $version (C library, static) into $prefix"
# The source's temporary directory is named after the package in what the
# library records of its files (debug information, error stack entries).
"$cmake_bin" -S "$source_dir" -B "$work/build" -G Ninja "${options[@]}" \
  "-DCMAKE_C_FLAGS=$cflags -ffile-prefix-map=$source_dir=hdf5-$version" -DCMAKE_INSTALL_PREFIX="$prefix" \
  >>"$build_log" 2>&1 || fail "configuring HDF5 failed"
"$cmake_bin" --build "$work/build" --parallel "$jobs" >>"$build_log" 2>&1 || fail "building HDF5 failed"
"$cmake_bin" --install "$work/build" >>"$build_log" 2>&1 || fail "installing HDF5 failed"
[[ -f "$prefix/lib/libhdf5.a" && -f "$prefix/include/hdf5.h" ]] ||
  fail "the install in $prefix lacks lib/libhdf5.a or include/hdf5.h"

# Written last: a build without it is incomplete and not reused.
{
  echo "hdf5 $version, Debian trixie's source package from $mirror"
  echo "$recipe"
} >"$prefix/$stamp_name"
log "built HDF5 $version in $((SECONDS - started)) s: $prefix"
echo "$prefix"
