# Sourced by scripts/hdf5.sh: which Debian archive to fetch a source package
# from. The project names no archive of its own; it takes the one this
# machine's apt is configured with.
#
# `debian_archive` prints that archive's URI (without a trailing slash) and
# returns 0; when there is none it says on stderr how to configure one and
# returns 1.
#
# - KORVALIN_DEBIAN_MIRROR, when set and not empty, is the answer as it is.
# - Otherwise apt's own source files are read, in the order apt reads them:
#   Dir::Etc::sourcelist (/etc/apt/sources.list), then the files of
#   Dir::Etc::sourceparts (/etc/apt/sources.list.d) named *.list or
#   *.sources, by name. Both locations come from apt-config, so they follow
#   APT_CONFIG and apt.conf.d as apt itself does. A file named *.sources is
#   in the deb822 form (stanzas of Types, URIs, Suites, Components fields;
#   stanzas with Enabled: no are skipped), any other in the one-line form
#   (deb [options] uri suite component...; # starts a comment).
#
# Which entry is Debian's archive: one of type deb or deb-src whose
# components include main and whose suites include a suite of Debian's main
# archive, that is a release's codename or a class name (stable, testing,
# unstable, ...), bare or followed by -updates, -backports,
# -backports-sloppy or -proposed-updates. The security archive serves only
# <codename>-security and so never qualifies; neither do third-party
# archives with suites of their own (cloud-sdk-bookworm, nodistro) or
# without a main component. Among the qualifying URIs (cdrom: ones left
# out), the first whose path ends in /debian, where Debian's archive and its
# mirrors are served, is taken, else the first. What is taken is checked
# afterwards anyway: its release files must be signed with the keys of
# debian-archive-keyring.

_debian_archive_find() {
  awk '
    function is_release(s) {
      if (s ~ /-backports-sloppy$/) sub(/-backports-sloppy$/, "", s)
      else if (s ~ /-proposed-updates$/) sub(/-proposed-updates$/, "", s)
      else if (s ~ /-updates$/) sub(/-updates$/, "", s)
      else if (s ~ /-backports$/) sub(/-backports$/, "", s)
      return s in releases
    }
    function has(list, word,   a, n, i) {
      n = split(list, a)
      for (i = 1; i <= n; i++) if (a[i] == word) return 1
      return 0
    }
    function consider(types, uris, suites, components,   a, n, i, ok, u) {
      if (!has(types, "deb") && !has(types, "deb-src")) return
      if (!has(components, "main")) return
      ok = 0
      n = split(suites, a)
      for (i = 1; i <= n; i++) if (is_release(a[i])) ok = 1
      if (!ok) return
      n = split(uris, a)
      for (i = 1; i <= n; i++) {
        u = a[i]
        sub(/\/+$/, "", u)
        if (u == "" || u ~ /^cdrom:/) continue
        if (first == "") first = u
        if (preferred == "" && u ~ /\/debian$/) preferred = u
      }
    }
    # The deb822 stanza read so far, if any.
    function flush(   e, k) {
      e = tolower(field["enabled"])
      gsub(/[ \t]/, "", e)
      if (!(e in disabled))
        consider(field["types"], field["uris"], field["suites"], field["components"])
      for (k in field) delete field[k]
      current = ""
    }
    BEGIN {
      split("hamm slink potato woody sarge etch lenny squeeze wheezy jessie stretch " \
            "buster bullseye bookworm trixie forky duke " \
            "oldoldstable oldstable stable testing unstable sid experimental", a)
      for (i in a) releases[a[i]] = 1
      # What apt reads as false.
      split("no false off without disable 0", a)
      for (i in a) disabled[a[i]] = 1
    }
    FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 {
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      # A continuation line (an inline Signed-By key, a folded list).
      if ($0 ~ /^[ \t]/) { if (current != "") field[current] = field[current] " " $0; next }
      i = index($0, ":")
      if (i == 0) { current = ""; next }
      current = tolower(substr($0, 1, i - 1))
      field[current] = substr($0, i + 1)
      next
    }
    {
      line = $0
      sub(/#.*/, "", line)
      n = split(line, t)
      if (t[1] != "deb" && t[1] != "deb-src") next
      i = 2
      if (substr(t[i], 1, 1) == "[") {
        while (i <= n && index(t[i], "]") == 0) i++
        i++
      }
      if (i + 1 > n) next
      components = ""
      for (j = i + 2; j <= n; j++) components = components " " t[j]
      consider(t[1], t[i], t[i + 1], components)
    }
    END {
      flush()
      if (preferred != "") print preferred
      else if (first != "") print first
    }
  ' "$@" </dev/null
}

debian_archive() {
  if [[ -n "${KORVALIN_DEBIAN_MIRROR:-}" ]]; then
    echo "${KORVALIN_DEBIAN_MIRROR%/}"
    return 0
  fi
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/ files=() f archive=""
  if command -v apt-config >/dev/null 2>&1; then
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  fi
  parts="${parts%/}"
  [[ -f "$list" && -r "$list" ]] && files+=("$list")
  # apt's own rule for which files of the directory it reads.
  while IFS= read -r f; do
    [[ -f "$parts/$f" && -r "$parts/$f" ]] && files+=("$parts/$f")
  done < <(for f in "$parts"/*; do
    f="${f##*/}"
    [[ "$f" =~ ^[A-Za-z0-9_.-]+\.(list|sources)$ ]] && printf '%s\n' "$f"
  done | LC_ALL=C sort)
  ((${#files[@]} == 0)) || archive="$(_debian_archive_find "${files[@]}")"
  if [[ -n "$archive" ]]; then
    echo "$archive"
    return 0
  fi
  cat >&2 <<EOF
hdf5: apt has no Debian archive configured to fetch the hdf5 source package from (looked in $list and $parts/*.list, *.sources).
Configure one, e.g. with this stanza in $parts/debian.sources:

Types: deb
URIs: <the address of a Debian mirror, usually ending in /debian>
Suites: <codename> <codename>-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

where <codename> is VERSION_CODENAME in /etc/os-release; or set KORVALIN_DEBIAN_MIRROR to the address of a Debian mirror.
EOF
  return 1
}
