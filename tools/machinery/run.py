"""Running another program, its output kept in memory, where a full disk
cannot lose it; and the failure that names what went wrong."""
import subprocess
from dataclasses import dataclass
from pathlib import Path


class Failure(Exception):
    """A refusal or a failure, said on one line, and the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


@dataclass
class CommandFailed(Failure):
    """A command that ended with a status other than 0: WHAT names the
    step, OUTPUT holds what it said."""

    what: str
    returncode: int
    output: bytes

    def __post_init__(self) -> None:
        Failure.__init__(self, f"{self.what} failed")

    def tail(self, lines: int = 5) -> str:
        text = self.output.decode(errors="replace").rstrip("\n")
        return "\n".join("  " + line for line in text.splitlines()[-lines:]) if text else ""


def command(what: str, argv: list[str], *, cwd: Path | None = None, input: bytes | None = None,
            env: dict[str, str] | None = None) -> bytes:
    """ARGV's standard output; where it fails, CommandFailed, with its
    standard error and output together."""
    try:
        done = subprocess.run(argv, cwd=cwd, input=input, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=None if input is not None else subprocess.DEVNULL)
    except FileNotFoundError:
        raise Failure(f"{argv[0]} is missing: tools/install-needs installs it") from None
    if done.returncode != 0:
        raise CommandFailed(what, done.returncode, done.stdout + done.stderr)
    return done.stdout
