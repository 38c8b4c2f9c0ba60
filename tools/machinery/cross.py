"""The program cross-built and packaged for every architecture that
Debian 12 can build and emulate, with Debian's g++-TRIPLET cross
compilers: each target of tools/targets.tsv, all its rows but the build
machine's.

    tools/cross packages SOURCES OUT
                                    each target's packages in OUT/packages,
                                    and its .deb's .buildinfo and .changes
                                    in OUT/records, what its static program
                                    carries in OUT/carried/DEBARCH,
                                    from the source packages in SOURCES (the
                                    .dsc and its files, the SRPM): its .deb,
                                    its .rpm where an RPM distribution ships
                                    the architecture, and its static tarball
                                    where it has one
    tools/cross test SUITE SET OUT  the native suite (SUITE: a native build
                                    with the tests, out/default say) against
                                    the program in each cross package of the
                                    release set SET but the i386 tarball,
                                    through qemu-user; and
                                    the whole suite built for i686 and run
                                    natively against the i386 tarball's
    tools/cross compilers           fails, naming the packages, where a cross
                                    compiler is missing
    tools/cross targets FIELD...    the fields named, of each target,
                                    separated by tabs, a target a line
    tools/cross platforms           the container image's platforms: a
                                    line each, Debian's name and the
                                    platform (linux/arm/v7, say)
    tools/cross assets              the static tarballs: a line each,
                                    Debian's name, the tarball's in a set
                                    (after arglines-VERSION-) and pacman's
                                    ("-" where it has none)
    tools/cross program PACKAGE DIR unpacks PACKAGE in DIR and names the
                                    arglines inside
    tools/cross cmake DEBARCH       CMake's settings for a cross build for
                                    the target DEBARCH, a line each
    tools/cross note VERSION DEBARCH
                                    the package note (JSON) of a static
                                    tarball's program
    tools/cross carried MAP         the Debian packages that own what the
                                    linker took into a program, by its
                                    link map: NAME:ARCH, a line each

OUT gets the builds and their logs.  The targets are built side by side,
as many at a time as there are cores.  Needs the cross compilers, and
qemu-user-static for the tests (tools/install-needs installs them).
"""
import fnmatch
import glob
import os
import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import IO

from . import targets
from .files import cp
from .run import Failure

USAGE = ("usage: tools/cross packages SOURCES OUT | test SUITE SET OUT | compilers | targets FIELD... | platforms | assets"
         " | program PACKAGE DIR | cmake DEBARCH | note VERSION DEBARCH | carried MAP")
TREE = Path(__file__).resolve().parents[2]
Row = targets.Row


def cross_targets() -> list[Row]:
    rows = targets.read()
    arch = targets.host_architecture()
    targets.host(rows, arch)
    return [row for row in rows if row["deb"] != arch]


def cmake_cross(processor: str, triplet: str) -> list[str]:
    """CMake's settings for a build for PROCESSOR by TRIPLET's cross compiler."""
    return ["-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}", f"-DCMAKE_CXX_COMPILER={triplet}-g++"]


def note(version: str, deb: str) -> str:
    """The package note of a static tarball's program: ours, of no
    package manager, as its package URL is pkg:generic."""
    return f'{{"type":"generic","name":"arglines","version":"{version}","architecture":"{deb}"}}'


def output(argv: list[str], **kwargs: object) -> str:
    return subprocess.run(argv, stdout=subprocess.PIPE, text=True, check=True, **kwargs).stdout  # type: ignore[call-overload]


def carried(link_map: Path) -> list[str]:
    """The Debian packages, as NAME:ARCH, that own what the linker took
    into a program, by its link map (ld -Map): each archive that gave a
    member, and each object file loaded whole.  What a static program
    carries inside, for the release's SBOM."""
    files, on = set(), False
    for line in link_map.read_text(errors="replace").splitlines():
        if line.startswith("Archive member included"):
            on = True
            continue
        if re.match(r"(Discarded input sections|Memory Configuration|Allocating common)", line):
            on = False
        archive = re.match(r"/[^ (]+\.a\(", line)
        if on and archive:
            files.add(archive[0][:-1])
        loaded = re.fullmatch(r"LOAD (/.*\.o)", line)
        if loaded:
            files.add(loaded[1])
    paths = sorted({os.path.realpath(file) for file in files})
    if not paths:
        return []
    owners = output(["dpkg", "-S", *paths])
    return sorted({line.split(": ")[0] for line in owners.splitlines()})


