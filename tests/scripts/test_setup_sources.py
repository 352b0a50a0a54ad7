"""scripts/setup.sh enables Debian's source packages from the machine's own
Debian entries only, in a form that apt reads."""
import os
import subprocess

import pytest

from patience import TIME_SCALE

SETUP = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "setup.sh")

SOURCES = """\
Types: deb
# a comment inside a stanza
URIs: http://deb.debian.org/debian
Suites: bookworm-updates bookworm-proposed-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/nodesource.gpg

Types: deb deb-src
URIs: http://ftp.de.debian.org/debian
Suites: bookworm-backports
Components: main

Types: deb
Enabled: no
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main

types: deb
uris: mirror+http://ftp.us.debian.org/debian https://example.com/debian
suites: bookworm-backports
components: main
signed-by:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bWFkZSB1cCBmb3IgYSB0ZXN0
 -----END PGP PUBLIC KEY BLOCK-----
"""

LIST = """\
# deb http://deb.debian.org/debian bookworm non-free
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb http://security.debian.org/debian-security bookworm-security main  # trailing comment
deb http://ftp.fr.debian.org/debian bookworm-updates main
deb-src http://ftp.fr.debian.org/debian bookworm-updates main
deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main
deb http://debian.org.example.com/debian bookworm main
deb http://notdebian.org/debian bookworm main
"""


def derive(tmp_path, files):
    """Lays out an apt configuration, runs setup.sh's derivation on it and
    returns the derived files' texts."""
    etc = tmp_path / "etc"
    (etc / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (etc / name).write_text(text)
    script = 'source "$1"; APT_ETC=$2; write_deb_src_files'
    r = subprocess.run(["bash", "-c", script, "-", SETUP, str(etc)], capture_output=True, text=True,
                       timeout=30 * TIME_SCALE)
    derived = {p.name: p.read_text() for p in (etc / "sources.list.d").glob("quellon-deb-src.*")}
    return r, etc, derived


def apt_source_targets(etc, tmp_path):
    """The (site, suite) of every source index apt would fetch with this configuration."""
    lists = tmp_path / "lists"
    lists.mkdir(exist_ok=True)
    r = subprocess.run(["apt-get", "-o", f"Dir::Etc={etc}", "-o", f"Dir::State::Lists={lists}",
                        "-o", "Dir::Etc::Parts=/nonexistent", "-o", "Dir::Etc::Preferences=/dev/null",
                        "-o", "Dir::Etc::PreferencesParts=/nonexistent",
                        "indextargets", "--no-release-info", "--format", "$(CREATED_BY) $(SITE) $(RELEASE)"],
                       capture_output=True, text=True, timeout=30 * TIME_SCALE)
    assert r.returncode == 0, r.stderr
    assert "W:" not in r.stderr and "E:" not in r.stderr, r.stderr
    return sorted({tuple(line.split()[1:]) for line in r.stdout.splitlines() if line.startswith("Sources ")})


def test_debian_entries_of_both_formats_become_source_entries_that_apt_reads(tmp_path):
    r, etc, derived = derive(tmp_path, {"sources.list": LIST, "sources.list.d/debian.sources": SOURCES})
    assert r.returncode == 0, r.stderr
    assert sorted(derived) == ["quellon-deb-src.list", "quellon-deb-src.sources"]
    assert derived["quellon-deb-src.list"].splitlines() == [
        "deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
        "http://deb.debian.org/debian bookworm main",
        "deb-src http://security.debian.org/debian-security bookworm-security main",
    ]
    stanzas = derived["quellon-deb-src.sources"].split("\n\n")
    assert len(stanzas) == 2
    assert stanzas[0].splitlines() == [
        "Types: deb-src", "URIs: http://deb.debian.org/debian", "Suites: bookworm-updates bookworm-proposed-updates",
        "Components: main contrib", "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"]
    # Field names keep their spelling; an inline key keeps its lines; the
    # third-party URI of a mixed stanza is dropped.
    assert stanzas[1].splitlines()[:2] == ["types: deb-src", "uris: mirror+http://ftp.us.debian.org/debian"]
    assert " bWFkZSB1cCBmb3IgYSB0ZXN0" in stanzas[1].splitlines()

    # With the machine's own entries: sources of Debian's archives only, none
    # configured twice (apt would warn).
    assert apt_source_targets(etc, tmp_path) == [
        ("http://deb.debian.org/debian", "bookworm"),
        ("http://deb.debian.org/debian", "bookworm-proposed-updates"),
        ("http://deb.debian.org/debian", "bookworm-updates"),
        ("http://ftp.de.debian.org/debian", "bookworm-backports"),
        ("http://ftp.fr.debian.org/debian", "bookworm-updates"),
        ("http://security.debian.org/debian-security", "bookworm-security"),
        ("mirror+http://ftp.us.debian.org/debian", "bookworm-backports"),
    ]


def test_a_second_run_derives_the_same_files_and_not_from_its_own(tmp_path):
    r, etc, first = derive(tmp_path, {"sources.list.d/debian.sources": SOURCES})
    assert r.returncode == 0, r.stderr
    r = subprocess.run(["bash", "-c", 'source "$1"; APT_ETC=$2; write_deb_src_files', "-", SETUP, str(etc)],
                       capture_output=True, text=True, timeout=30 * TIME_SCALE)
    assert r.returncode == 0, r.stderr
    second = {p.name: p.read_text() for p in (etc / "sources.list.d").glob("quellon-deb-src.*")}
    assert second == first
    assert list(first) == ["quellon-deb-src.sources"]


@pytest.mark.parametrize("files", [
    {},
    {"sources.list": "deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main\n"},
    {"sources.list.d/debian.sources": SOURCES.split("\n\n")[3]},  # disabled
    {"sources.list.d/other.list.disabled": "deb http://deb.debian.org/debian bookworm main\n"},
])
def test_without_a_debian_entry_it_says_what_to_do_and_writes_nothing(tmp_path, files):
    r, _, derived = derive(tmp_path, files)
    assert r.returncode != 0
    assert "add a deb-src entry" in r.stderr
    assert derived == {}
