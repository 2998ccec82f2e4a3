"""In-place application of suggestions to a client's YAML files."""

import os
import resource
import signal

import pytest
import yaml

from corvexa.tuning.applier import apply_suggestions
from corvexa.tuning.suggestions import Suggestion

from .conftest import TRIAGE, snapshot


def keyword(k, agent="Triage Agent", file="triage_config.yaml"):
    return Suggestion(yaml_file=file, agent_name=agent, change_type="add_triage_keyword",
                      payload={"target_agent": agent, "keyword": k})


def trigger(p, file="escalation_config.yaml"):
    return Suggestion(yaml_file=file, change_type="add_escalation_trigger", payload={"trigger_phrase": p})


COMPLAINT = Suggestion(yaml_file="feedback_config.yaml", change_type="feedback_ensure_reclamacao",
                       payload={"suggestion": "ensure reclamacao ticket type and high priority"})


def statuses(result):
    return [status for _, status in result]


def test_default_is_a_dry_run(root):
    before = snapshot(root)
    items = [keyword("pix"), trigger("falar com gente"), COMPLAINT, keyword("x", file="flow_config.yaml"), keyword("boleto")]
    result = apply_suggestions("acme", items, root)
    assert [s for s, _ in result] == items and all(a is b for (a, _), b in zip(result, items))
    assert statuses(result) == ["dry_run", "dry_run", "skipped: no change", "skipped: file not found", "skipped: no change"]
    assert snapshot(root) == before


def test_real_run_rewrites_each_changed_file_once_keeping_mode_and_backing_up_the_original(root):
    client = root / "acme"
    result = apply_suggestions("acme", [keyword("pix"), trigger("Quero falar com atendente"), keyword("cartão")],
                               root, dry_run=False)
    assert statuses(result) == ["applied"] * 3
    triage = (client / "triage_config.yaml").read_text(encoding="utf-8")
    assert "São João" in triage and "cartão" in triage and "#" not in triage  # unescaped, dumped afresh
    doc = yaml.safe_load(triage)
    assert list(doc) == ["name", "keywords"]
    assert doc["keywords"]["Triage Agent"] == {"description": "Triagem inicial", "keywords": ["boleto", "pix", "cartão"]}
    # One backup per file and call: the original with its comments, mode and times.
    assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    assert os.stat(client / "triage_config.yaml").st_mode & 0o7777 == 0o640
    assert os.stat(client / "triage_config.yaml.bak").st_mode & 0o7777 == 0o640
    assert os.stat(client / "escalation_config.yaml").st_mode & 0o7777 == 0o604
    assert yaml.safe_load((client / "escalation_config.yaml").read_text())["triggers"] == {
        "explicit_request": ["quero um humano", "Quero falar com atendente"], "sentiment": "negativo"}
    assert sorted(os.listdir(client)) == [
        "escalation_config.yaml", "escalation_config.yaml.bak", "escalation_config.yaml.lock", "feedback_config.yaml",
        "triage_config.yaml", "triage_config.yaml.bak", "triage_config.yaml.lock"]


