"""Prepares the release of VERSION in this tree: every version stamp, at
one time, for the maintainer to review and commit.  docs/releasing.md
tells where it stands among the release's steps.

    tools/bump [--date 'YYYY-MM-DD HH:MM'] VERSION <ENTRY

ENTRY, on standard input, is CHANGELOG's text for the release, a bullet
a line.  --date is the release's time, in UTC, to the minute: now, unless
given.  It writes project(VERSION) in CMakeLists.txt, CHANGELOG's entry,
and a new entry at that time, in distribution unstable, by
debian/control's Maintainer, in debian/changelog and the keyring's (by
dch), in arglines.spec and the release package's spec, and the pkgver of
packaging/arch's PKGBUILDs and .SRCINFO.  It refuses a version that is
not newer than the tree's, and a time not after the newest release's; it
changes nothing then.
"""
import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import TextIO

from . import options
from .run import CommandFailed, Failure, command

USAGE = "usage: tools/bump [--date 'YYYY-MM-DD HH:MM'] VERSION <ENTRY"
TREE = Path(__file__).resolve().parents[2]
KEYRING = Path("packaging/arglines-archive-keyring")
RELEASE_SPEC = Path("packaging/rpm/arglines-release/arglines-release.spec")
PKGBUILDS = [Path("packaging/arch/PKGBUILD"), Path("packaging/arch/static/PKGBUILD")]
SRCINFO = Path("packaging/arch/.SRCINFO")


@dataclass(frozen=True)
class Asked:
    version: str
    date: str
    epoch: int
    bullets: list[str]


@dataclass(frozen=True)
class Tree:
    """What the tree says now, which what is asked must come after."""
    path: Path
    current: str
    name: str
    address: str

    @property
    def maintainer(self) -> str:
        return f"{self.name} <{self.address}>"


def asked(argv: list[str], stdin: TextIO, now: datetime) -> Asked:
    """The version and the time asked for, and the entry's bullets."""
    given = options.parse(argv, {"--date"}, USAGE)
    if len(given.args) != 1:
        raise Failure(USAGE)
    version = given.args[0]
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        raise Failure(f"the version is MAJOR.MINOR.PATCH, not {shlex.quote(version)}")
    date = given.values.get("--date") or now.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M")
    try:
        if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}", date):
            raise ValueError
        epoch = int(datetime.strptime(date, "%Y-%m-%d %H:%M").replace(tzinfo=timezone.utc).timestamp())
    except ValueError:
        raise Failure(f"--date takes 'YYYY-MM-DD HH:MM' in UTC, not {shlex.quote(date)}") from None
    if stdin.isatty():
        raise Failure(f"give CHANGELOG's entry on standard input, a bullet a line (tools/bump {version} <FILE)")
    bullets = [line for line in (re.sub(r"^\s*[*-]?\s*", "", line) for line in stdin.read().splitlines()) if line]
    if not bullets:
        raise Failure(f"the entry on standard input is empty: give CHANGELOG's text for {version}, a bullet a line")
    return Asked(version, date, epoch, bullets)


def parsed(changelog: Path, field: str) -> str:
    return command(f"dpkg-parsechangelog -l {changelog}", ["dpkg-parsechangelog", "-l", str(changelog), "-S", field]) \
        .decode().strip()


def checked(tree: Path, ask: Asked, now: datetime) -> Tree:
    """The tree, where what is asked comes after it."""
    for program in ("dch", "dpkg-parsechangelog"):
        if not any(os.access(Path(folder) / program, os.X_OK) for folder in os.environ.get("PATH", "").split(":")):
            raise Failure(f"{program} is missing: apt-get install devscripts dpkg-dev")
    found = re.search(r"^  VERSION ([0-9.]*)$", (tree / "CMakeLists.txt").read_text(), re.M)
    if not found or not found[1]:
        raise Failure("CMakeLists.txt's project() names no VERSION line")
    current = found[1]
    if subprocess.run(["dpkg", "--compare-versions", ask.version, "gt", current]).returncode != 0:
        raise Failure(f"{ask.version} is not newer than the tree's version, {current}: give a newer one")
    # The newest release's time, which debian/changelog carries as CHANGELOG
    # does (tools/release keeps them in step).
    try:
        when = int(parsed(tree / "debian/changelog", "Timestamp"))
    except (CommandFailed, ValueError):
        raise Failure("debian/changelog has no entry to follow") from None
    if ask.epoch <= when:
        newest = datetime.fromtimestamp(when, timezone.utc).strftime("%Y-%m-%d %H:%M")
        raise Failure(f"{ask.date} is not after the newest release, {newest}: give a later --date")
    if ask.epoch > now.timestamp():
        print(f"bump: {ask.date} is after now: tools/release refuses to make the release before then", file=sys.stderr)
    maintainer = re.search(r"^Maintainer: (.+) <(.+)>$", (tree / "debian/control").read_text(), re.M)
    if not maintainer:
        raise Failure('debian/control\'s Maintainer is not "NAME <ADDRESS>"')
    return Tree(tree, current, maintainer[1], maintainer[2])


def folded(bullet: str) -> list[str]:
    """A bullet as CHANGELOG folds each: fmt's lines of 68, balanced."""
    lines = command("fmt -w 68", ["fmt", "-w", "68"], input=(bullet + "\n").encode()).decode().splitlines()
    return ["  * " + lines[0]] + ["    " + line for line in lines[1:]]


