"""The architectures, tools/targets.tsv: a row each, its fields read by
the names its header gives them, the build machine's row like any other
(which one it is, dpkg says); and every file that holds a copy of a part
of it, each part made here from the table.

    tools/targets [--host | --targets] FIELD...
                        the fields named, separated by tabs, a row a line:
                        of every row, of the build machine's alone, or of
                        all but it (those that tools/cross cross-builds)
    tools/targets table docs/architectures.md's table
    tools/targets check fails, naming each copy that is not the table's
    tools/targets write makes each copy that is not the table's anew, for
                        the maintainer to review and commit
"""
import re
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from .run import Failure

USAGE = "usage: tools/targets [--host | --targets] FIELD... | table | check | write"
TREE = Path(__file__).resolve().parents[2]
TABLE = Path("tools/targets.tsv")
Row = dict[str, str]


def parse(text: str) -> list[Row]:
    """The rows of TEXT, the table's form: comments skipped, the first
    line the fields' names, each row as many fields, separated by tabs."""
    lines = [line for line in text.splitlines() if line and not line.startswith("#")]
    if not lines:
        raise Failure(f"{TABLE} has no header")
    names = lines[0].split("\t")
    rows = []
    for line in lines[1:]:
        values = line.split("\t")
        if len(values) != len(names):
            raise Failure(f"{TABLE}: a line has {len(values)} fields, not {len(names)}: {line}")
        rows.append(dict(zip(names, values)))
    return rows


def read(tree: Path = TREE) -> list[Row]:
    return parse((tree / TABLE).read_text())


def host_architecture() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()


def host(rows: list[Row], arch: str) -> Row:
    for row in rows:
        if row["deb"] == arch:
            return row
    raise Failure(f"{TABLE} has no row for this machine's architecture, {arch}")


def fields(rows: list[Row], names: list[str]) -> str:
    for name in names:
        if rows and name not in rows[0]:
            raise Failure(f"{TABLE} has no field {name}; its fields: {' '.join(rows[0])}")
    return "".join("\t".join(row[name] for name in names) + "\n" for row in rows)


def has(value: str) -> bool:
    return value != "-"


def listed(words: list[str]) -> str:
    """WORDS as prose lists them: "a, b and c"."""
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def table(rows: list[Row]) -> str:
    lines = ["| Debian | GNU triplet | Debian 12 | word size, byte order | packages | image platform | qemu |",
             "| --- | --- | --- | --- | --- | --- | --- |"]
    for row in rows:
        packages = ".deb"
        if has(row["rpm"]):
            packages += f", .rpm ({row['rpm']})"
        if has(row["static"]):
            packages += f", tarball ({row['asset']})"
        if has(row["pacman"]):
            packages += f", pacman ({row['pacman']})"
        platform = f"linux/{row['platform']}" if row in platforms(rows) else "none"
        lines.append(f"| {row['deb']} | {row['triplet']} | {row['debian']} | {row['machine'].split('*')[0]} | {packages} "
                     f"| {platform} | qemu-{row['qemu']}-static |")
    return "\n".join(lines) + "\n"


def platforms(rows: list[Row]) -> list[Row]:
    return [row for row in rows if has(row["platform"]) and has(row["static"])]


@dataclass(frozen=True)
class Copy:
    """A part of FILE that is made from the table: PATTERN's group "part",
    which MAKE makes from the rows and the build machine's architecture;
    prose compares with its words' spacing as it stands."""
    file: str
    what: str
    pattern: str
    make: Callable[[list[Row], str], str]
    prose: bool = False


def pacman_names(rows: list[Row]) -> list[str]:
    return [row["pacman"] for row in rows if has(row["pacman"])]


