"""The table of architectures: read by its fields' names, the build
machine's row like the others, and each file's copy of a part of it
found when it differs and made anew from it."""
import shutil
from pathlib import Path

import pytest

from machinery import targets
from machinery.run import Failure

REAL = targets.read()


def test_new_fields_first_and_last_change_nothing_that_is_told():
    text = targets.TREE.joinpath(targets.TABLE).read_text()
    lines = [line if line.startswith("#") or not line else f"x\t{line}\ty" for line in text.splitlines()]
    header = next(i for i, line in enumerate(lines) if line and not line.startswith("#"))
    lines[header] = lines[header].replace("x\t", "new\t", 1).removesuffix("\ty") + "\tnewer"
    wider = targets.parse("\n".join(lines))
    assert targets.table(wider) == targets.table(REAL)
    names = ["deb", "triplet", "static", "pacman"]
    assert targets.fields(wider, names) == targets.fields(REAL, names)
    assert targets.host(wider, "arm64")["triplet"] == "aarch64-linux-gnu"


@pytest.mark.parametrize("text, said", [
    ("deb\ttriplet\namd64\n", "a line has 1 fields, not 2: amd64"),
    ("# comments alone\n", "has no header"),
])
def test_a_table_out_of_shape_is_refused(text, said):
    with pytest.raises(Failure, match=said):
        targets.parse(text)


def test_a_field_or_a_host_that_the_table_lacks_is_named():
    with pytest.raises(Failure, match="has no field arch; its fields: deb"):
        targets.fields(REAL, ["deb", "arch"])
    with pytest.raises(Failure, match="no row for this machine's architecture, vax"):
        targets.host(REAL, "vax")


@pytest.fixture
def tree(tmp_path) -> Path:
    """The copies as the tree holds them, and the table."""
    for file in {copy.file for copy in targets.COPIES} | {str(targets.TABLE)}:
        (tmp_path / file).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(targets.TREE / file, tmp_path / file)
    return tmp_path


def test_the_trees_copies_are_the_tables(tree):
    assert targets.differing(REAL, "amd64", tree) == []


def test_a_new_row_is_found_in_every_copy_and_written_into_each(tree):
    sparc = dict(REAL[-1], deb="sparc", triplet="sparc-linux-gnu", static="glibc", pacman="sparc", platform="sparc")
    rows = [*REAL, sparc]
    found = {(copy.file, copy.what) for copy, _, _ in targets.differing(rows, "amd64", tree)}
    assert found == {(copy.file, copy.what) for copy in targets.COPIES}
    assert len(targets.written(rows, "amd64", tree)) == len(targets.COPIES)
    assert targets.differing(rows, "amd64", tree) == []
    assert " g++-sparc-linux-gnu,\n" in (tree / "tools/needs/debian/control").read_text()
    readme = " ".join((tree / "README.md").read_text().split())
    assert "riscv64 and sparc):" in readme and "and mips64 and sparc" not in readme


def test_the_build_machines_compiler_is_no_cross_compiler(tree):
    control = tree / "tools/needs/debian/control"
    targets.written(REAL, "arm64", tree)
    assert " g++-x86_64-linux-gnu,\n" in control.read_text()
    assert " g++-aarch64-linux-gnu,\n" not in control.read_text()


def test_prose_may_be_wrapped_anew(tree):
    readme = tree / "README.md"
    readme.write_text(readme.read_text().replace("on x86_64, i686, aarch64,\n  armv7h", "on x86_64,\n  i686, aarch64, armv7h"))
    assert targets.differing(REAL, "amd64", tree) == []


def test_a_copy_moved_out_of_reach_is_named(tree):
    conf = tree / "packaging/repository/apt-ftparchive.conf"
    conf.write_text(conf.read_text().replace("\tArchitectures ", "\tArches "))
    with pytest.raises(Failure, match="apt-ftparchive.conf no longer holds the architectures"):
        targets.differing(REAL, "amd64", tree)
