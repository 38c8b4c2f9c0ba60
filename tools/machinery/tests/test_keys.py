"""The tree's list of keys: read by its fields' names, added to once,
its table in docs/verifying.md made from it."""
from pathlib import Path

import pytest

from machinery import keys
from machinery.run import Failure

FPR = "0123456789ABCDEF0123456789ABCDEF01234567"


@pytest.fixture
def tree(tmp_path) -> Path:
    (tmp_path / "packaging").mkdir()
    (tmp_path / "docs").mkdir()
    (tmp_path / keys.LIST).write_text("# the keys\nkind\tid\n")
    (tmp_path / keys.DOC).write_text(f"before\n{keys.BEGIN}\nold\n{keys.END}\nafter\n")
    return tmp_path


def test_a_key_is_added_once_and_its_table_made(tree):
    assert "added" in keys.added(keys.Key("release", FPR), tree)
    assert "listed already" in keys.added(keys.Key("release", FPR), tree)
    assert "added" in keys.added(keys.Key("image", "ab" * 32), tree)
    assert keys.read(tree) == [keys.Key("release", FPR), keys.Key("image", "ab" * 32)]
    doc = (tree / keys.DOC).read_text()
    assert doc == f"before\n{keys.BEGIN}\n{keys.table(keys.read(tree))}{keys.END}\nafter\n"
    assert f"| release | `{FPR}` |" in doc and "old" not in doc


def test_a_key_listed_already_mends_a_stale_table(tree):
    (tree / keys.LIST).write_text(f"kind\tid\nrelease\t{FPR}\n")
    assert "listed already" in keys.added(keys.Key("release", FPR), tree)
    assert f"| release | `{FPR}` |" in (tree / keys.DOC).read_text()


def test_the_list_is_read_by_its_fields_names(tree):
    (tree / keys.LIST).write_text(f"id\tkind\tadded\n{FPR}\trelease\t1.8.0\n")
    assert keys.read(tree) == [keys.Key("release", FPR)]


@pytest.mark.parametrize("row", ["signing\tX", "release\t"])
def test_a_row_of_no_kind_or_no_id_is_refused(tree, row):
    (tree / keys.LIST).write_text(f"kind\tid\n{row}\n")
    with pytest.raises(Failure, match="has a row that is not a kind of key"):
        keys.read(tree)


def test_a_doc_without_the_table_is_refused(tree):
    (tree / keys.DOC).write_text("no table\n")
    with pytest.raises(Failure, match="has no table of the keys"):
        keys.added(keys.Key("release", FPR), tree)
