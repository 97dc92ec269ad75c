# Sourced by scripts/test.sh and scripts/example.sh, from the top of the
# tree: installing the Debian packages the build needs, and finding the
# CPython interpreters (3.12 and later) to build and run the module with.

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

# What building the core and the extension module needs.
build_packages=(cmake ninja-build g++ pkg-config libhdf5-dev zlib1g-dev libdeflate-dev)

python_versions=(3.12 3.13)

# Prints the major.minor version of the interpreter given, or fails.
python_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# Fills the array `pythons` with one interpreter for each version of
# `python_versions` found, in that order: pyenv's newest patch release,
# else Debian's /usr/bin/python3.X (with its venv and C header packages).
# Fails, with a message, when none is found.
find_pythons() {
  local pyenv_root="" v found c candidates
  if command -v pyenv >/dev/null 2>&1; then
    pyenv_root="$(pyenv root 2>/dev/null || true)"
  fi
  [[ -n "$pyenv_root" ]] || pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"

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
      "$pyenv_root/versions and /usr/bin); install one, e.g. with pyenv" >&2
    return 1
  fi
}