def upstream(tree: Tree, ask: Asked) -> None:
    """CHANGELOG's entry, each bullet folded as the others are, and the
    version in CMakeLists.txt."""
    lines = (tree.path / "CHANGELOG").read_text().splitlines(keepends=True)
    first = next((i for i, line in enumerate(lines) if i > 0 and line[:1].isdigit()), len(lines))
    entry = [f"{ask.version} ({ask.date})\n"] + [line + "\n" for bullet in ask.bullets for line in folded(bullet)] + ["\n"]
    replaced(tree.path / "CHANGELOG", "".join(lines[:first] + entry + lines[first:]))
    cmake = tree.path / "CMakeLists.txt"
    replaced(cmake, re.sub(r"^  VERSION .*$", f"  VERSION {ask.version}", cmake.read_text(), flags=re.M))


def replaced(file: Path, text: str) -> None:
    new = file.with_name(file.name + ".new")
    new.write_text(text)
    new.replace(file)


def debian_entry(tree: Tree, ask: Asked, changelog: Path, version: str, text: str) -> None:
    """A Debian changelog's new entry by dch, at the release's time: dch
    stamps the moment it runs, so the trailer's date is set after it."""
    env = dict(os.environ, DEBFULLNAME=tree.name, DEBEMAIL=tree.address, TZ="UTC")
    try:
        command(f"dch --changelog {changelog}", ["dch", "--no-conf", "--changelog", str(changelog), "--newversion", version,
                                                  "--distribution", "unstable", "--force-distribution", "--urgency", "medium",
                                                  text], env=env)
    except CommandFailed as failed:
        print(failed.output.decode(errors="replace"), end="", file=sys.stderr)
        raise Failure(f"dch could not write {changelog.relative_to(tree.path)}'s entry") from None
    stamp = datetime.fromtimestamp(ask.epoch, timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000")
    replaced(changelog, re.sub(r"^( -- .*>)  .*$", rf"\g<1>  {stamp}", changelog.read_text(), count=1, flags=re.M))
    if (parsed(changelog, "Version"), parsed(changelog, "Timestamp"), parsed(changelog, "Distribution")) != \
            (version, str(ask.epoch), "unstable"):
        name = changelog.relative_to(tree.path)
        raise Failure(f"{name}'s new entry does not read back as {version}, unstable, at {ask.date}: see git diff {name}")


def spec_entry(tree: Tree, ask: Asked, spec: Path, text: str) -> None:
    """An RPM spec's Version and a new %changelog entry, as rpmbuild reads
    them."""
    day = datetime.fromtimestamp(ask.epoch, timezone.utc).strftime("%a %b %d %Y")
    body = re.sub(r"^Version:( *).*$", rf"Version:\g<1>{ask.version}", spec.read_text(), flags=re.M)
    body = re.sub(r"^%changelog\n", f"%changelog\n* {day} {tree.maintainer} - {ask.version}-1\n- {text}\n\n", body,
                  flags=re.M)
    replaced(spec, body)


def pkgbuild_entry(tree: Tree, ask: Asked) -> None:
    """The PKGBUILDs' pkgver, and .SRCINFO's, which makepkg --printsrcinfo
    writes from the PKGBUILD (CI checks that they agree): its version
    stands in the pkgver and the source's URLs."""
    for pkgbuild in PKGBUILDS:
        text = re.sub(r"^pkgver=.*$", f"pkgver={ask.version}", (tree.path / pkgbuild).read_text(), flags=re.M)
        replaced(tree.path / pkgbuild, re.sub(r"^pkgrel=.*$", "pkgrel=1", text, flags=re.M))
    text = (tree.path / SRCINFO).read_text()
    text = re.sub(r"^(\tpkgver = ).*$", rf"\g<1>{ask.version}", text, flags=re.M)
    text = re.sub(r"^(\tpkgrel = ).*$", r"\g<1>1", text, flags=re.M)
    text = re.sub(r"^\tsource = .*$", lambda line: line[0].replace(tree.current, ask.version), text, flags=re.M)
    replaced(tree.path / SRCINFO, text)


def bump(tree_path: Path, argv: list[str], stdin: TextIO, now: datetime) -> Asked:
    ask = asked(argv, stdin, now)
    tree = checked(tree_path, ask, now)
    upstream(tree, ask)
    debian_entry(tree, ask, tree_path / "debian/changelog", f"{ask.version}-1", "New upstream release.")
    debian_entry(tree, ask, tree_path / KEYRING / "debian/changelog", ask.version,
                 f"The keys and the APT repository of arglines {ask.version}.")
    spec_entry(tree, ask, tree_path / "arglines.spec", "New upstream release.")
    spec_entry(tree, ask, tree_path / RELEASE_SPEC, f"The keys and the RPM repository of arglines {ask.version}.")
    pkgbuild_entry(tree, ask)
    return ask


def main(argv: list[str] | None = None) -> int:
    try:
        ask = bump(TREE, sys.argv[1:] if argv is None else argv, sys.stdin, datetime.now(timezone.utc))
    except Failure as failure:
        print(f"bump: {failure.args[0]}", file=sys.stderr)
        return failure.status
    print(f"bump: arglines {ask.version}, at {ask.date} UTC, in CMakeLists.txt, CHANGELOG, debian/changelog, arglines.spec,"
          f" {KEYRING}/debian/changelog, {RELEASE_SPEC} and packaging/arch's PKGBUILDs")
    print(f"bump: review it (git diff), then commit it: git commit -am 'Release {ask.version}'")
    return 0