def checked(row: Row, linking: str, program: Path) -> None:
    """The executable PROGRAM is ROW's, linked as LINKING."""
    description = output(["file", "-b", str(program)]).strip()
    if not (fnmatch.fnmatchcase(description, f"*{row['machine']}*") and f"{linking}ally linked" in description):
        raise Failure(f"{program} is {description}")
    if row["float"] in ("hard", "soft"):
        vfp = "Tag_ABI_VFP_args" in output(["readelf", "-A", str(program)])
        if vfp != (row["float"] == "hard"):
            raise Failure(f"{program} is not {row['float']}-float")


def one(pattern: str) -> Path:
    """The one file that PATTERN names."""
    files = glob.glob(pattern)
    if len(files) != 1:
        raise Failure(f"not one file but {len(files)}: {pattern}")
    return Path(files[0])


def unpacked(package: Path, folder: Path) -> Path:
    """PACKAGE (a .deb, .rpm, pacman package or tarball) unpacked into
    the new FOLDER: the path of the arglines it carries."""
    package = package.resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    name = package.name
    if name.endswith(".deb"):
        subprocess.run(["dpkg-deb", "-x", str(package), str(folder)], check=True)
    elif name.endswith(".rpm"):
        subprocess.run(f"rpm2cpio '{package}' | cpio -idm --quiet", shell=True, cwd=folder, check=True)
    elif name.endswith(".tar.gz"):
        subprocess.run(["tar", "-xzf", str(package), "-C", str(folder)], check=True)
        return one(f"{folder}/*/bin/arglines")
    elif name.endswith(".pkg.tar.zst"):
        subprocess.run(["tar", "--zstd", "-xf", str(package), "-C", str(folder)], check=True)
    else:
        raise Failure(f"not a package: {package}")
    return folder / "usr/bin/arglines"


