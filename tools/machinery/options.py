"""A tool's command line, read as every tool of ours reads it: options
named by their specs, each taking a value or none, mixed with the other
arguments in any order, and "--" ending them."""
from dataclasses import dataclass, field

from .run import Failure


@dataclass
class Given:
    values: dict[str, str] = field(default_factory=dict)
    many: dict[str, list[str]] = field(default_factory=dict)
    args: list[str] = field(default_factory=list)


def parse(argv: list[str], takes_value: set[str], usage: str, flags: frozenset[str] = frozenset(),
          many: frozenset[str] = frozenset()) -> Given:
    """ARGV's options, those of TAKES_VALUE (names such as "--sign") with
    a value and FLAGS without, into values, and those of MANY, each value
    as often as it is given, into many; the rest into args.  An unknown
    option, a missing or an empty value is refused with USAGE."""
    given = Given()
    rest = list(argv)
    while rest:
        arg = rest.pop(0)
        if arg == "--":
            given.args += rest
            break
        if arg.startswith("-") and len(arg) > 1:
            if arg in flags:
                given.values[arg] = "yes"
                continue
            if arg not in takes_value | many:
                raise Failure(f"no option {arg}; {usage}")
            if not rest:
                raise Failure(f"{arg} needs a value; {usage}")
            value = rest.pop(0)
            if not value:
                raise Failure(f"{arg} is given an empty value (a variable not set in this shell?); {usage}")
            if arg in many:
                given.many.setdefault(arg, []).append(value)
            else:
                given.values[arg] = value
        else:
            given.args.append(arg)
    return given
