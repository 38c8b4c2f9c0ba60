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
tools/sbom, tools/provenance, tools/rpmbuild) and reads its tables (its
tools/targets.tsv), from the source's own folder, as a builder of the
tarball alone would.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime, timezone
from pathlib import Path

from . import formats, gpg, keys, options, static, targets
from .building import Run, exported, logged, makepkg, output, pack, say, signed
from .files import cp, sha256
from .releaseset import sums_text
from .run import CommandFailed, Failure

USAGE = "usage: tools/release [--sign KEY [--publish KEY]...] [--repo URL] [--source TARBALL] [--host-only] OUT | --packages"
TREE = Path(__file__).resolve().parents[2]
# What the release uses, as Debian's package names: the part of this
# control file's Build-Depends that no build profile selects.
NEEDS = "tools/needs/debian/control"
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
    made = subprocess.run(makepkg(srcinfo, "--printsrcinfo"), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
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
    run.targets = targets.read(Path.cwd())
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
    static.built(run, musl, log)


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


def other_architectures(run: Run) -> None:
    """Every other architecture's packages (tools/cross)."""
    say("release: every other architecture's packages")
    cross = run.work / "cross"
    logged(run.work / "cross.log", "the cross builds", ["tools/cross", "packages", str(run.sources), str(cross)])
    for package in sorted((cross / "packages").iterdir()):
        if package.name.endswith(".tar.gz"):
            static.repack(run, package)
        else:
            cp(package, run.work / "set")
    for part in ("records", "carried"):
        for file in sorted((cross / part).iterdir()):
            cp(file, run.work / part)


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
    for module in formats.ALL:
        module.beside(run, names)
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
        for module in formats.FROM_SOURCE:
            module.built(run)
        if not run.host_only:
            other_architectures(run)
        for module in formats.FROM_STATIC:
            module.built(run)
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