@dataclass
class Job:
    """One target's work, its output in its own log."""
    row: Row
    log: IO[str]

    def say(self, line: str) -> None:
        self.log.write(line + "\n")
        self.log.flush()

    def run(self, failing: str, argv: list[str], cwd: Path | None = None, env: dict[str, str] | None = None) -> None:
        if subprocess.run(argv, cwd=cwd, env=None if env is None else dict(os.environ, **env), stdout=self.log,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode != 0:
            raise Failure(failing)


def each_target(out: Path, rows: list[Row], work: Callable[[Job], None]) -> None:
    """WORK for each target, as many at a time as there are cores, each
    with the output of its own log, OUT/DEB.log; shows the logs in the
    table's order, and fails where any failed."""
    def done(row: Row) -> bool:
        with open(out / f"{row['deb']}.log", "w") as log:
            try:
                work(Job(row, log))
                return True
            except (Failure, subprocess.CalledProcessError, OSError) as failure:
                log.write(f"cross: {failure.args[0] if isinstance(failure, Failure) else failure}\n")
                return False
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        results = list(pool.map(done, rows))
    failed = [row["deb"] for row, ok in zip(rows, results) if not ok]
    for row, ok in zip(rows, results):
        if ok:
            print(f"\n== {row['deb']}")
            lines = (out / f"{row['deb']}.log").read_text(errors="replace").splitlines()
            print("".join(line + "\n" for line in lines if re.match(r"(ok|package):", line)), end="")
    # The failures last, where the end of this output shows them.
    for deb in failed:
        print(f"\n== {deb}: FAILED")
        print("".join((out / f"{deb}.log").read_text(errors="replace").splitlines(keepends=True)[-40:]), end="")
    if failed:
        raise Failure(" ".join(failed))


def configure(job: Job, folder: Path, processor: str, triplet: str, *args: str) -> None:
    job.run(f"configure {folder}", ["cmake", "-S", ".", "-B", str(folder), *cmake_cross(processor, triplet),
                                    "-DARGLINES_WERROR=ON", *args], cwd=TREE)


def cross_libraries(tree: Path, triplet: str, deb: str) -> None:
    """Debian builds another architecture's package with that
    architecture's C library installed beside the host's (multiarch),
    whose symbols file gives the dependency.  Debian 12's archive has no C
    library for the ports, so the cross toolchain's stands in, in
    TREE/debian/cross-libraries: a package being built, which
    dpkg-shlibdeps searches first.  Its libc6 symbols file is made from the
    host's (tools/libc-symbols.awk): the toolchain's own asks for its own
    version (2.36), and the host's maps each GLIBC_ version to the first
    libc6 that had it, alike on every architecture.  libgcc_s keeps its
    cross package's symbols, by the target's own package name."""
    folder = tree / "debian/cross-libraries"
    multiarch = output(["dpkg-architecture", f"-a{deb}", "-qDEB_HOST_MULTIARCH"], stderr=subprocess.DEVNULL).strip()
    lib = folder / "lib" / multiarch
    (folder / "DEBIAN").mkdir(parents=True, exist_ok=True)
    lib.mkdir(parents=True, exist_ok=True)
    libc = one(f"/usr/{triplet}/lib/libc.so.6*")

    def owner(path: Path) -> str:
        return output(["dpkg-query", "--search", str(path)]).split(":")[0]

    shlibs = output(["dpkg-query", "--control-path", owner(libc), "shlibs"]).strip()
    found = re.search(r"^libc [0-9.]* ([a-z0-9.+-]*)", Path(shlibs).read_text(), re.M)
    package = re.sub(f"-{deb}-cross$", "", found[1].split(":")[0]) if found else ""
    if not package:
        raise Failure(f"no C library package in {shlibs}")
    cp(libc, lib)
    symbols_of_libc6 = output(["dpkg-query", "--control-path", "libc6", "symbols"]).strip()
    objdump = subprocess.run(["objdump", "-T", str(libc)], stdout=subprocess.PIPE, check=True).stdout
    symbols = output(["awk", "-v", f"header={libc.name} {package} #MINVER#", "-f", str(TREE / "tools/libc-symbols.awk"),
                      symbols_of_libc6, "-"], input=objdump.decode())
    gcc = Path(f"/usr/{triplet}/lib/libgcc_s.so.1")
    if gcc.exists():
        cp(gcc, lib)
        lines = Path(output(["dpkg-query", "--control-path", owner(gcc), "symbols"]).strip()).read_text().splitlines(True)
        if lines:
            lines[0] = re.sub(f" ([a-z0-9.+-]*)-{deb}-cross ", r" \1 ", lines[0], count=1)
        symbols += "".join(lines)
    (folder / "DEBIAN/symbols").write_text(symbols)


def packaged(sources: Path, revision: str, out: Path) -> Callable[[Job], None]:
    """A target's packages: the .deb by dpkg-buildpackage from the source
    package, the .rpm by rpmbuild from the SRPM, both dynamically linked
    and without their tests, which the set's programs pass under qemu
    (tools/cross test); and the static tarball from a build of the source
    of its own.  Each goes in OUT/packages once the program it carries is
    the target's, linked as it should be."""
    def ship(job: Job, linking: str, package: Path, program: Path) -> None:
        checked(job.row, linking, program)
        cp(package, out / "packages")
        job.say(f"package: {package.name}")

    def work(job: Job) -> None:
        row = job.row
        deb, triplet, processor = row["deb"], row["triplet"], row["processor"]
        folder = out / deb
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        job.run("dpkg-source -x", ["dpkg-source", "--no-check", "-x", str(sources / f"arglines_{revision}.dsc"),
                                   str(folder / "source")])
        cross_libraries(folder / "source", triplet, deb)
        job.run(f"dpkg-buildpackage -a{deb}", ["dpkg-buildpackage", f"-a{deb}", "-Pcross,nocheck", "-B", "-d", "-us", "-uc"],
                cwd=folder / "source", env={"DEB_BUILD_OPTIONS": "nocheck"})
        package = one(f"{folder}/arglines_{revision}_{deb}.deb")
        ship(job, "dynamic", package, unpacked(package, folder / "deb.unpacked"))
        for record in (f"arglines_{revision}_{deb}.buildinfo", f"arglines_{revision}_{deb}.changes"):
            cp(folder / record, out / "records")
        if targets.has(row["rpm"]):
            rpm = row["rpm"]
            job.run(f"rpmbuild --target {rpm}-linux", [
                str(TREE / "tools/rpmbuild"), "--define", f"_topdir {folder}/rpm", "--target", f"{rpm}-linux",
                "--without", "check", "--define", f"__cc {triplet}-gcc", "--define", f"__cxx {triplet}-g++",
                "--define", f"__strip {triplet}-strip", "--define", f"__objdump {triplet}-objdump",
                "--define", f"_cmake_cross {' '.join(cmake_cross(processor, triplet))}",
                "--rebuild", str(sources / f"arglines-{revision}.src.rpm")], cwd=TREE)
            package = one(f"{folder}/rpm/RPMS/{rpm}/arglines-{revision}.{rpm}.rpm")
            ship(job, "dynamic", package, unpacked(package, folder / "rpm.unpacked"))
        if targets.has(row["static"]):
            static = folder / "static"
            configure(job, static, processor, triplet, "-DBUILD_TESTING=OFF",
                      f"-DARGLINES_PACKAGE_NOTE={note(revision.rsplit('-', 1)[0], deb)}",
                      f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map={folder}/arglines.map")
            job.run(f"build {static}", ["cmake", "--build", str(static)], cwd=TREE)
            (out / "carried" / deb).write_text("".join(f"{package}\n" for package in carried(folder / "arglines.map")))
            job.run(f"cpack -G TGZ in {static}", ["cpack", "-G", "TGZ"], cwd=static)
            package = one(f"{static}/arglines-*-Linux-{deb}.tar.gz")
            ship(job, "static", package, unpacked(package, folder / "tgz.unpacked"))
    return work


@dataclass
class Suite:
    """A native build's suite: its folder, its size, and how many of its
    tests skip themselves through a launcher (which has no way to pass an
    empty vector) and without strace's view of the program alone."""
    folder: Path
    size: int
    skipped: int


def suite_of(folder: Path) -> Suite:
    program = str(folder / "tests/arglines_tests")
    listed = output([program, "--gtest_list_tests"])
    skipping = output([program, "--gtest_list_tests", "--gtest_filter=vector.empty_vector*:*buffering*:*injected*"])
    count = len([line for line in listed.splitlines() if line.startswith("  ")])
    return Suite(folder, count, len([line for line in skipping.splitlines() if line.startswith("  ")]))


def logged(log: Path, failing: str, argv: list[str], env: dict[str, str] | None = None, shown: IO[str] | None = None) -> None:
    """ARGV, its output added to LOG, whose end is shown on SHOWN
    (standard error, unless given) where it fails."""
    with open(log, "a") as out:
        status = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, cwd=TREE, stdin=subprocess.DEVNULL,
                                env=None if env is None else dict(os.environ, **env)).returncode
    if status != 0:
        (shown or sys.stderr).write("".join(log.read_text(errors="replace").splitlines(keepends=True)[-40:]))
        raise Failure(failing)


def tested(suite: Suite, folder: Path, out: Path) -> Callable[[Job], None]:
    """The suite against the program in each of a target's packages in
    the set FOLDER, through qemu-user."""
    def against(job: Job, linking: str, program: Path, where: Path, name: str) -> None:
        row = job.row
        checked(row, linking, program)
        shutil.copytree(suite.folder, where / "suite", symlinks=True)
        config = where / "suite/DartConfiguration.tcl"
        config.write_text(re.sub(r"^BuildDirectory: .*$", f"BuildDirectory: {where}/suite", config.read_text(), flags=re.M))
        log = where / "test.log"
        logged(log, f"the suite against {name}", [
            "ctest", "--test-dir", str(where / "suite"), "-j2", "--no-tests=error", "--output-on-failure"],
            env={"ARGLINES_TEST_PROGRAM": str(program), "QEMU_LD_PREFIX": f"/usr/{row['triplet']}",
                 "ARGLINES_TEST_LAUNCHER": f"qemu-{row['qemu']}-static -L /usr/{row['triplet']}"}, shown=job.log)
        text = log.read_text(errors="replace")
        if f"100% tests passed, 0 tests failed out of {suite.size}" not in text.splitlines():
            job.say(text)
            raise Failure(f"not all {suite.size} tests passed against {name}")
        skipped = [line for line in text.splitlines() if line.endswith("(Skipped)")]
        if len(skipped) != suite.skipped:
            job.say("\n".join(line for line in text.splitlines() if "Skipped" in line))
            raise Failure(f"other tests than the {suite.skipped} expected skipped")
        job.say(f"ok: {name}, {linking}, {suite.size} tests, {suite.skipped} of them skipped")

    def work(job: Job) -> None:
        row = job.row
        packages = [one(f"{folder}/arglines_*_{row['deb']}.deb")]
        if targets.has(row["rpm"]):
            packages.append(one(f"{folder}/arglines-*.{row['rpm']}.rpm"))
        # The i386 tarball's program runs natively below, under the suite
        # built for i686, which proves more than qemu here.
        if targets.has(row["static"]) and row["deb"] != "i386":
            packages.append(one(f"{folder}/arglines-[0-9]*-{row['asset']}.tar.gz"))
        for package in packages:
            where = out / f"{package.name}.d"
            program = unpacked(package, where / "unpacked")
            against(job, "static" if package.name.endswith(".tar.gz") else "dynamic", program, where,
                    f"{package.name}'s arglines")
    return work


def i686_suite(suite: Suite, folder: Path, out: Path, rows: list[Row]) -> None:
    """The whole suite, built for i686, against the i386 tarball natively:
    the tests on a 32-bit word size too, with no emulator."""
    print("\n== the whole suite, built for i686, against the i386 tarball natively", flush=True)
    where = out / "i686-suite"
    program = unpacked(one(f"{folder}/arglines-[0-9]*-i686-unknown-linux-gnu.tar.gz"), Path(f"{where}.unpacked"))
    checked(next(row for row in rows if row["deb"] == "i386"), "static", program)
    log, test_log = Path(f"{where}.log"), Path(f"{where}.test.log")
    # Static, since this machine has no 32-bit C library of its own.
    logged(log, f"configure {where}", ["cmake", "-S", ".", "-B", str(where), *cmake_cross("i686", "i686-linux-gnu"),
                                       "-DARGLINES_WERROR=ON", "-DCMAKE_EXE_LINKER_FLAGS=-static"])
    logged(log, f"build {where}", ["cmake", "--build", str(where), "--target", "arglines_tests"])
    logged(test_log, "the i686 suite", ["ctest", "--test-dir", str(where), f"-j{len(os.sched_getaffinity(0))}",
                                        "--no-tests=error", "--output-on-failure"], env={"ARGLINES_TEST_PROGRAM": str(program)})
    line = f"100% tests passed, 0 tests failed out of {suite.size}"
    if line not in test_log.read_text().splitlines():
        raise Failure(f"the i686 suite did not pass all {suite.size} tests")
    print(line)


def compilers(rows: list[Row]) -> None:
    missing = [f"g++-{row['triplet']}" for row in rows if not shutil.which(f"{row['triplet']}-g++")]
    if missing:
        raise Failure(f"cross compilers are missing: apt-get install {' '.join(missing)}")


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[attr-defined]
    try:
        rows = cross_targets()
        match args:
            case ["targets", *names] if names:
                print(targets.fields(rows, names), end="")
            case ["targets"]:
                raise Failure(f"usage: tools/cross targets FIELD..., of: {' '.join(rows[0])}")
            case ["platforms"]:
                print("".join(f"{row['deb']} linux/{row['platform']}\n" for row in targets.platforms(targets.read())), end="")
            case ["assets"]:
                print("".join(f"{row['deb']} {row['asset']} {row['pacman']}\n" for row in targets.read()
                              if targets.has(row["static"])), end="")
            case ["compilers"]:
                compilers(rows)
            case ["packages", sources, out]:
                compilers(rows)
                revision = one(f"{Path(sources).resolve()}/arglines_*-1.dsc").name.split("_")[1].removesuffix(".dsc")
                folder = Path(out).resolve()
                for part in ("packages", "records", "carried"):
                    (folder / part).mkdir(parents=True, exist_ok=True)
                each_target(folder, rows, packaged(Path(sources).resolve(), revision, folder))
            case ["test", suite_folder, folder, out]:
                suite = suite_of(Path(suite_folder).resolve())
                (Path(out)).mkdir(parents=True, exist_ok=True)
                each_target(Path(out).resolve(), rows, tested(suite, Path(folder).resolve(), Path(out).resolve()))
                i686_suite(suite, Path(folder).resolve(), Path(out).resolve(), rows)
            case ["program", package, folder]:
                print(unpacked(Path(package), Path(folder)))
            case ["cmake", deb]:
                row = next((row for row in rows if row["deb"] == deb), None)
                if row is None:
                    raise Failure(f"tools/targets.tsv has no target {deb}")
                print("\n".join(cmake_cross(row["processor"], row["triplet"])))
            case ["note", version, deb]:
                print(note(version, deb), end="")
            case ["carried", link_map]:
                print("".join(f"{package}\n" for package in carried(Path(link_map))), end="")
            case _:
                raise Failure(USAGE)
    except Failure as failure:
        print(f"cross: {failure.args[0]}", file=sys.stderr)
        return failure.status
    except subprocess.CalledProcessError as failed:
        print(f"cross: {' '.join(map(str, failed.cmd))} failed", file=sys.stderr)
        return 1
    return 0
