"""The install step's choice of the Debian archive to fetch HDF5's source
package from (scripts/debian_archive.sh), made from apt's own source files.

Each case is a small apt configuration in a temporary directory that apt is
pointed at through APT_CONFIG, as apt-config, and so the script, follows it:
nothing of this machine's configuration is read."""

import os
import pathlib
import shutil
import subprocess
import textwrap

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "debian_archive.sh"

pytestmark = pytest.mark.skipif(shutil.which("apt-config") is None, reason="needs apt-config")

DEBIAN_SOURCES = """\
Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# the main archive
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

# Files relative to the configuration directory (apt's Dir::Etc), and the
# archive taken from them.
FOUND = {
    "deb822, the security archive's stanza first": (
        {"sources.list.d/debian.sources": DEBIAN_SOURCES},
        "http://mirror.example/debian",
    ),
    "deb822, disabled stanzas skipped, field names in any case": (
        {"sources.list.d/debian.sources": """\
            Types: deb
            URIs: http://old.example/debian
            Suites: bookworm
            Components: main
            Enabled: no

            types: deb
            uris: http://older.example/debian
            suites: bookworm
            components: main
            ENABLED: False

            Types: deb
            URIs: http://mirror.example/debian
            Suites: bookworm
            Components: main
            Enabled: yes
            """},
        "http://mirror.example/debian",
    ),
    "deb822, several URIs on one line: the first ending in /debian": (
        {"sources.list.d/debian.sources": """\
            Types: deb deb-src
            URIs: http://snapshot.example/archive/debian/20250520T000000Z http://b.example/debian/ http://c.example/debian
            Suites: trixie
            Components: main contrib
            """},
        "http://b.example/debian",
    ),
    "deb822, several URIs on one line, all ending in /debian": (
        {"sources.list.d/debian.sources": """\
            Types: deb
            URIs: http://a.example/debian   http://b.example/debian
            Suites: stable
            Components: main
            """},
        "http://a.example/debian",
    ),
    "deb822, fields folded over lines and an inline key": (
        {"sources.list.d/debian.sources": """\
            Types: deb
            URIs: http://mirror.example/debian
            Suites: bookworm
             bookworm-updates
            Components: contrib
             main
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
             -----END PGP PUBLIC KEY BLOCK-----
            """},
        "http://mirror.example/debian",
    ),
    "one-line, options, comments and deb-src": (
        {"sources.list": """\
            # deb http://commented.example/debian bookworm main
            deb http://contrib.example/debian bookworm contrib # main left out
            deb [arch=amd64 signed-by=/usr/share/keyrings/cloud.gpg] https://packages.cloud.example/apt cloud-sdk-bookworm main
            deb-src [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example/debian/ bookworm main # sources too
            deb http://later.example/debian bookworm main
            """},
        "http://mirror.example/debian",
    ),
    "one-line, the security archive and a cdrom skipped": (
        {"sources.list": """\
            deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD Binary-1 20230610-10:23]/ bookworm main
            deb http://mirror.example/debian-security bookworm-security main contrib
            deb http://mirror.example/debian bookworm-updates main contrib
            """},
        "http://mirror.example/debian",
    ),
    "sources.list read before the directory": (
        {
            "sources.list": "deb http://list.example/debian bookworm main\n",
            "sources.list.d/debian.sources": DEBIAN_SOURCES,
        },
        "http://list.example/debian",
    ),
    "the directory by name, both forms, other names ignored": (
        {
            "sources.list.d/0.list.save": "deb http://saved.example/debian bookworm main\n",
            "sources.list.d/00.sources.disabled": DEBIAN_SOURCES.replace("mirror", "disabled"),
            "sources.list.d/b.list": "deb http://b.example/debian bookworm main\n",
            "sources.list.d/a.sources": DEBIAN_SOURCES.replace("mirror", "a"),
        },
        "http://a.example/debian",
    ),
    "a third-party archive of Debian's suites read first": (
        {
            "sources.list.d/a-php.list": "deb https://packages.php.example/php bookworm main\n",
            "sources.list.d/debian.sources": DEBIAN_SOURCES,
        },
        "http://mirror.example/debian",
    ),
    "no path ending in /debian: the first that qualifies": (
        {"sources.list": """\
            deb http://snapshot.example/archive/debian/20250520T000000Z bookworm main
            deb http://other.example/archive/debian/20250601T000000Z bookworm main
            """},
        "http://snapshot.example/archive/debian/20250520T000000Z",
    ),
    "backports and unstable suites": (
        {"sources.list.d/debian.sources": """\
            Types: deb
            URIs: http://mirror.example/debian
            Suites: bookworm-backports unstable
            Components: main
            """},
        "http://mirror.example/debian",
    ),
}

NONE = {
    "empty": {},
    "empty files": {"sources.list": "", "sources.list.d/debian.sources": "\n\n"},
    "third-party archives only": {
        "sources.list.d/google-cloud-sdk.list":
            "deb [signed-by=/usr/share/keyrings/cloud.gpg] https://packages.cloud.example/apt cloud-sdk-bookworm main\n",
        "sources.list.d/nodesource.sources": """\
            Types: deb
            URIs: https://nodesource.example/node_20.x
            Suites: nodistro
            Components: main
            Signed-By: /usr/share/keyrings/nodesource.gpg
            """,
        # Debian's suite and a path ending in /debian, but no main.
        "sources.list.d/docker.list": "deb [arch=amd64] https://download.docker.example/linux/debian bookworm stable\n",
    },
    "the security archive only": {
        "sources.list.d/debian.sources": DEBIAN_SOURCES.split("\n\n")[0] + "\n",
    },
    "comments and disabled stanzas only": {
        "sources.list": "# deb http://mirror.example/debian bookworm main\n",
        "sources.list.d/debian.sources": DEBIAN_SOURCES.replace("Types: deb\n#", "Enabled: no\nTypes: deb\n#"),
    },
    "files apt does not read": {
        "sources.list.d/debian.sources.disabled": DEBIAN_SOURCES,
        "sources.list.d/debian.list~": "deb http://mirror.example/debian bookworm main\n",
    },
}

NOT_FOUND = """\
hdf5: apt has no Debian archive configured to fetch the hdf5 source package from (looked in {etc}/sources.list and {etc}/sources.list.d/*.list, *.sources).
Configure one, e.g. with this stanza in {etc}/sources.list.d/debian.sources:

Types: deb
URIs: <the address of a Debian mirror, usually ending in /debian>
Suites: <codename> <codename>-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

where <codename> is VERSION_CODENAME in /etc/os-release; or set KORVALIN_DEBIAN_MIRROR to the address of a Debian mirror.
"""


def debian_archive(etc, files, **env):
    """Writes the files into a fresh apt configuration directory and runs
    debian_archive against it."""
    (etc / "apt.conf.d").mkdir(parents=True)
    (etc / "sources.list.d").mkdir()
    (etc / "apt.conf").write_text(f'Dir::Etc "{etc}";\n')
    for name, text in files.items():
        (etc / name).write_text(textwrap.dedent(text))
    environment = {k: v for k, v in os.environ.items() if k != "KORVALIN_DEBIAN_MIRROR"}
    environment["APT_CONFIG"] = str(etc / "apt.conf")
    environment.update(env)
    return subprocess.run(
        ["bash", "-c", 'source "$1" && debian_archive', "bash", str(SCRIPT)],
        env=environment, capture_output=True, text=True, timeout=60,
    )


@pytest.mark.parametrize("files, archive", FOUND.values(), ids=FOUND.keys())
def test_the_archive_found(tmp_path, files, archive):
    result = debian_archive(tmp_path / "etc", files)
    assert (result.returncode, result.stdout, result.stderr) == (0, archive + "\n", "")


@pytest.mark.parametrize("files", NONE.values(), ids=NONE.keys())
def test_no_archive_stops_and_says_how_to_configure_one(tmp_path, files):
    etc = tmp_path / "etc"
    result = debian_archive(etc, files)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", NOT_FOUND.format(etc=etc))


@pytest.mark.parametrize("files", [{}, {"sources.list.d/debian.sources": DEBIAN_SOURCES}], ids=["empty", "configured"])
def test_the_override_wins(tmp_path, files):
    result = debian_archive(tmp_path / "etc", files, KORVALIN_DEBIAN_MIRROR="http://override.example/debian/")
    assert (result.returncode, result.stdout, result.stderr) == (0, "http://override.example/debian\n", "")


def test_an_empty_override_is_no_override(tmp_path):
    result = debian_archive(tmp_path / "etc", {"sources.list": "deb http://mirror.example/debian trixie main\n"},
                            KORVALIN_DEBIAN_MIRROR="")
    assert (result.returncode, result.stdout, result.stderr) == (0, "http://mirror.example/debian\n", "")
