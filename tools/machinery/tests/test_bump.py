"""A release's version stamps, written at one time into a copy of the
tree's files, and every refusal leaving them as they were."""
import io
import shutil
from datetime import datetime, timezone
from pathlib import Path

import pytest

from machinery import bump
from machinery.run import Failure

FILES = ["CMakeLists.txt", "CHANGELOG", "debian/changelog", "debian/control", "arglines.spec",
         str(bump.KEYRING / "debian/changelog"), str(bump.RELEASE_SPEC), *map(str, bump.PKGBUILDS), str(bump.SRCINFO)]
NOW = datetime(2100, 1, 1, tzinfo=timezone.utc)


@pytest.fixture
def tree(tmp_path) -> Path:
    for file in FILES:
        (tmp_path / file).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(bump.TREE / file, tmp_path / file)
    return tmp_path


def texts(tree: Path) -> dict[str, str]:
    return {file: (tree / file).read_text() for file in FILES}


def test_every_stamp_is_written_at_the_time_given(tree):
    before = texts(tree)
    current = bump.checked(tree, bump.Asked("99.0.0", "2099-12-31 23:59", 4102444740, ["x"]), NOW).current
    entry = "- the first, long enough that it is folded as CHANGELOG folds each bullet of every entry that it holds\n* second\n\n"
    bump.bump(tree, ["--date", "2099-12-31 23:59", "99.0.0"], io.StringIO(entry), NOW)
    after = texts(tree)
    assert all(after[file] != before[file] for file in FILES if file != "debian/control")
    assert "\n  VERSION 99.0.0\n" in after["CMakeLists.txt"]
    changelog = after["CHANGELOG"].split("\n")
    start = changelog.index("99.0.0 (2099-12-31 23:59)")
    assert changelog[start + 1].startswith("  * the first, long enough") and changelog[start + 2].startswith("    ")
    assert changelog[start + 3:start + 5] == ["  * second", ""] and changelog[start + 5][:1].isdigit()
    assert after["debian/changelog"].startswith("arglines (99.0.0-1) unstable; urgency=medium")
    assert after["debian/changelog"].split("\n\n")[2].startswith(" -- arglines developers <")
    assert after["debian/changelog"].split("\n\n")[2].split("\n")[0].endswith(">  Thu, 31 Dec 2099 23:59:00 +0000")
    assert "%changelog\n* Thu Dec 31 2099 " in after["arglines.spec"] and "- 99.0.0-1\n- New upstream release.\n\n" in after["arglines.spec"]
    for pkgbuild in bump.PKGBUILDS:
        assert "\npkgver=99.0.0\npkgrel=1\n" in after[str(pkgbuild)]
    assert f"/{current}/" not in after[str(bump.SRCINFO)] and "\tpkgver = 99.0.0\n" in after[str(bump.SRCINFO)]


@pytest.mark.parametrize("args, entry, said", [
    (["1.0.0"], "x", "is not newer than the tree's version"),
    (["1.8"], "x", "the version is MAJOR.MINOR.PATCH, not 1.8"),
    (["--date", "2000-01-01 00:00", "99.0.0"], "x", "2000-01-01 00:00 is not after the newest release"),
    (["--date", "yesterday", "99.0.0"], "x", "--date takes 'YYYY-MM-DD HH:MM' in UTC, not yesterday"),
    (["--date", "2099-02-30 00:00", "99.0.0"], "x", "--date takes 'YYYY-MM-DD HH:MM' in UTC"),
    (["--dat", "99.0.0"], "x", "no option --dat;"),
    (["--date", "", "99.0.0"], "x", "--date is given an empty value"),
    (["99.0.0", "100.0.0"], "x", "usage: tools/bump"),
    (["99.0.0"], "  \n*\n", "the entry on standard input is empty"),
])
def test_a_refusal_changes_nothing(tree, args, entry, said):
    before = texts(tree)
    with pytest.raises(Failure, match=said):
        bump.bump(tree, args, io.StringIO(entry), NOW)
    assert texts(tree) == before


def test_a_time_after_now_is_written_with_a_warning(tree, capsys):
    bump.bump(tree, ["--date", "2100-06-01 00:00", "99.0.0"], io.StringIO("x\n"), NOW)
    assert "is after now: tools/release refuses" in capsys.readouterr().err
