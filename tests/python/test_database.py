"""NativeDatabase: tables, SQL across tables, views, foreign-key deletes and renames."""

import pytest

from vesk import _native


@pytest.fixture
def db(blog):
    return _native.NativeDatabase(str(blog))


def test_properties(db, blog):
    assert db.name == "blog"
    assert db.table_names == ["authors", "comments", "posts", "tags"]
    assert db.view_names == []
    assert db.table("posts").name == "posts"
    with pytest.raises(RuntimeError, match=r"^Table 'nope' not found in database 'blog'\. Available: "):
        db.table("nope")


def test_query_and_execute(db, blog):
    rows, columns = db.query(
        "SELECT a.name, COUNT(*) AS n FROM authors a JOIN posts p ON p.author = a.path GROUP BY a.name ORDER BY n DESC"
    )
    assert columns == ["a.name", "n"] and rows == [{"a.name": "Ann", "n": 2}, {"a.name": "Bob", "n": 1}]
    with pytest.raises(ValueError, match="^Table 'missing' not found$"):
        db.query("SELECT * FROM missing")
    with pytest.raises(RuntimeError, match="^Query execution error: table 'missing' not found in database"):
        db.execute("SELECT * FROM missing")
    with pytest.raises(ValueError, match="^Only SELECT queries supported$"):
        db.query("DELETE FROM posts")
    with pytest.raises(ValueError, match="^Use query\\(\\) for SELECT statements$"):
        db.execute("SELECT * FROM posts")
    assert db.execute("CREATE VIEW v AS SELECT * FROM posts") == "View 'v' created"
    assert db.view_names == ["v"]
    assert db.table_names == ["authors", "comments", "posts", "tags"]
    assert len(db.query("SELECT path FROM v")[0]) == 3
    assert db.execute("UPDATE posts SET author = 'bob.md' WHERE path = 'p2.md'") == "UPDATE 1"


def test_delete_dry_run_changes_nothing(db, blog):
    before = sorted(p.name for p in (blog / "posts").iterdir())
    plan = db.delete("authors", "name = 'Ann'", cascade=True, dry_run=True)
    assert plan == {
        "primary_deletes": ["authors/ann.md"],
        "cascade_actions": ["DELETE posts/p1.md", "DELETE posts/p2.md", "DELETE comments/c1.md"],
        "restrict_violations": [],
    }
    assert db.delete("tags", "path = 'y.md'", cascade=True, dry_run=True)["cascade_actions"] == [
        "PRUNE posts/p1.md remove 'y.md' from tags",
        "PRUNE posts/p3.md remove 'y.md' from tags",
    ]
    assert db.delete("posts", dry_run=True)["primary_deletes"] == ["posts/p1.md", "posts/p2.md", "posts/p3.md"]
    assert db.delete("posts", "path = 'p2.md'", restrict=True, dry_run=True)["restrict_violations"] == [
        "comments/c1.md references posts/p2.md via comments.post"
    ]
    assert sorted(p.name for p in (blog / "posts").iterdir()) == before
    with pytest.raises(ValueError, match="^Cannot use both cascade and restrict$"):
        db.delete("posts", cascade=True, restrict=True)
    with pytest.raises(ValueError, match="^Table 'nope' not found$"):
        db.delete("nope", dry_run=True)
    with pytest.raises(ValueError, match="^Invalid table name"):
        db.delete("posts WHERE path = 'p2.md'", dry_run=True)


def test_delete_cascade(db, blog):
    assert db.delete("authors", "name = 'Ann'", cascade=True) == "DELETE 1 (cascade: 3 deleted)"
    assert not (blog / "posts" / "p1.md").exists() and not (blog / "comments" / "c1.md").exists()
    with pytest.raises(RuntimeError, match="^Query execution error: RESTRICT: cannot delete"):
        db.delete("tags", "path = 'y.md'", restrict=True)
    assert (blog / "tags" / "y.md").exists()
    assert db.delete("comments") == "DELETE 0"


def test_renames(db, blog):
    assert db.rename("authors", "ann", "anna") == "RENAME authors/ann.md \u2192 anna.md \u2014 updated 2 references"
    assert "author: anna.md" in (blog / "posts" / "p1.md").read_text()
    assert db.rename_table("tags", "labels") == "RENAME TABLE tags \u2192 labels"
    assert "to: labels.path" in (blog / "_vesk.md").read_text()
    assert db.table_names == ["authors", "comments", "labels", "posts"]
