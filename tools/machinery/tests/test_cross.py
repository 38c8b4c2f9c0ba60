"""The cross builds' own rules: what a static program carries, by its
link map; that a program is its target's; the one file a pattern names;
a package unpacked; and the targets' work side by side, each failure
named, with its log's end, after the others."""
import subprocess
import tarfile
from pathlib import Path

import pytest

from machinery import cross, targets
from machinery.run import Failure

MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE, text=True).stdout.strip()
HOST = targets.host(targets.read(), targets.host_architecture())


def test_a_link_map_names_the_packages_of_what_the_linker_took(tmp_path):
    link_map = tmp_path / "arglines.map"
    link_map.write_text(f"""Archive member included to satisfy reference by file (symbol)

/usr/lib/{MULTIARCH}/libc.a(printf.o)
                              CMakeFiles/arglines.dir/program.cpp.o (printf)
/usr/lib/{MULTIARCH}/libc.a(write.o)  (write)

Discarded input sections

/usr/lib/{MULTIARCH}/libm.a(not.o)  (taken by no member line)
LOAD /usr/lib/{MULTIARCH}/crt1.o
LOAD CMakeFiles/arglines.dir/program.cpp.o
""")
    assert cross.carried(link_map) == [f"libc6-dev:{targets.host_architecture()}"]


def test_a_program_is_its_targets_linked_as_said():
    cross.checked(HOST, "dynamic", Path("/bin/true"))
    with pytest.raises(Failure, match="/bin/true is ELF"):
        cross.checked(HOST, "static", Path("/bin/true"))
    with pytest.raises(Failure, match="/bin/true is ELF"):
        cross.checked(next(row for row in targets.read() if row["deb"] == "s390x"), "dynamic", Path("/bin/true"))


def test_one_file_or_a_failure_and_a_package_unpacked(tmp_path):
    with pytest.raises(Failure, match="not one file but 0"):
        cross.one(f"{tmp_path}/*.deb")
    top = tmp_path / "arglines-1.0.0-x" / "bin"
    top.mkdir(parents=True)
    (top / "arglines").write_text("program")
    with tarfile.open(tmp_path / "arglines-1.0.0-x.tar.gz", "w:gz") as tarball:
        tarball.add(tmp_path / "arglines-1.0.0-x", "arglines-1.0.0-x")
    program = cross.unpacked(tmp_path / "arglines-1.0.0-x.tar.gz", tmp_path / "out")
    assert program.read_text() == "program"
    with pytest.raises(Failure, match="not a package"):
        cross.unpacked(tmp_path / "arglines-1.0.0-x" / "bin" / "arglines", tmp_path / "out")


def test_each_targets_failure_is_named_after_the_others(tmp_path, capsys):
    rows = [row for row in targets.read() if row["deb"] in ("i386", "arm64", "armhf")]

    def work(job: cross.Job) -> None:
        job.say(f"package: arglines_{job.row['deb']}.deb")
        job.run("a step of arm64", ["false"] if job.row["deb"] == "arm64" else ["true"])
        job.say("ok: all of it")
    with pytest.raises(Failure, match="^arm64$"):
        cross.each_target(tmp_path, rows, work)
    shown = capsys.readouterr().out
    assert shown.index("== i386\npackage: arglines_i386.deb\nok: all of it") < shown.index("== armhf\n") \
        < shown.index("== arm64: FAILED\npackage: arglines_arm64.deb\ncross: a step of arm64")
