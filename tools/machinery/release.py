"""The release set of the commit checked out here, in OUT: what it holds,
and how it is signed and published, is in docs/releasing.md.

    tools/release [--sign KEY [--publish KEY]...] [--repo URL] [--source TARBALL] [--host-only] OUT
    tools/release --packages

KEY is a key ID or fingerprint in gpg's keyring (GNUPGHOME is honoured).
--repo URL makes the keyring and release packages, which point apt, dnf
and zypper at the repositories that URL serves; tools/publish adds the
set to them.  Without --sign, the source package and those packages carry
the --publish keys: how a signed set is rebuilt by someone who has only
its public keys.  --source makes the set of a source tarball, from it
alone, in place of the commit checked out.  --packages prints the Debian
packages that the record of a --repo release would name here.
--host-only leaves out every other architecture and the tests: a set to
try a repository with, not a release.

Each step runs the tools of the source it releases (its tools/cross,
tools/sbom, tools/provenance, tools/rpmbuild), from the source's own
folder, as a builder of the tarball alone would.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from . import gpg, keys, options
from .files import cp, cp_tree, sha256
from .releaseset import named, sums_text
from .run import CommandFailed, Failure

USAGE = "usage: tools/release [--sign KEY [--publish KEY]...] [--repo URL] [--source TARBALL] [--host-only] OUT | --packages"
TREE = Path(__file__).resolve().parents[2]
# What the release uses, as Debian's package names: the part of this
# control file's Build-Depends that no build profile selects.
NEEDS = "tools/needs/debian/control"
# An SRPM's header keeps its .spec file as rpmbuild expanded it: each is
# built in a folder of its own, named relatively, and for one CPU, so that
# no path or CPU count of the builder's is in it.
SRPM_DEFINES = ["--define", "_topdir .", "--define", "_smp_build_ncpus 1"]
# A path that make's and rpmbuild's own expansions would take apart.
ODD = re.compile(r"[\s\x00-\x1f\x7f$'\"\\%`]")


def bash_quoted(text: str) -> str:
    """TEXT as bash's printf %q writes it, for messages that name a path
    as a shell would take it."""
    if text and re.fullmatch(r"[A-Za-z0-9_./:=@+,%^-]+", text):
        return text
    if re.search(r"[\x00-\x1f\x7f]", text):
        return "$'" + "".join({"\n": "\\n", "\t": "\\t", "'": "\\'", "\\": "\\\\"}.get(c, c) if c >= " " or c in "\n\t"
                              else f"\\{ord(c):03o}" for c in text) + "'"
    return "".join(c if re.fullmatch(r"[A-Za-z0-9_./:=@+,%^-]", c) else "\\" + c for c in text) if text else "''"


def say(line: str) -> None:
    print(line, flush=True)


@dataclass
class Run:
    """What the release is asked for, and what it learns as it goes."""
    out: Path
    key: str = ""
    publish: list[str] = field(default_factory=list)
    repo: str = ""
    source: str = ""
    host_only: bool = False
    work: Path = Path()
    fingerprints: list[str] = field(default_factory=list)
    installed: list[str] = field(default_factory=list)
    distro: str = ""
    commit: str = ""
    version: str = ""
    arch: str = ""
    epoch: int = 0
    tarball: str = ""
    revision: str = ""
    asset: dict[str, str] = field(default_factory=dict)
    pacman: dict[str, str] = field(default_factory=dict)
    nocheck: str = ""

    @property
    def sources(self) -> Path:
        return self.work / "sources"


def logged(log: Path, what: str, argv: list[str], cwd: Path | None = None, env: dict[str, str] | None = None) -> None:
    """ARGV, its output added to LOG, whose end is shown where it fails, as WHAT."""
    with open(log, "ab") as out:
        status = subprocess.run(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=None if env is None else dict(os.environ, **env)).returncode
    if status != 0:
        sys.stderr.write("".join(log.read_text(errors="replace").splitlines(keepends=True)[-40:]))
        raise Failure(what)


def output(argv: list[str], cwd: Path | None = None, env: dict[str, str] | None = None, input: str | None = None) -> str:
    return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, text=True, check=True, input=input,
                          env=None if env is None else dict(os.environ, **env)).stdout


def installed() -> list[str]:
    """The packages that the release installs here, with all they need and
    the essential ones, as dpkg-genbuildinfo records a build's: "NAME (=
    VERSION)", a line each.  dpkg-genbuildinfo describes a build, so it is
    given a stand-in for one's output."""
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        (folder / "arglines-needs_0_all.deb").write_bytes(b"")
        (folder / "files").write_text("arglines-needs_0_all.deb devel optional\n")
        record = output(["dpkg-genbuildinfo", "--build=all", f"-c{NEEDS}", "-ldebian/changelog", f"-f{folder}/files",
                         f"-u{folder}", "-O"], env={"DEB_BUILD_PROFILES": ""})
    lines, on = [], False
    for line in record.splitlines():
        if line.startswith("Installed-Build-Depends:"):
            on = True
        elif on and line.startswith(" "):
            lines.append(line[1:].removesuffix(","))
        elif on:
            break
    return lines