COPIES = [
    Copy("packaging/repository/apt-ftparchive.conf", "the architectures that a release may hold",
         r'^\tArchitectures "(?P<part>[^"]*)";$', lambda rows, _: " ".join([row["deb"] for row in rows] + ["source"])),
    Copy("packaging/arch/PKGBUILD", "arch", r"^arch=\((?P<part>[^)]*)\)$", lambda rows, _: " ".join(pacman_names(rows))),
    Copy("packaging/arch/static/PKGBUILD", "arch", r"^arch=\((?P<part>[^)]*)\)$",
         lambda rows, _: " ".join(pacman_names(rows))),
    Copy("packaging/arch/.SRCINFO", "arch", r"(?P<part>(?:^\tarch = .*\n)+)",
         lambda rows, _: "".join(f"\tarch = {name}\n" for name in pacman_names(rows))),
    Copy("tools/needs/debian/control", "the cross compilers", r"(?P<part>(?:^ g\+\+-[a-z0-9_]+-linux-[a-z0-9]+,\n)+)",
         lambda rows, arch: "".join(f" g++-{row['triplet']},\n" for row in rows if row["deb"] != arch)),
    Copy("docs/architectures.md", "the table",
         r"^<!-- tools/targets table -->\n(?P<part>[\s\S]*?)^<!-- end of tools/targets table -->$",
         lambda rows, _: table(rows)),
    Copy("README.md", "the pacman architectures", r"and other pacman systems, on (?P<part>[^)]*)\)",
         lambda rows, _: listed(pacman_names(rows)), prose=True),
    Copy("README.md", "the image's platforms", r"for (?P<part>[0-9]+ platforms \(Debian's\s[^:]*):",
         lambda rows, _: f"{len(platforms(rows))} platforms (Debian's {listed([row['deb'] for row in platforms(rows)])}",
         prose=True),
    Copy("docs/releasing.md", "the pacman architectures", r"Arch-family distribution has \((?P<part>[^)]*)\)",
         lambda rows, _: ", ".join(pacman_names(rows))),
]


def spaced(text: str) -> str:
    return " ".join(text.split())


def differing(rows: list[Row], arch: str, tree: Path = TREE) -> list[tuple[Copy, str, str]]:
    """Each copy that is not the table's: the copy, its file's text, and
    that text with the table's part in its place."""
    found = []
    for copy in COPIES:
        try:
            text = (tree / copy.file).read_text()
        except OSError as error:
            raise Failure(f"cannot read {copy.file}: {error.strerror}") from None
        match = re.search(copy.pattern, text, re.M)
        if not match:
            raise Failure(f"{copy.file} no longer holds {copy.what} as machinery/targets.py's COPIES "
                          "looks for it: give it the pattern that finds it now")
        made = copy.make(rows, arch)
        same = spaced(match["part"]) == spaced(made) if copy.prose else match["part"] == made
        if not same:
            found.append((copy, text, text[:match.start("part")] + made + text[match.end("part"):]))
    return found


def written(rows: list[Row], arch: str, tree: Path = TREE) -> list[Copy]:
    """Each copy that was not the table's, made anew: one at a time, as
    two may be in one file."""
    done = []
    for _ in COPIES:
        found = differing(rows, arch, tree)
        if not found:
            break
        copy, _, text = found[0]
        (tree / copy.file).write_text(text)
        done.append(copy)
    return done


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    try:
        rows = read()
        match args:
            case ["table"]:
                print(table(rows), end="")
            case ["check"]:
                found = differing(rows, host_architecture())
                for copy, _, _ in found:
                    print(f"targets: {copy.file}: {copy.what}, not {TABLE}'s", file=sys.stderr)
                if found:
                    raise Failure(f"make them anew with tools/targets write, or mend {TABLE}")
                print(f"targets: the {len(COPIES)} copies of {TABLE}'s parts are its own")
            case ["write"]:
                for copy in written(rows, host_architecture()):
                    print(f"targets: {copy.file}: {copy.what} made anew from {TABLE}: review and commit it")
            case ["--host", *names] if names:
                print(fields([host(rows, host_architecture())], names), end="")
            case ["--targets", *names] if names:
                arch = host_architecture()
                host(rows, arch)
                print(fields([row for row in rows if row["deb"] != arch], names), end="")
            case [name, *names] if not name.startswith("-"):
                print(fields(rows, [name, *names]), end="")
            case _:
                raise Failure(USAGE)
    except Failure as failure:
        print(f"targets: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
