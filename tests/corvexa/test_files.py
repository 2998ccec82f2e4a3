"""The support library's file helpers: atomic writes, keeping unreadable files aside, confined paths."""

import logging
import os
import stat
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

import pytest

from corvexa_probes import files


def test_atomic_write_replaces_the_file_with_the_mode_asked(tmp_path):
    target = tmp_path / "store.json"
    target.write_text("old")
    os.chmod(target, 0o644)
    files.write_atomic(str(target), b"new \xc3\xa7", 0o600)
    assert target.read_bytes() == b"new \xc3\xa7" and stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert [p.name for p in tmp_path.iterdir()] == ["store.json"]
    with pytest.raises(FileNotFoundError):
        files.write_atomic(str(tmp_path / "missing" / "x"), b"x", 0o600)
    with pytest.raises(IsADirectoryError):
        files.write_atomic(str(tmp_path), b"x", 0o600)
    assert target.read_bytes() == b"new \xc3\xa7"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store.json"]


def test_move_aside(tmp_path, caplog):
    target = tmp_path / "tickets.json"
    target.write_text("{broken")
    with caplog.at_level(logging.ERROR):
        first = files.move_aside(str(target))
        target.write_text("{again")
        second = files.move_aside(str(target))
        missing = files.move_aside(str(target))
    assert first != second and not target.exists() and missing is None
    assert os.path.basename(first).startswith("tickets.json.corrupt-")
    assert (Path(first).read_text(), Path(second).read_text()) == ("{broken", "{again")
    assert len(caplog.records) == 3 and all(r.levelno == logging.ERROR for r in caplog.records)


@pytest.mark.parametrize(
    ("component", "ok"),
    [("acme", True), ("acme/docs/a.txt", True), ("a/../b", True), ("../x", False), ("a/../../x", False),
     ("/etc/passwd", False), ("", False), ("a\x00b", False), ("link/secret", False),
     ("gone-in/x", True), ("gone-out", False), ("gone-out/x", False), ("missing/../../x", False), ("loop", False)],
)
def test_confined(tmp_path, component, ok):
    root = tmp_path / "root"
    root.mkdir()
    (root / "link").symlink_to(tmp_path)
    (root / "gone-in").symlink_to("missing")  # links that lead nowhere (yet) are followed
    (root / "gone-out").symlink_to(tmp_path / "missing")
    (root / "loop").symlink_to("loop")
    if ok:
        assert files.confined(root, component) == os.path.realpath(root / component)
        assert files.confined(root, component).startswith(str(root.resolve()) + os.sep)
    else:
        with pytest.raises(ValueError):
            files.confined(str(root), component)


def test_the_writing_probes_touch_only_files_under_the_temporary_folder(tmp_path, tmp_path_factory, monkeypatch):
    # A temporary folder of its own: the checkout itself may lie under the system's.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path_factory.mktemp("scratch")))
    readme = REPO / "README.md"
    before = readme.read_bytes()
    (tmp_path / "link").symlink_to(readme)
    for path in (readme, tmp_path / "link", tmp_path / os.path.relpath(readme, tmp_path)):
        with pytest.raises(ValueError, match="touch only files under"):
            files.move_aside(path)
        with pytest.raises(ValueError, match="touch only files under"):
            files.write_atomic(path, b"x", 0o600)
    with pytest.raises(ValueError, match="touch only files under"):
        files.write_atomic(REPO / "new.txt", b"x", 0o600)
    assert readme.read_bytes() == before and not (REPO / "new.txt").exists()
    with pytest.raises(ValueError, match="embedded null"):  # never cut short at the NUL
        files.write_atomic(f"{tmp_path}/a\0b", b"x", 0o600)
    assert list(tmp_path.iterdir()) == [tmp_path / "link"]
