"""What the release refuses in its arguments, before it makes anything,
and paths named as a shell would take them."""
from pathlib import Path

import pytest

from machinery import release
from machinery.run import Failure


@pytest.mark.parametrize("text, quoted", [
    ("/tmp/out", "/tmp/out"), ("/tmp/a b", "/tmp/a\\ b"), ("/tmp/a$b", "/tmp/a\\$b"), ("a'b", "a\\'b"),
    ("a\nb", "$'a\\nb'"), ("", "''"),
])
def test_a_path_is_named_as_printf_q_names_it(text, quoted):
    assert release.bash_quoted(text) == quoted


@pytest.mark.parametrize("argv, said", [
    ([], "usage: tools/release"),
    (["a", "b"], "usage: tools/release"),
    (["--host-onyl", "out"], "no option --host-onyl;"),
    (["--sign", "", "out"], "--sign is given an empty value"),
    (["--repo", "http://example.org/", "out"], "--repo needs --sign KEY"),
    (["--sign", "K", "--repo", "ftp://example.org/", "out"], "--repo takes an http, https or file URL"),
    (["--sign", "K", "--repo", "http://example.org/a b", "out"], "--repo takes an http"),
    (["--source", "missing.tar.gz", "out"], "no source tarball /caller/missing.tar.gz"),
    (["out with a blank"], "OUT's path, /caller/out\\\\ with\\\\ a\\\\ blank, holds a blank"),
])
def test_its_arguments_are_refused(argv, said):
    with pytest.raises(Failure, match=said):
        release.asked(argv, Path("/caller"))


def test_it_takes_each_key_to_publish_and_paths_from_where_it_was_called():
    run = release.asked(["--publish", "A", "--publish", "B", "--host-only", "set"], Path("/caller"))
    assert (run.publish, run.host_only, run.out) == (["A", "B"], True, Path("/caller/set"))
