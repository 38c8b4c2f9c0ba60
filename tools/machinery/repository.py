"""What every repository format's module is: one small interface, which
the publisher's state machine (publish.py) drives the same way for each.

    FOLDER                             its name in a state, and served
    published(sums, version)           the files of a set (by its
                                       SHA256SUMS) that it takes: each
                                       one's name in the set, by its path
                                       in the repository
    home(name)                         the folder, in the repository, of
                                       a package of that name; None where
                                       it is not this format's
    packages(repo)                     the packages a repository holds
    same(published, from_set)          a package as the repository
                                       serves it is the set's file
    carry(cur, new, leave)             the state before's packages linked
                                       into NEW, but those named LEAVE;
                                       its indexes, where it keeps them
    add(s, new, context)               a set's packages, added
    index(new, cur, context)           the indexes made anew and signed;
                                       what clients fetch first
    check(whose, repo, keyring, version, context)
                                       the repository is what its
                                       signatures, by KEYRING's keys, say
"""
from dataclasses import dataclass
from pathlib import Path

from . import gpg


@dataclass
class Context:
    """What a publish gives each format: KEY's signatures, the time its
    indexes carry (which the APT repository may move later), a folder
    beside the new state (WORK, on its file system) and one of the run's
    own elsewhere (SCRATCH), the tree's configuration, and what to do
    where a served state is not whole."""

    signer: gpg.Signer
    when: int
    work: Path
    scratch: Path
    conf: Path
    to_do: str