def asked(argv: list[str], caller: Path) -> Run:
    given = options.parse(argv, {"--sign", "--repo", "--source"}, USAGE, frozenset({"--host-only"}),
                          many=frozenset({"--publish"}))
    if len(given.args) != 1:
        raise Failure(USAGE)
    run = Run(out=caller / given.args[0], key=given.values.get("--sign", ""), publish=given.many.get("--publish", []),
              repo=given.values.get("--repo", ""), source=given.values.get("--source", ""),
              host_only="--host-only" in given.values)
    if run.source and not run.source.startswith("/"):
        run.source = str(caller / run.source)
    if run.repo:
        if not run.key and not run.publish:
            raise Failure("--repo needs --sign KEY: its packages carry the keys that sign the repositories")
        # It goes into apt's, dnf's and zypper's configuration as it stands.
        if not re.fullmatch(r"(https?|file)://[^\s\x00-\x1f\"'\\]+", run.repo):
            raise Failure(f"--repo takes an http, https or file URL with no blanks or quotes, not {bash_quoted(run.repo)}")
    if run.source and not Path(run.source).is_file():
        raise Failure(f"no source tarball {run.source}")
    # The builds beside OUT go through make's and rpmbuild's own expansions.
    if ODD.search(str(run.out)):
        raise Failure(f"OUT's path, {bash_quoted(str(run.out))}, holds a blank, a quote, $, %, ` or a backslash, which make"
                      " and rpmbuild take for their own: make the set in a folder whose path has none")
    return run