def test_a_repeated_run_changes_nothing_and_keeps_the_commented_backup(root):
    items = [keyword("pix"), trigger("Quero falar com atendente")]
    apply_suggestions("acme", items, root, dry_run=False)
    after_first = snapshot(root)
    again = apply_suggestions("acme", items + [keyword("boleto")], root, dry_run=False)
    assert statuses(again) == ["skipped: no change"] * 3
    assert snapshot(root) == after_first
    assert (root / "acme" / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE


def test_without_backup_no_bak_is_made(root):
    assert statuses(apply_suggestions("acme", [keyword("pix")], root, False, False)) == ["applied"]
    assert not (root / "acme" / "triage_config.yaml.bak").exists()


def test_missing_client_folder_and_empty_list(root):
    before = snapshot(root)
    assert apply_suggestions("acme", [], root, dry_run=False) == []
    assert apply_suggestions("nobody", [], root) == []
    assert statuses(apply_suggestions("nobody", [keyword("a"), COMPLAINT], root, dry_run=False)) == [
        "error: folder not found"] * 2
    assert snapshot(root) == before
    (root / "file_client").write_text("x")
    assert statuses(apply_suggestions("file_client", [keyword("a")], root)) == ["error: folder not found"]


@pytest.mark.parametrize(
    "content, status",
    [
        ("- a\n- b\n", "error: invalid yaml structure"),
        ("just text\n", "error: invalid yaml structure"),
        ("keywords: [unclosed\n", "error: while parsing a flow sequence"),
        ("a: 1\n---\nb: 2\n", "error: expected a single document in the stream"),
        (b"name: \xff\xfe\n", "error: 'utf-8' codec can't decode byte 0xff"),
    ],
)
def test_unusable_documents_are_reported_and_left_alone(root, content, status):
    path = root / "acme" / "triage_config.yaml"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    before = snapshot(root)
    result = apply_suggestions("acme", [keyword("pix"), trigger("humano")], root, dry_run=False)
    assert result[0][1].startswith(status)
    assert result[1][1] == "applied"  # the next file is still handled
    assert snapshot(root)["acme/triage_config.yaml"] == before["acme/triage_config.yaml"]


@pytest.mark.parametrize("content", ["", "null\n", "false\n", "0\n", "[]\n", "{}\n"])
def test_empty_documents_count_as_an_empty_mapping(root, content):
    path = root / "acme" / "triage_config.yaml"
    path.write_text(content)
    assert statuses(apply_suggestions("acme", [keyword("pix")], root, dry_run=False)) == ["applied"]
    assert yaml.safe_load(path.read_text()) == {"keywords": {"Triage Agent": ["pix"]}}


def test_a_directory_as_target(root):
    os.remove(root / "acme" / "triage_config.yaml")
    (root / "acme" / "triage_config.yaml").mkdir()
    [(_, status)] = apply_suggestions("acme", [keyword("pix")], root, dry_run=False)
    assert status.startswith("error: [Errno 21] Is a directory: ")


def test_a_failing_edit_spoils_only_its_own_suggestion(root):
    bad = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                     payload={"target_agent": "Triage Agent", "keyword": 5})
    result = apply_suggestions("acme", [keyword("pix"), bad, keyword("cartão")], root, dry_run=False)
    assert statuses(result)[0] == statuses(result)[2] == "applied"
    assert statuses(result)[1].startswith("error: ")
    assert yaml.safe_load((root / "acme" / "triage_config.yaml").read_text())["keywords"]["Triage Agent"][
        "keywords"] == ["boleto", "pix", "cartão"]


@pytest.fixture
def small_file_limit():
    """Writes beyond a few bytes fail with EFBIG, as on a full or quota-limited disk."""
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, old_limit[1]))

    try:
        yield limit
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("backup", [True, False])
def test_a_failing_write_leaves_the_file_and_reports_no_success(root, small_file_limit, backup):
    before = snapshot(root)
    small_file_limit()
    try:
        result = apply_suggestions("acme", [keyword("pix"), COMPLAINT], root, dry_run=False, backup=backup)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert result[0][1].startswith("error: [Errno 27] File too large")
    assert result[1][1] == "skipped: no change"
    assert snapshot(root) == before  # no half-written file, backup or temporary file left


def test_a_failing_dump_writes_nothing(root, monkeypatch):
    before = snapshot(root)

    def broken(*a, **k):
        raise yaml.representer.RepresenterError("cannot represent")

    monkeypatch.setattr(yaml, "safe_dump", broken)
    assert statuses(apply_suggestions("acme", [keyword("pix")], root, dry_run=False)) == ["error: cannot represent"]
    assert snapshot(root) == before


def test_argument_kinds(root):
    with pytest.raises(TypeError):
        apply_suggestions(b"acme", [], root)
    with pytest.raises(TypeError):
        apply_suggestions("acme", (keyword("x"),), root)
    with pytest.raises(TypeError):
        apply_suggestions("acme", [], str(root))


def test_two_names_of_one_file_make_one_backup(root):
    client = root / "acme"
    os.symlink("triage_config.yaml", client / "alias.yaml")
    result = apply_suggestions("acme", [keyword("pix"), keyword("cartão", file="alias.yaml")], root, dry_run=False)
    assert statuses(result) == ["applied", "applied"]
    assert os.path.islink(client / "alias.yaml")
    assert yaml.safe_load((client / "triage_config.yaml").read_text())["keywords"]["Triage Agent"]["keywords"] == [
        "boleto", "pix", "cartão"]
    assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    assert not (client / "alias.yaml.bak").exists()
