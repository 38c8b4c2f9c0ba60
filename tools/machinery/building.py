"""What the release's steps share, each format's among them: the run,
with what the release is asked for and learns as it goes; its logged
steps; tarballs packed the same by every builder; the keys exported and
signatures made."""
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

from .run import Failure
from .targets import Row

# An SRPM's header keeps its .spec file as rpmbuild expanded it: each is
# built in a folder of its own, named relatively, and for one CPU, so that
# no path or CPU count of the builder's is in it.
SRPM_DEFINES = ["--define", "_topdir .", "--define", "_smp_build_ncpus 1"]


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
    # The source's tools/targets.tsv, a row each architecture.
    targets: list[Row] = field(default_factory=list)
    nocheck: str = ""

    @property
    def sources(self) -> Path:
        return self.work / "sources"


def homepage() -> str:
    """The project's homepage, as debian/control gives it, in the tree
    that is released."""
    found = re.search(r"^Homepage: (.*)$", Path("debian/control").read_text(), re.M)
    return found[1].strip() if found else ""


def description() -> str:
    """What arglines is, in a line: the manual page's .Nd, in the tree
    that is released."""
    found = re.search(r"^\.Nd (.*)$", Path("arglines.1").read_text(), re.M)
    return found[1].strip() if found else ""


def say(line: str) -> None:
    print(line, flush=True)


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


def makepkg(folder: Path, *args: str) -> list[str]:
    """makepkg in FOLDER/startdir with FOLDER/makepkg.conf, as another user
    in a namespace of its own, where FOLDER is /mnt: the build's folders,
    which .BUILDINFO records, are then the same for every builder.
    makepkg refuses to run as root."""
    return ["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
            'mount --bind "$1" /mnt && shift && exec unshare --user --map-user=65534 --map-group=65534 -- '
            'env -C /mnt/startdir BUILDDIR=/mnt/build PKGDEST=/mnt/out SRCDEST=/mnt/startdir '
            'makepkg --config /mnt/makepkg.conf "$@"', "sh", str(folder), *args]


def signed(run: Run, what: str, data: Path, signature: Path, armor: bool = True) -> None:
    if subprocess.run(["gpg", "--batch", "--quiet", "--local-user", run.key, *(["--armor"] if armor else []), "--detach-sign",
                       "--output", str(signature), str(data)]).returncode != 0:
        raise Failure(f"gpg could not sign {what}")


def exported(fingerprints: list[str], armor: bool = False) -> bytes:
    return subprocess.run(["gpg", "--batch", *(["--armor"] if armor else []), "--export", *fingerprints],
                          stdout=subprocess.PIPE, check=True).stdout


def first_replaced(path: Path, pattern: str, replacement: str) -> None:
    """sed's 0,/PATTERN/ s//REPLACEMENT/: the first line that PATTERN
    matches, replaced."""
    path.write_text(re.sub(pattern, lambda m: replacement.replace("\\1", m[1]), path.read_text(), count=1, flags=re.M))


def url_written(path: Path, repo: str) -> None:
    path.write_text("".join(line.replace("@URL@", repo, 1) for line in path.read_text().splitlines(keepends=True)))
