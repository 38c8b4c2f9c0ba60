"""The rebuild's reading of a build record, its arguments, the pins of
a Debian system, and its comparison of a set with its rebuild."""
from pathlib import Path

import pytest

from machinery import debian, rebuild, releaseset
from machinery.files import sha256
from machinery.run import Failure

RECORD = """Format: 1.0
Version: 1.7.0
Build-Architecture: amd64
Build-Date: Fri, 25 Dec 2026 10:55:00 +0000
Installed-Build-Depends:
 base-files (= 12.4+deb12u8),
 g++-12 (= 12.2.0-14),
 zstd (= 1.5.4+dfsg2-5)
Checksums-Sha256:
 0000 12 arglines_1.7.0-1_amd64.deb
Environment:
 LANG="C.UTF-8"
"""


def test_a_record_is_read_field_by_field_and_its_packages_pinned():
    fields = releaseset.record_fields(RECORD)
    assert (fields["Version"], fields["Build-Architecture"]) == ("1.7.0", "amd64")
    assert releaseset.pinned(fields["Installed-Build-Depends"]) == ["base-files=12.4+deb12u8", "g++-12=12.2.0-14",
                                                                  "zstd=1.5.4+dfsg2-5"]
    assert fields["Checksums-Sha256"] == "0000 12 arglines_1.7.0-1_amd64.deb"
    assert debian.pins(["zstd=1.5.4+dfsg2-5", "curl"]) == "Package: zstd\nPin: version 1.5.4+dfsg2-5\nPin-Priority: 1001\n\n"


@pytest.mark.parametrize("argv, uid, said", [
    ([], 0, "usage: tools/rebuild"),
    (["--keyring", "k", "--root", "r"], 0, "usage: tools/rebuild"),
    (["a", "b"], 0, "usage: tools/rebuild"),
    (["--mirrors", "m", "set"], 0, "no option --mirrors;"),
    (["set"], 1000, "run it as root"),
    (["--mirror", "http://mirror/debian with blanks", "set"], 0, "--mirror takes an http, https or file URL"),
    (["--mirror", "ftp://mirror/debian", "set"], 0, "--mirror takes an http, https or file URL"),
])
def test_its_arguments_are_refused(monkeypatch, argv, uid, said):
    monkeypatch.setattr(rebuild.os, "geteuid", lambda: uid)
    with pytest.raises(Failure, match=said):
        rebuild.asked(argv)


def made(folder: Path, files: dict[str, str]) -> Path:
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    listed = [name for name in files if not name.endswith((".intoto.json", "_amd64.buildinfo"))]
    (folder / "SHA256SUMS").write_text("".join(f"{sha256(folder / name)}  {name}\n" for name in listed))
    return folder


def test_every_file_and_what_each_build_record_lists_is_compared(tmp_path):
    files = {"arglines-1.7.0.tar.gz": "source", "arglines_1.7.0-1_amd64.deb": "deb",
             "arglines-1.7.0.intoto.json": "{}", "arglines_1.7.0-1_amd64.buildinfo": RECORD}
    ours = made(tmp_path / "ours", files)
    # Another builder's date and environment, the same checksums.
    again = made(tmp_path / "again", files | {"arglines_1.7.0-1_amd64.buildinfo": RECORD.replace("C.UTF-8", "C")})
    lines, differ, records = rebuild.compared(ours, again)
    assert (differ, records) == ([], 1) and all(line.startswith("same:    ") for line in lines) and len(lines) == 4
    (again / "arglines_1.7.0-1_amd64.deb").write_text("another")
    (again / "arglines_1.7.0-1_amd64.buildinfo").write_text(RECORD.replace("0000 12", "1111 12"))
    (again / "arglines-1.7.0.intoto.json").unlink()
    lines, differ, _ = rebuild.compared(ours, again)
    assert differ == ["arglines_1.7.0-1_amd64.deb", "arglines-1.7.0.intoto.json", "arglines_1.7.0-1_amd64.buildinfo"]
    assert "DIFFERS: what arglines_1.7.0-1_amd64.buildinfo lists" in lines