def checks(run: Run) -> None:
    """What the release needs, before anything is made: the packages, a
    clean tree, keys that can sign, and the fingerprints that the packages
    carry."""
    # The release's own time and modes, not the caller's.
    os.umask(0o022)
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    os.environ["LC_ALL"] = "C"
    if not shutil.which("dpkg-checkbuilddeps"):
        raise Failure("dpkg-checkbuilddeps is missing: apt-get install dpkg-dev")
    unmet = subprocess.run(["dpkg-checkbuilddeps", NEEDS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=dict(os.environ, DEB_BUILD_PROFILES=""))
    if unmet.returncode != 0:
        raise Failure(f"{unmet.stdout.strip().removeprefix('dpkg-checkbuilddeps: error: ')}: tools/install-needs installs them")
    run.installed = installed()
    if not run.installed:
        raise Failure("dpkg-genbuildinfo lists no installed packages")
    major = next((m[1] for line in run.installed if (m := re.match(r" *base-files \(= ([0-9]*)", line))), "")
    if not major:
        raise Failure("the build's packages name no base-files")
    run.distro = f"debian-{major}"
    if not run.source and output(["git", "status", "--porcelain", "--untracked-files=no"]).strip():
        raise Failure("the tree has uncommitted changes to tracked files: commit or stash them first")
    # A key that is missing or cannot sign stops the release here, before
    # anything is built.
    if run.key:
        gpg.signing_key_checked(run.key)
    # Each key the packages carry, once, by the fingerprint of its primary
    # key: the signing key first, then the published ones in their order.
    for key in ([run.key] if run.key else []) + run.publish:
        fpr = gpg.fingerprint(key)
        if fpr not in run.fingerprints:
            run.fingerprints.append(fpr)
    # Users compare a download's keys with those that the tree lists: a
    # release signs with, and its packages carry, none other.
    if run.key:
        listed = {key.id for key in keys.read(Path.cwd()) if key.kind == "release"}
        unlisted = [fpr for fpr in run.fingerprints if fpr not in listed]
        if unlisted:
            raise Failure(f"the key {' '.join(unlisted)} is not among those that packaging/keys.tsv lists, which users compare"
                          " a download's keys with: add it (tools/keys add KEY), commit, and release again")


def workspace(run: Run) -> None:
    """OUT, new or empty, and the work folder beside it."""
    if run.out.exists() and any(run.out.iterdir()):
        raise Failure(f"{run.out} is not empty")
    run.out.mkdir(parents=True, exist_ok=True)
    run.out = run.out.resolve()
    # Beside OUT, so that the finished set moves in by renaming.
    run.work = Path(tempfile.mkdtemp(prefix=".release.", dir=run.out.parent))
    # The set, and Debian's records of its .debs' builds, which SHA256SUMS
    # does not list: they tell one build's date and environment.
    for part in ("set", "records", "beside"):
        (run.work / part).mkdir()


def pack(run: Run, folder: Path, top: str, name: str, tarball: Path) -> None:
    """A gzipped tarball of the folder TOP in FOLDER, named NAME inside it."""
    with open(tarball, "wb") as out:
        tar = subprocess.Popen(["tar", "--sort=name", "--owner=root:0", "--group=root:0", f"--mtime=@{run.epoch}",
                                "--mode=go-w,a+r", "--format=gnu", f"--transform=s|^{top}|{name}|", "-C", str(folder),
                                "-cf", "-", top], stdout=subprocess.PIPE)
        gzip = subprocess.run(["gzip", "-9n"], stdin=tar.stdout, stdout=out)
        assert tar.stdout
        tar.stdout.close()
        if tar.wait() != 0 or gzip.returncode != 0:
            raise Failure(f"tar and gzip could not pack {tarball.name}")


def repack(run: Run, tarball: Path, deb: str) -> None:
    """The static tarball TARBALL, of Debian's architecture DEB, packed as
    pack() does and named in the set as binary installers look for it."""
    folder = Path(tempfile.mkdtemp(prefix="repack.", dir=run.work))
    subprocess.run(["tar", "-xzmf", str(tarball), "-C", str(folder)], check=True)
    name = f"arglines-{run.version}-{run.asset[deb]}"
    pack(run, folder, sorted(os.listdir(folder))[0], name, run.work / "set" / f"{name}.tar.gz")


def makepkg_in(folder: Path, *args: str) -> subprocess.CompletedProcess[bytes]:
    """makepkg in FOLDER/startdir with FOLDER/makepkg.conf, as another user
    in a namespace of its own, where FOLDER is /mnt: the build's folders,
    which .BUILDINFO records, are then the same for every builder.
    makepkg refuses to run as root."""
    return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
                           'mount --bind "$1" /mnt && shift && exec unshare --user --map-user=65534 --map-group=65534 -- '
                           'env -C /mnt/startdir BUILDDIR=/mnt/build PKGDEST=/mnt/out SRCDEST=/mnt/startdir '
                           'makepkg --config /mnt/makepkg.conf "$@"', "sh", str(folder), *args],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def in_step(run: Run) -> None:
    """Our own packaging of this release is in step with it.  A
    distribution's own revision of it need not be: configure and the
    builds read none of it."""
    when = datetime.fromtimestamp(run.epoch, timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000")
    day = datetime.fromtimestamp(run.epoch, timezone.utc).strftime("%a %b %d %Y")

    def parsed(changelog: str, name: str) -> str:
        return output(["dpkg-parsechangelog", "-l", changelog, "-S", name]).strip()
    for changelog, package, version in [("debian/changelog", "arglines", f"{run.version}-1"),
                                        ("packaging/arglines-archive-keyring/debian/changelog", "arglines-archive-keyring",
                                         run.version)]:
        if (parsed(changelog, "Source"), parsed(changelog, "Version"), parsed(changelog, "Timestamp")) != \
                (package, version, str(run.epoch)):
            raise Failure(f"{changelog}'s newest entry must be {package} ({version}), dated {when} as CHANGELOG's is; it is "
                          f"{parsed(changelog, 'Source')} ({parsed(changelog, 'Version')}), dated {parsed(changelog, 'Date')}")

    def first(pattern: str, text: str) -> str:
        found = re.search(pattern, text, re.M)
        return found[0] if found else ""
    for spec in ("arglines.spec", "packaging/rpm/arglines-release/arglines-release.spec"):
        text = Path(spec).read_text()
        entry = first(r"^\* .*$", text)
        if not re.search(rf"^Version: *{re.escape(run.version)}$", text, re.M) or \
                not re.fullmatch(rf"\* {day} .* - {re.escape(run.version)}-1", entry):
            raise Failure(f'{spec} must say Version: {run.version}, and its newest changelog entry "* {day} NAME <ADDRESS> - '
                          f'{run.version}-1"; it says "{first(r"^Version:.*$", text)}" and "{entry}"')
    for pkgbuild in ("packaging/arch/PKGBUILD", "packaging/arch/static/PKGBUILD"):
        text = Path(pkgbuild).read_text()
        if not re.search(rf"^pkgver={re.escape(run.version)}$", text, re.M) or not re.search(r"^pkgrel=1$", text, re.M):
            raise Failure(f'{pkgbuild} must say pkgver={run.version} and pkgrel=1; it says "{first(r"^pkgver=.*$", text)}" '
                          f'and "{first(r"^pkgrel=.*$", text)}"')
    # .SRCINFO, which the AUR reads, is what makepkg makes of the PKGBUILD.
    srcinfo = run.work / "srcinfo"
    (srcinfo / "startdir").mkdir(parents=True)
    cp("packaging/arch/PKGBUILD", srcinfo / "startdir")
    cp("packaging/arch/makepkg.conf", srcinfo)
    made = makepkg_in(srcinfo, "--printsrcinfo").stdout
    if made != Path("packaging/arch/.SRCINFO").read_bytes():
        raise Failure("packaging/arch/.SRCINFO is not what makepkg --printsrcinfo makes of packaging/arch/PKGBUILD: write it"
                      " so (tools/bump keeps them in step)")
    # Debian's format of LICENSE's text, after its name and copyright lines.
    body = Path("LICENSE").read_text().splitlines()[4:]
    license = "License: Expat\n" + "\n".join(" " + (line if line else ".") for line in body)
    for copyright in ("debian/copyright", "packaging/arglines-archive-keyring/debian/copyright"):
        text = Path(copyright).read_text().rstrip("\n") + "\n"
        if f"\n{license}\n" not in text:
            raise Failure(f"{copyright}'s License: Expat paragraph is not LICENSE's text")


def source_tree(run: Run) -> None:
    """The source, from the commit checked out or the tarball given, and
    the commit it is of; the release goes on in its folder."""
    if run.source:
        say(f"release: the source, from {Path(run.source).name}")
        (run.work / "source").mkdir()
        subprocess.run(["tar", "-xzmf", run.source, "--strip-components=1", "-C", str(run.work / "source")], check=True)
    else:
        say(f"release: the source, as git tracks it at {output(['git', 'rev-parse', '--short', 'HEAD']).strip()}")
        archive = subprocess.Popen(["git", "archive", "--format=tar", "--prefix=source/", "HEAD"], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-xm", "-C", str(run.work)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise Failure("git archive HEAD")
    os.chdir(run.work / "source")
    # The commit the source is of: git archive writes it in (export-subst).
    commit = Path("packaging/container/commit").read_text().strip()
    run.commit = commit if re.fullmatch(r"[0-9a-f]{40}", commit) else ""


def host_tarball(run: Run) -> None:
    """The host's static tarball, whose configure tells the version, the
    architecture and the release's time."""
    say("release: the host's static tarball, from the musl build")
    # Each static tarball's name in the set, and pacman's name of its
    # architecture, by Debian's.
    for line in output(["tools/cross", "assets"]).splitlines():
        deb, name, pacman = line.split()
        run.asset[deb], run.pacman[deb] = name, pacman
    musl, log = run.work / "musl", run.work / "musl.log"
    with open(log, "wb") as out:
        configured = subprocess.run(["cmake", "-S", ".", "-B", str(musl), "-DBUILD_TESTING=OFF", "-DARGLINES_MUSL=ON"],
                                    stdout=out, stderr=subprocess.STDOUT)
    if configured.returncode != 0:
        # CMake's own words, without the log that goes with the work folder.
        words, on = [], False
        for line in log.read_text(errors="replace").splitlines():
            if line.startswith("CMake Error"):
                on = True
                words.append(line)
            elif on and re.match(r"(--|See also|Call Stack)", line):
                break
            elif on and line.strip():
                words.append(line.lstrip(" "))
        said = " ".join(words) or " ".join(log.read_text(errors="replace").splitlines()[-5:])
        raise Failure(f"configure refuses this source: {said}")
    config = (musl / "CPackConfig.cmake").read_text()

    def value(name: str) -> str:
        found = re.search(rf'^set\({name} "(.*)"\)$', config, re.M)
        return found[1] if found else ""
    run.version, run.arch = value("CPACK_PACKAGE_VERSION"), value("CPACK_SYSTEM_NAME").removeprefix("Linux-")
    epoch = value("CPACK_ARGLINES_SOURCE_DATE_EPOCH")
    if not (run.version and run.arch and epoch):
        raise Failure("the build names no version, architecture or time")
    run.epoch = int(epoch)
    # A Release dated later than now would hold every later release back for apt.
    now = datetime.now(timezone.utc)
    if run.epoch > now.timestamp():
        newest = datetime.fromtimestamp(run.epoch, timezone.utc).strftime("%Y-%m-%d %H:%M")
        raise Failure(f"CHANGELOG's newest entry, {run.version} ({newest} UTC), is after now ({now.strftime('%Y-%m-%d %H:%M')}"
                      " UTC): release it once that time has come, or date it earlier (tools/bump --date)")
    # Each package's newest entry is this release at its time (RPM's has
    # the day alone): dpkg takes the packages' time from debian/changelog,
    # and rpmbuild from here.
    in_step(run)
    os.environ["SOURCE_DATE_EPOCH"] = str(run.epoch)
    # The tarball's package note, as tools/cross gives the others theirs,
    # and the link map that tells what the program carries inside.
    logged(log, "configure musl's package note", [
        "cmake", "-B", str(musl), f"-DARGLINES_PACKAGE_NOTE={output(['tools/cross', 'note', run.version, run.arch])}",
        f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map={run.work}/arglines.map"])
    logged(log, "build musl", ["cmake", "--build", str(musl)])
    (run.work / "carried").mkdir()
    (run.work / "carried" / run.arch).write_text(output(["tools/cross", "carried", f"{run.work}/arglines.map"]))
    logged(log, "cpack -G TGZ", ["cpack", "-G", "TGZ"], cwd=musl)
    repack(run, musl / f"arglines-{run.version}-Linux-{run.arch}.tar.gz", run.arch)


def signed(run: Run, what: str, data: Path, signature: Path, armor: bool = True) -> None:
    if subprocess.run(["gpg", "--batch", "--quiet", "--local-user", run.key, *(["--armor"] if armor else []), "--detach-sign",
                       "--output", str(signature), str(data)]).returncode != 0:
        raise Failure(f"gpg could not sign {what}")


def source_tarball(run: Run) -> None:
    """The source tarball, signed with --sign."""
    run.tarball = f"arglines-{run.version}.tar.gz"
    pack(run, run.work, "source", f"arglines-{run.version}", run.work / "set" / run.tarball)
    if run.key:
        signed(run, run.tarball, run.work / "set" / run.tarball, run.work / f"{run.tarball}.asc")
    elif run.source and Path(f"{run.source}.asc").is_file():
        # A signed set rebuilt without its key: the source package names the
        # tarball's signature, as it was published.
        cp(f"{run.source}.asc", run.work / f"{run.tarball}.asc")


def exported(fingerprints: list[str], armor: bool = False) -> bytes:
    return subprocess.run(["gpg", "--batch", *(["--armor"] if armor else []), "--export", *fingerprints],
                          stdout=subprocess.PIPE, check=True).stdout


def debian_packages(run: Run) -> None:
    """The Debian source package, and the host's .deb built from it."""
    say("release: the Debian source package, and the host's .deb from it")
    sources, version = run.sources, run.version
    sources.mkdir()
    cp(run.work / "set" / run.tarball, sources / f"arglines_{version}.orig.tar.gz")
    if (run.work / f"{run.tarball}.asc").is_file():
        cp(run.work / f"{run.tarball}.asc", sources / f"arglines_{version}.orig.tar.gz.asc")
    subprocess.run(["tar", "-xzf", str(sources / f"arglines_{version}.orig.tar.gz"), "-C", str(sources)], check=True)
    # uscan checks a new upstream tarball against the keys of this release.
    if run.fingerprints:
        (sources / f"arglines-{version}/debian/upstream/signing-key.asc").write_bytes(exported(run.fingerprints, armor=True))
    # The suite runs in both builds of the host's packages, but in a set
    # that is not a release (--host-only), or where the caller's
    # DEB_BUILD_OPTIONS say nocheck, as a rebuild that compares bytes does:
    # the tests change none.
    deb_check: list[str] = []
    if run.host_only or "nocheck" in os.environ.get("DEB_BUILD_OPTIONS", "").split():
        deb_check, run.nocheck = ["-Pnocheck"], "nocheck"
    # The source package alone, then the .deb and its records, as a build
    # daemon makes them from the .dsc.
    log = run.work / "deb.log"
    logged(log, "dpkg-source -b", ["dpkg-source", "-b", f"arglines-{version}"], cwd=sources)
    logged(log, "dpkg-buildpackage", ["dpkg-buildpackage", "-b", "-us", "-uc", *deb_check], cwd=sources / f"arglines-{version}",
           env={"DEB_BUILD_OPTIONS": run.nocheck})
    run.revision = f"{version}-1"
    for name in (f"arglines_{run.revision}.dsc", f"arglines_{run.revision}.debian.tar.xz", f"arglines_{run.revision}_{run.arch}.deb"):
        cp(sources / name, run.work / "set")
    for name in (f"arglines_{run.revision}_{run.arch}.buildinfo", f"arglines_{run.revision}_{run.arch}.changes"):
        cp(sources / name, run.work / "records")
    shutil.rmtree(sources / f"arglines-{version}")


def rpm_packages(run: Run) -> None:
    """The SRPM, and the host's .rpm rebuilt from it."""
    say("release: the SRPM, and the host's .rpm from it")
    srpm = run.work / "srpm"
    (srpm / "SOURCES").mkdir(parents=True)
    cp(run.work / "set" / run.tarball, srpm / "SOURCES")
    spec = subprocess.run(["tar", "-xOzf", str(run.work / "set" / run.tarball), f"arglines-{run.version}/arglines.spec"],
                          stdout=subprocess.PIPE, check=True).stdout
    (srpm / "arglines.spec").write_bytes(spec)
    log = run.work / "rpm.log"
    logged(log, "rpmbuild -bs", [str(run.work / "source/tools/rpmbuild"), *SRPM_DEFINES, "-bs", "arglines.spec"], cwd=srpm)
    cp(srpm / f"SRPMS/arglines-{run.revision}.src.rpm", run.sources)
    logged(log, "rpmbuild --rebuild", ["tools/rpmbuild", "--define", f"_topdir {run.work}/rpmbuild",
                                       *(["--without", "check"] if run.nocheck else []), "--rebuild",
                                       str(run.sources / f"arglines-{run.revision}.src.rpm")])
    rpm_arch = output(["rpm", "--eval", "%_arch"]).strip()
    cp(run.sources / f"arglines-{run.revision}.src.rpm", run.work / "set")
    cp(run.work / f"rpmbuild/RPMS/{rpm_arch}/arglines-{run.revision}.{rpm_arch}.rpm", run.work / "set")


def other_architectures(run: Run) -> None:
    """Every other architecture's packages (tools/cross)."""
    say("release: every other architecture's packages")
    cross = run.work / "cross"
    logged(run.work / "cross.log", "the cross builds", ["tools/cross", "packages", str(run.sources), str(cross)])
    for package in sorted((cross / "packages").iterdir()):
        if package.name.endswith(".tar.gz"):
            repack(run, package, package.name.split("-Linux-")[-1].removesuffix(".tar.gz"))
        else:
            cp(package, run.work / "set")
    for part in ("records", "carried"):
        for file in sorted((cross / part).iterdir()):
            cp(file, run.work / part)


def arch_packages(run: Run) -> None:
    """The packages for pacman: one of each static tarball whose
    architecture an Arch-family distribution has, by makepkg from
    packaging/arch/static; and the Arch source package,
    packaging/arch/PKGBUILD with the sum of this release's tarball and the
    fingerprints of its keys written in."""
    say("release: the packages for pacman, by makepkg")
    builds = []
    for deb, pacman in run.pacman.items():
        static = run.work / "set" / f"arglines-{run.version}-{run.asset[deb]}.tar.gz"
        if pacman == "-" or not static.is_file():
            continue
        folder = run.work / "pacman" / pacman
        (folder / "startdir").mkdir(parents=True)
        (folder / "out").mkdir()
        cp("packaging/arch/static/PKGBUILD", folder / "startdir")
        cp(static, folder / "startdir" / f"arglines-{run.version}-{pacman}.tar.gz")
        (folder / "makepkg.conf").write_text(Path("packaging/arch/makepkg.conf").read_text() + f"CARCH={pacman}\n")
        log = open(f"{folder}.log", "wb")
        builds.append((folder, log, subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
             'mount --bind "$1" /mnt && shift && exec unshare --user --map-user=65534 --map-group=65534 -- '
             'env -C /mnt/startdir BUILDDIR=/mnt/build PKGDEST=/mnt/out SRCDEST=/mnt/startdir '
             'makepkg --config /mnt/makepkg.conf "$@"', "sh", str(folder), "--nodeps", "--noconfirm"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)))
    failed = []
    for folder, log, build in builds:
        build.wait()
        log.close()
        if build.returncode != 0:
            failed.append(folder)
    for folder in sorted(failed):
        print("".join(Path(f"{folder}.log").read_text(errors="replace").splitlines(keepends=True)[-20:]), end="", flush=True)
    if failed:
        raise Failure(f"makepkg, for {' '.join(folder.name for folder in sorted(failed))}")
    for package in sorted(glob.glob(f"{run.work}/pacman/*/out/*.pkg.tar.zst")):
        cp(package, run.work / "set")

    # Without keys there is no signature to check the tarball by.
    if not run.fingerprints:
        return
    folder = run.work / "arch/arglines"
    folder.mkdir(parents=True)
    digest = hashlib.sha256((run.work / "set" / run.tarball).read_bytes()).hexdigest()
    fingerprints = " ".join(f"'{fpr}'" for fpr in run.fingerprints)
    # It fetches the tarball from where the set is published: --repo's
    # URL, or the project's, the PKGBUILD's url.
    pkgbuild = Path("packaging/arch/PKGBUILD").read_text()
    project = re.search(r"^url='(.*)'$", pkgbuild, re.M)
    if not project:
        raise Failure("packaging/arch/PKGBUILD has no url='…' line")
    served = run.repo.removesuffix("/") + "/" if run.repo else project[1]
    lines = []
    for line in pkgbuild.splitlines(keepends=True):
        line = line.replace("'@SHA256@'", f"'{digest}'", 1)
        if line.rstrip("\n") == "validpgpkeys=(@FINGERPRINTS@)":
            line = f"validpgpkeys=({fingerprints})\n"
        if line.startswith('source=("$url$pkgver/'):
            line = f'source=("{served}$pkgver/' + line[len('source=("$url$pkgver/'):]
        lines.append(line)
    (folder / "PKGBUILD").write_text("".join(lines))
    # .SRCINFO as makepkg --printsrcinfo writes it (in_step checks the
    # tree's), with the same values written in.
    srcinfo, start = [], f"\tsource = {project[1]}"
    for line in Path("packaging/arch/.SRCINFO").read_text().splitlines():
        if line == "\tsha256sums = @SHA256@":
            srcinfo.append(f"\tsha256sums = {digest}")
        elif line.startswith(start):
            srcinfo.append(f"\tsource = {served}" + line[len(start):])
        elif line == "\tvalidpgpkeys = @FINGERPRINTS@":
            srcinfo += [f"\tvalidpgpkeys = {fpr}" for fpr in run.fingerprints]
        else:
            srcinfo.append(line)
    (folder / ".SRCINFO").write_text("".join(line + "\n" for line in srcinfo))
    both = (folder / "PKGBUILD").read_text() + (folder / ".SRCINFO").read_text()
    if re.search(r"@[A-Z]*@", both):
        raise Failure("packaging/arch/PKGBUILD or .SRCINFO holds a value that the release does not write in")
    if f'source=("{served}$pkgver/' not in (folder / "PKGBUILD").read_text() or \
            f"\tsource = {served}{run.version}/" not in (folder / ".SRCINFO").read_text():
        raise Failure("packaging/arch/PKGBUILD's or .SRCINFO's source is not the project's URL, which the release writes the"
                      " set's in place of")
    pack(run, run.work / "arch", "arglines", "arglines", run.work / "set" / f"arglines-{run.version}-1.src.tar.gz")


def image(run: Run) -> None:
    """The container image, for each platform that tools/cross names and
    the set has a static tarball of: packaging/container/Containerfile
    built by buildah around that tarball's program, at the release's time
    and with nothing of the builder's, and one index of them all, as an
    OCI layout in a tarball (the oci-archive that skopeo and podman read)."""
    containers = run.work / "containers"
    buildah = ["buildah", "--root", f"{containers}/root", "--runroot", f"{containers}/run", "--storage-driver", "vfs"]
    created = datetime.fromtimestamp(run.epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if not run.commit:
        raise Failure("the source names no commit")
    description = re.search(r"^\.Nd (.*)$", Path("arglines.1").read_text(), re.M)
    homepage = re.search(r"^Homepage: (.*)$", Path("debian/control").read_text(), re.M)
    annotations = []
    for annotation in ["title=arglines", f"description={description[1] if description else ''}", f"version={run.version}",
                       f"revision={run.commit}", f"source={homepage[1] if homepage else ''}", "licenses=MIT",
                       f"created={created}"]:
        annotations += ["--annotation", f"org.opencontainers.image.{annotation}"]
    log = run.work / "image.log"
    logged(log, "buildah manifest create", [*buildah, "manifest", "create", "arglines"])
    for line in output(["tools/cross", "platforms"]).splitlines():
        deb, platform = line.split()
        static = run.work / "set" / f"arglines-{run.version}-{run.asset[deb]}.tar.gz"
        if not static.is_file():
            continue
        folder = containers / deb
        folder.mkdir(parents=True)
        subprocess.run(["tar", "-xzf", str(static), "-C", str(folder), "--strip-components=2",
                        f"arglines-{run.version}-{run.asset[deb]}/bin/arglines"], check=True)
        cp("LICENSE", folder)
        name = f"localhost/arglines-{deb}"
        logged(log, f"buildah build --platform {platform}", [
            *buildah, "build", "--quiet", "--platform", platform, "--timestamp", str(run.epoch), "--omit-history",
            "--identity-label=false", *annotations, "--tag", name, "--file", "packaging/container/Containerfile", str(folder)])
        built = output([*buildah, "inspect", "--type", "image", "--format",
                        "{{.OCIv1.OS}}/{{.OCIv1.Architecture}}/{{.OCIv1.Variant}}", name]).strip()
        if built.removesuffix("/") != platform:
            # buildah 1.28 writes arm/v5 as arm/v7: the platform is set
            # again, and the image committed anew, its layer squashed back
            # to one.
            with open(log, "a") as errors:
                container = subprocess.run([*buildah, "from", "--quiet", "--pull=never", name], stdout=subprocess.PIPE,
                                           stderr=errors, text=True).stdout.strip()
            parts = platform.split("/") + [""]
            logged(log, f"buildah config {platform}", [*buildah, "config", *annotations, "--os", "linux", "--arch", parts[1],
                                                       "--variant", parts[2], container])
            logged(log, f"buildah commit {platform}", [*buildah, "commit", "--quiet", "--squash", "--timestamp", str(run.epoch),
                                                       "--omit-history", "--identity-label=false", "--rm", container, name])
        logged(log, f"buildah manifest add {platform}", [*buildah, "manifest", "add", "arglines", name])
    logged(log, "buildah manifest push", [*buildah, "manifest", "push", "--quiet", "--all", "--format", "oci", "arglines",
                                          f"oci:{containers}/layout:{run.version}"])
    subprocess.run(["tar", "--sort=name", "--owner=root:0", "--group=root:0", f"--mtime=@{run.epoch}", "--mode=go-w,a+r",
                    "--format=ustar", "-C", f"{containers}/layout", "-cf", str(run.work / "set" / f"arglines-{run.version}.oci.tar"),
                    "oci-layout", "index.json", "blobs"], check=True)
    # Its files belong to the ids of buildah's user namespace, where it
    # runs rootless: buildah removes them.
    subprocess.run([*buildah, "rmi", "--all", "--force"], stdout=subprocess.DEVNULL)
    shutil.rmtree(containers)


def first_replaced(path: Path, pattern: str, replacement: str) -> None:
    """sed's 0,/PATTERN/ s//REPLACEMENT/: the first line that PATTERN
    matches, replaced."""
    path.write_text(re.sub(pattern, lambda m: replacement.replace("\\1", m[1]), path.read_text(), count=1, flags=re.M))


def url_written(path: Path, repo: str) -> None:
    path.write_text("".join(line.replace("@URL@", repo, 1) for line in path.read_text().splitlines(keepends=True)))


def repo_packages(run: Run) -> None:
    """The keyring and release packages, which point apt, dnf and zypper
    at the release's repositories and carry the keys they trust, each
    built by its distribution's tools from its source tree in packaging/,
    filled in with what only the release knows: the keys and the URL.
    arglines depends on neither: apt keeps back an upgrade that brings a
    new dependency."""
    keyring = run.work / "keyring"
    folder = keyring / f"arglines-archive-keyring-{run.version}"
    keyring.mkdir()
    cp_tree("packaging/arglines-archive-keyring", folder)
    with open(folder / "arglines-archive-keyring.gpg", "ab") as file:
        for fpr in run.fingerprints:
            file.write(exported([fpr]))
    url_written(folder / "arglines.sources", run.repo)
    # The newest changelog entry names the keys, so that a key change
    # shows in the package that users install.
    listed = "\n".join(f"    - {fpr}" for fpr in run.fingerprints)
    first_replaced(folder / "debian/changelog", r"^(  \* .*)$", f"\\1\n  * Its keys, by fingerprint:\n{listed}")
    log = run.work / "keyring.log"
    logged(log, "dpkg-source -b, the keyring", ["dpkg-source", "-b", "."], cwd=folder)
    logged(log, "dpkg-buildpackage, the keyring", ["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=folder)
    for name in (f"arglines-archive-keyring_{run.version}.dsc", f"arglines-archive-keyring_{run.version}.tar.xz",
                 f"arglines-archive-keyring_{run.version}_all.deb"):
        cp(keyring / name, run.work / "set")
    for record in sorted(glob.glob(f"{keyring}/arglines-archive-keyring_{run.version}_*.buildinfo")) + \
            sorted(glob.glob(f"{keyring}/arglines-archive-keyring_{run.version}_*.changes")):
        cp(record, run.work / "records")

    # dnf and zypper check the metadata's signature and each package's,
    # and stop where the repository cannot be had rather than go on
    # without it.
    folder = run.work / "release-srpm"
    (folder / "SOURCES").mkdir(parents=True)
    cp("packaging/rpm/arglines-release/arglines-release.spec", folder)
    for name in ("packaging/rpm/arglines-release/arglines.repo", "packaging/rpm/arglines-release/README", "LICENSE"):
        cp(name, folder / "SOURCES")
    # dnf and zypper import each key of the file that gpgkey names.
    with open(folder / "SOURCES/RPM-GPG-KEY-arglines", "ab") as file:
        for fpr in run.fingerprints:
            file.write(exported([fpr], armor=True))
    for name in ("SOURCES/arglines.repo", "SOURCES/README"):
        url_written(folder / name, run.repo)
    listed = "\n".join(f"  {fpr}" for fpr in run.fingerprints)
    first_replaced(folder / "arglines-release.spec", r"^(- .*)$", f"\\1\n- Its keys, by fingerprint:\n{listed}")
    logged(log, "rpmbuild -bs, the release package", [str(run.work / "source/tools/rpmbuild"), *SRPM_DEFINES, "-bs",
                                                       "arglines-release.spec"], cwd=folder)
    logged(log, "rpmbuild --rebuild, the release package", [
        "tools/rpmbuild", "--define", f"_topdir {run.work}/release-rpm", "--rebuild",
        str(folder / f"SRPMS/arglines-release-{run.version}-1.src.rpm")])
    cp(folder / f"SRPMS/arglines-release-{run.version}-1.src.rpm", run.work / "set")
    cp(run.work / f"release-rpm/RPMS/noarch/arglines-release-{run.version}-1.noarch.rpm", run.work / "set")


def sbom(run: Run) -> None:
    """The SBOM, of every artifact and what each static program carries."""
    say("release: the SBOM, of every artifact and what each program carries")
    (run.work / "installed").write_text("".join(line + "\n" for line in run.installed))
    document = run.work / f"arglines-{run.version}.cdx.json"
    with open(document, "wb") as out:
        if subprocess.run(["tools/sbom", "--version", run.version, "--time", str(run.epoch), "--commit", run.commit,
                           *(["--url", run.repo] if run.repo else []), "--distro", run.distro, "--installed",
                           str(run.work / "installed"), "--carried", str(run.work / "carried"), str(run.work / "set")],
                          stdout=out).returncode != 0:
            raise Failure("tools/sbom")
    (run.work / "installed").unlink()
    document.rename(run.work / "set" / document.name)


def digests(path: Path) -> dict[str, str]:
    data = path.read_bytes()
    return {name: hashlib.new(name, data).hexdigest() for name in ("md5", "sha1", "sha256")}


def record(run: Run) -> None:
    """The build record, in Debian's .buildinfo form: what was built, from
    what, with which packages (those that the needs file names, as
    dpkg-genbuildinfo found them installed), in what environment.  Two
    builders with the same packages write the same record."""
    names = sorted(os.listdir(run.work / "set"))
    arches = sorted({m[1] for name in names if (m := re.fullmatch(r"[^_]*_[^_]*_(.*)\.deb", name))})
    lines = ["Format: 1.0", "Source: arglines", "Binary: arglines" + (" arglines-archive-keyring" if run.repo else ""),
             f"Architecture: source {' '.join(arches)}", f"Version: {run.version}"]
    sums = {name: digests(run.work / "set" / name) for name in names}
    for algorithm, title in (("md5", "Md5"), ("sha1", "Sha1"), ("sha256", "Sha256")):
        lines.append(f"Checksums-{title}:")
        lines += [f" {sums[name][algorithm]} {(run.work / 'set' / name).stat().st_size} {name}" for name in names]
    lines += [f"Build-Origin: {output(['dpkg-vendor', '--query', 'Vendor']).strip()}",
              f"Build-Architecture: {output(['dpkg', '--print-architecture']).strip()}",
              f"Build-Date: {datetime.fromtimestamp(run.epoch, timezone.utc).strftime('%a, %d %b %Y %H:%M:%S +0000')}",
              f"Needs: {NEEDS}", "Installed-Build-Depends:"]
    lines += [f" {line}," for line in run.installed[:-1]] + [f" {run.installed[-1]}"]
    lines += ["Environment:", ' LC_ALL="C"', f' SOURCE_DATE_EPOCH="{run.epoch}"']
    buildinfo = run.work / f"arglines-{run.version}.buildinfo"
    buildinfo.write_text("".join(line + "\n" for line in lines))
    buildinfo.rename(run.work / "set" / buildinfo.name)


def signed_set(run: Run) -> None:
    """SHA256SUMS and the provenance, the signatures with --sign, and the
    finished set moved into OUT."""
    work, names = run.work, sorted(os.listdir(run.work / "set"))
    sums = sums_text({name: sha256(work / "set" / name) for name in names})
    (work / "SHA256SUMS").write_text(sums)
    # The provenance of all that SHA256SUMS lists, and so beside it, not in it.
    cp(work / "SHA256SUMS", work / "set")
    statement = work / f"arglines-{run.version}.intoto.json"
    with open(statement, "wb") as out:
        if subprocess.run(["tools/provenance", "--distro", run.distro, *(["--url", run.repo] if run.repo else []),
                           str(work / "set")], stdout=out).returncode != 0:
            raise Failure("tools/provenance")
    (work / "set/SHA256SUMS").unlink()
    if run.key:
        signed(run, "SHA256SUMS", work / "SHA256SUMS", work / "SHA256SUMS.asc")
        # pacman checks each package by its own signature, beside it.
        for package in named(names, "pacman"):
            signed(run, package.name, work / "set" / package.name, work / "beside" / f"{package.name}.sig", armor=False)
        for changes in sorted((work / "records").glob("*.changes")):
            logged(work / "debsign.log", f"debsign {changes.name}", ["debsign", "--no-conf", f"-k{run.key}", str(changes)])
    # Each static tarball's SHA-256 in a file of its own, where installers
    # that read no SHA256SUMS look.
    for tarball in named(names, "static"):
        (work / "beside" / f"{tarball.name}.sha256").write_text(
            sums_text({tarball.name: sha256(work / "set" / tarball.name)}))
    builds = len(list((work / "records").glob("*.changes")))
    # Beside a signed set, the public keys that check it: those its packages carry.
    if run.key:
        (work / "arglines-keys.gpg").write_bytes(exported(run.fingerprints))
    for part in ("set", "records"):
        for file in sorted((work / part).iterdir()):
            file.rename(run.out / file.name)
    if run.key:
        for name in ("SHA256SUMS.asc", f"{run.tarball}.asc", "arglines-keys.gpg"):
            (work / name).rename(run.out / name)
    for file in sorted((work / "beside").iterdir()):
        file.rename(run.out / file.name)
    statement.rename(run.out / statement.name)
    (work / "SHA256SUMS").rename(run.out / "SHA256SUMS")
    said = "1 build" if builds == 1 else f"{builds} builds"
    say(f"release: {len(sums.splitlines())} files and SHA256SUMS, and the records of {said}, in {run.out}"
        + (f", signed by {run.key}" if run.key else ""))


def release(argv: list[str]) -> None:
    caller = Path.cwd()
    os.chdir(TREE)
    if argv[:1] == ["--packages"]:
        if len(argv) != 1:
            raise Failure(USAGE)
        print("".join(line + "\n" for line in installed()), end="")
        return
    run = asked(argv, caller)
    checks(run)
    workspace(run)
    try:
        source_tree(run)
        host_tarball(run)
        source_tarball(run)
        debian_packages(run)
        rpm_packages(run)
        if not run.host_only:
            other_architectures(run)
        arch_packages(run)
        say("release: the container image, of every platform with a static tarball")
        image(run)
        if run.repo:
            say(f"release: the keyring and release packages, for {run.repo}")
            repo_packages(run)
        sbom(run)
        record(run)
        signed_set(run)
    finally:
        os.chdir(caller)
        shutil.rmtree(run.work, ignore_errors=True)


def main(argv: list[str] | None = None) -> int:
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[attr-defined]
    try:
        release(sys.argv[1:] if argv is None else argv)
    except Failure as failure:
        print(f"release: {failure.args[0]}", file=sys.stderr)
        return failure.status
    except (subprocess.CalledProcessError, CommandFailed) as failed:
        print(f"release: {failed}", file=sys.stderr)
        return 1
    return 0
