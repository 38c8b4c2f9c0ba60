"""What each file of a set is, by its name, and tools/set-files, which
gives a set's files of a kind to those that would glob for them."""
import json
from pathlib import Path

import pytest

from machinery import releaseset
from machinery.releaseset import Entry, entry


@pytest.mark.parametrize("name, kind, arch, version, of", [
    ("arglines-1.8.0.tar.gz", "source", "", "1.8.0", ""),
    ("arglines-1.8.0.tar.gz.asc", "signature", "", "1.8.0", "arglines-1.8.0.tar.gz"),
    ("arglines_1.8.0-1.dsc", "dsc", "", "1.8.0", ""),
    ("arglines_1.8.0-1.debian.tar.xz", "debian-tarball", "", "1.8.0", ""),
    ("arglines_1.8.0-1_mips64el.deb", "deb", "mips64el", "1.8.0", ""),
    # An SRPM is no .rpm of an architecture "src".
    ("arglines-1.8.0-1.src.rpm", "srpm", "", "1.8.0", ""),
    ("arglines-1.8.0-1.armv7hl.rpm", "rpm", "armv7hl", "1.8.0", ""),
    ("arglines-1.8.0-x86_64-unknown-linux-musl.tar.gz", "static", "x86_64-unknown-linux-musl", "1.8.0", ""),
    ("arglines-1.7.0-Linux-amd64.tar.gz", "static", "Linux-amd64", "1.7.0", ""),
    ("arglines-1.8.0-i686-unknown-linux-gnu.tar.gz.sha256", "checksum", "i686-unknown-linux-gnu", "1.8.0",
     "arglines-1.8.0-i686-unknown-linux-gnu.tar.gz"),
    # The Arch source package is no static tarball of an architecture "1.src".
    ("arglines-1.8.0-1.src.tar.gz", "arch-source", "", "1.8.0", ""),
    ("arglines-1.8.0-1-x86_64.pkg.tar.zst", "pacman", "x86_64", "1.8.0", ""),
    ("arglines-1.8.0-1-x86_64.pkg.tar.zst.sig", "signature", "x86_64", "1.8.0", "arglines-1.8.0-1-x86_64.pkg.tar.zst"),
    ("arglines-1.8.0.oci.tar", "image", "", "1.8.0", ""),
    ("arglines-archive-keyring_1.8.0_all.deb", "keyring-deb", "", "1.8.0", ""),
    ("arglines-release-1.8.0-1.noarch.rpm", "release-rpm", "", "1.8.0", ""),
    ("arglines-release-1.8.0-1.src.rpm", "release-srpm", "", "1.8.0", ""),
    ("arglines-1.8.0.buildinfo", "record", "", "1.8.0", ""),
    ("arglines_1.8.0-1_arm64.buildinfo", "debian-record", "arm64", "1.8.0", ""),
    ("arglines-archive-keyring_1.8.0_amd64.changes", "debian-record", "amd64", "1.8.0", ""),
    ("SHA256SUMS", "sums", "", "", ""),
    ("SHA256SUMS.asc", "signature", "", "", "SHA256SUMS"),
    ("arglines-keys.gpg", "keys", "", "", ""),
    ("arglines-1.8.0.intoto.json", "provenance", "", "1.8.0", ""),
    ("arglines-1.8.0.intoto.jsonl", "attestation", "", "1.8.0", ""),
])
def test_each_file_of_a_set_is_known_by_its_name(name, kind, arch, version, of):
    assert entry(name) == Entry(name, kind, arch, version, of)


@pytest.mark.parametrize("name", [
    "notes.txt", "arglines-1.8.0.tar.gz.orig", "arglines_1.8.0-1_amd64.deb.asc.asc", "arglines-keys.gpg.asc",
    "arglines-1.8.0.intoto.json.sig", "arglines-latest.tar.gz", "other_1.8.0-1_amd64.deb", ".arglines-1.8.0.tar.gz",
    "arglines-imageXpub",
])
def test_a_name_that_no_set_holds_is_of_no_kind(name):
    assert entry(name) is None


@pytest.fixture
def folder(tmp_path: Path) -> Path:
    folder = tmp_path / "set"
    folder.mkdir()
    for name in ("SHA256SUMS", "arglines_1.8.0-1_amd64.deb", "arglines_1.8.0-1_arm64.deb", "arglines-1.8.0-1.x86_64.rpm",
                 "arglines-1.8.0-1.src.rpm"):
        (folder / name).write_text(name)
    return folder


@pytest.mark.parametrize("argv, status, out, err", [
    (["--arch", "arm64", "{}", "deb"], 0, ["{}/arglines_1.8.0-1_arm64.deb"], ""),
    (["{}", "rpm", "deb"], 0, ["{}/arglines-1.8.0-1.x86_64.rpm", "{}/arglines_1.8.0-1_amd64.deb",
                              "{}/arglines_1.8.0-1_arm64.deb"], ""),
    (["{}", "pacman"], 1, [], "set-files: {} holds no pacman\n"),
    (["--arch", "i386", "{}", "deb"], 1, [], "set-files: {} holds no deb of i386\n"),
    (["{}", "debs"], 1, [], "set-files: no kind debs: a set's kinds are source dsc"),
    (["{}/nowhere", "deb"], 1, [], "set-files: {}/nowhere is not a release set: it has no SHA256SUMS\n"),
    ([], 1, [], "set-files: usage: tools/set-files"),
])
def test_set_files_gives_the_files_of_a_kind_or_fails(folder, capsys, argv, status, out, err):
    assert releaseset.main([arg.format(folder) for arg in argv]) == status
    said = capsys.readouterr()
    assert said.out.splitlines() == [line.format(folder) for line in out]
    assert said.err.startswith(err.format(folder))


def test_set_files_lists_every_file_and_refuses_a_stranger(folder, capsys):
    assert releaseset.main([str(folder)]) == 0
    assert "arglines-1.8.0-1.src.rpm\tsrpm\t-\t1.8.0\t-" in capsys.readouterr().out.splitlines()
    (folder / "notes.txt").write_text("")
    assert releaseset.main([str(folder), "deb"]) == 1
    assert "holds notes.txt, which no set holds" in capsys.readouterr().err


SUMS = {"arglines-1.8.0.tar.gz": "a" * 64, "arglines-1.8.0.oci.tar": "b" * 64}
INDEX = {"name": "pkg:oci/arglines?tag=1.8.0", "digest": {"sha256": "c" * 64}}


@pytest.mark.parametrize("subjects, covers", [
    ([{"name": name, "digest": {"sha256": digest}} for name, digest in SUMS.items()] + [INDEX], True),
    ([{"name": "arglines-1.8.0.tar.gz", "digest": {"sha256": "a" * 64}}, INDEX], False),
    ([{"name": name, "digest": {"sha256": "0" * 64}} for name in SUMS], False),
    ([{"name": name, "digest": {"sha256": digest}} for name, digest in SUMS.items()] * 2, False),
    ([{"name": name, "digest": {"sha256": digest}} for name, digest in SUMS.items()]
     + [{"name": "notes.txt", "digest": {"sha256": "d" * 64}}], False),
    ([{"name": "arglines-1.8.0.tar.gz"}], False),
    ("not a statement", False),
])
def test_a_provenance_covers_the_files_of_sha256sums_and_no_others(tmp_path, subjects, covers):
    statement = tmp_path / "arglines-1.8.0.intoto.json"
    statement.write_text(json.dumps({"subject": subjects}) if isinstance(subjects, list) else subjects)
    assert releaseset.covering(statement, SUMS) is covers
