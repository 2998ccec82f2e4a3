"""Review copies with their report, and promotion of the reviewed copies."""

import datetime
import json
import os

import pytest
import yaml

from corvexa.tuning.applier import REPORT_FILENAME, replace_originals_with_suggested, write_suggestions_to_folder
from corvexa.tuning.suggestions import Suggestion

from .conftest import TRIAGE, snapshot


def keyword(k, file="triage_config.yaml"):
    return Suggestion(yaml_file=file, agent_name="Triage Agent", change_type="add_triage_keyword",
                      payload={"target_agent": "Triage Agent", "keyword": k}, reason=f"feedback {k}")


def trigger(p):
    return Suggestion(yaml_file="escalation_config.yaml", agent_name="Escalation Agent",
                      change_type="add_escalation_trigger", payload={"trigger_phrase": p}, reason="quer humano")


COMPLAINT = Suggestion(yaml_file="feedback_config.yaml", change_type="feedback_ensure_reclamacao",
                       payload={"suggestion": "ensure reclamacao ticket type and high priority"})


def test_copies_and_report(root):
    client, review = root / "acme", root / "acme" / "_suggested"
    originals = snapshot(client)
    a1, b, a2 = keyword("pix"), trigger("Quero falar com atendente"), keyword("cartão")
    result = write_suggestions_to_folder("acme", [a1, b, a2, COMPLAINT], root)

    assert list(result) == ["suggested_folder", "written_files", "report_path", "per_suggestion"]
    assert result["suggested_folder"] == review and result["report_path"] == review / REPORT_FILENAME
    assert result["per_suggestion"] == [(a1, "written"), (a2, "written"), (b, "written"), (COMPLAINT, "skipped: no change")]
    assert result["written_files"] == ["triage_config.yaml", "escalation_config.yaml"]
    assert sorted(os.listdir(review)) == sorted(["triage_config.yaml", "escalation_config.yaml", REPORT_FILENAME])
    assert {k: v for k, v in snapshot(client).items() if not k.startswith("_suggested")} == originals

    copy = (review / "triage_config.yaml").read_text(encoding="utf-8")
    assert "cartão" in copy and "São João" in copy
    assert yaml.safe_load(copy)["keywords"]["Triage Agent"]["keywords"] == ["boleto", "pix", "cartão"]
    assert os.stat(review / "triage_config.yaml").st_mode & 0o7777 == 0o640  # the client file's mode

    umask = os.umask(0o022)
    os.umask(umask)
    assert os.stat(review / REPORT_FILENAME).st_mode & 0o7777 == 0o666 & ~umask  # as open() would create it
    raw = (review / REPORT_FILENAME).read_text(encoding="utf-8")
    report = json.loads(raw)
    assert not raw.endswith("\n") and "cartão" in raw and '\n  "client": "acme",' in raw
    assert list(report) == ["generated_at", "client", "suggested_folder", "written_files", "suggestions"]
    stamp = datetime.datetime.fromisoformat(report["generated_at"])
    assert stamp.utcoffset() == datetime.timedelta(0) and report["generated_at"].endswith("+00:00")
    assert report["suggested_folder"] == str(review) and report["written_files"] == result["written_files"]
    assert report["suggestions"] == [
        {"yaml_file": s.yaml_file, "agent_name": s.agent_name, "change_type": s.change_type, "reason": s.reason,
         "payload": s.payload} for s in (a1, a2, b)]
    assert list(report["suggestions"][0]) == ["yaml_file", "agent_name", "change_type", "reason", "payload"]


def test_empty_list_missing_files_and_no_change(root):
    review = root / "acme" / "_suggested"
    result = write_suggestions_to_folder("acme", [], root)
    assert (result["written_files"], result["per_suggestion"]) == ([], [])
    assert json.loads((review / REPORT_FILENAME).read_text())["suggestions"] == []

    known = keyword("boleto")  # already filed: nothing to review, no copy that would lose comments
    gone = keyword("x", file="flow_config.yaml")
    result = write_suggestions_to_folder("acme", [known, gone, COMPLAINT], root)
    assert result["per_suggestion"] == [
        (known, "skipped: no change"), (gone, "skipped: file not found"), (COMPLAINT, "skipped: no change")]
    assert os.listdir(review) == [REPORT_FILENAME]


def test_missing_client_folder_creates_nothing(root):
    before = snapshot(root)
    result = write_suggestions_to_folder("nobody", [keyword("a")], root, "review")
    assert result == {
        "suggested_folder": root / "nobody" / "review", "written_files": [],
        "report_path": root / "nobody" / "review" / REPORT_FILENAME,
        "per_suggestion": [(result["per_suggestion"][0][0], "error: folder not found")]}
    assert snapshot(root) == before and not (root / "nobody").exists()


def test_broken_file_is_reported_and_the_rest_still_written(root):
    (root / "acme" / "triage_config.yaml").write_text("keywords: [unclosed\n")
    s1, s2, b = keyword("pix"), keyword("cartão"), trigger("humano")
    result = write_suggestions_to_folder("acme", [s1, s2, b], root)
    [(_, e1), (_, e2), (_, ok)] = result["per_suggestion"]
    assert e1 == e2 and e1.startswith("error: while parsing a flow sequence") and ok == "written"
    assert result["written_files"] == ["escalation_config.yaml"]
    assert [e["yaml_file"] for e in json.loads(result["report_path"].read_text())["suggestions"]] == [
        "escalation_config.yaml"]


def test_a_failing_replace_records_nothing_as_written(root):
    review = root / "acme" / "_suggested"
    (review / "triage_config.yaml").mkdir(parents=True)  # the copy cannot be moved into place
    s1, s2 = keyword("pix"), keyword("boleto")
    result = write_suggestions_to_folder("acme", [s1, s2, trigger("humano")], root)
    statuses = [status for _, status in result["per_suggestion"]]
    assert len(statuses) == 3  # one pair per suggestion
    assert statuses[0] == statuses[1] and statuses[0].startswith("error: [Errno 21] Is a directory")
    assert statuses[2] == "written" and result["written_files"] == ["escalation_config.yaml"]
    report = json.loads(result["report_path"].read_text())
    assert [e["yaml_file"] for e in report["suggestions"]] == ["escalation_config.yaml"]
    assert sorted(os.listdir(review)) == sorted([REPORT_FILENAME, "escalation_config.yaml", "triage_config.yaml"])
    assert os.listdir(review / "triage_config.yaml") == []


def test_second_call_starts_from_the_client_file_and_keeps_the_report_mode(root):
    write_suggestions_to_folder("acme", [keyword("pix")], root)
    report = root / "acme" / "_suggested" / REPORT_FILENAME
    os.chmod(report, 0o600)
    result = write_suggestions_to_folder("acme", [keyword("cartão")], root)
    copy = yaml.safe_load((root / "acme" / "_suggested" / "triage_config.yaml").read_text())
    assert copy["keywords"]["Triage Agent"]["keywords"] == ["boleto", "cartão"]
    assert [e["payload"]["keyword"] for e in json.loads(report.read_text())["suggestions"]] == ["cartão"]
    assert os.stat(report).st_mode & 0o7777 == 0o600 and result["written_files"] == ["triage_config.yaml"]


def test_unserialisable_payload_fails_the_report(root):
    odd = Suggestion(yaml_file="escalation_config.yaml", change_type="add_escalation_trigger",
                     payload={"trigger_phrase": "humano", "when": datetime.date(2026, 1, 1)})
    with pytest.raises(TypeError):
        write_suggestions_to_folder("acme", [odd], root)
    assert not (root / "acme" / "_suggested" / REPORT_FILENAME).exists()


def test_argument_kinds(root):
    for args in [(None, [], root), ("acme", (), root), ("acme", [], str(root)), ("acme", [], root, None)]:
        with pytest.raises(TypeError):
            write_suggestions_to_folder(*args)
    for args in [(None, root), ("acme", str(root)), ("acme", root, b"_suggested")]:
        with pytest.raises(TypeError):
            replace_originals_with_suggested(*args)


def review_folder(root):
    write_suggestions_to_folder("acme", [keyword("pix")], root)
    review = root / "acme" / "_suggested"
    (review / "extra.yml").write_text("novo: sim\n")
    (review / "UPPER.YAML").write_text("a: 1\n")
    (review / "triage_config.yaml.tmp").write_text("partial")
    (review / "notes.txt").write_text("x")
    (review / "sub").mkdir()
    (review / "sub" / "inner.yaml").write_text("a: 1\n")
    os.utime(review / "triage_config.yaml", ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
    return review


def test_promotion_copies_yaml_files_with_a_backup_first(root):
    client = root / "acme"
    review = review_folder(root)
    reviewed = (review / "triage_config.yaml").read_bytes()
    result = replace_originals_with_suggested("acme", root)
    assert list(result) == ["replaced_files", "errors"]
    assert sorted(result["replaced_files"]) == ["extra.yml", "triage_config.yaml"] and result["errors"] == []
    assert (client / "triage_config.yaml").read_bytes() == reviewed
    assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    assert os.stat(client / "triage_config.yaml").st_mtime_ns == 1_000_000_000_000_000_000
    assert os.stat(client / "triage_config.yaml").st_mode & 0o7777 == 0o640
    assert (client / "extra.yml").read_text() == "novo: sim\n" and not (client / "extra.yml.bak").exists()
    for absent in ["UPPER.YAML", "notes.txt", "inner.yaml", REPORT_FILENAME, "triage_config.yaml.tmp"]:
        assert not (client / absent).exists()
    assert review.is_dir()


def test_promotion_removes_the_review_folder_only_after_a_copy(root):
    review = root / "acme" / "_suggested"
    review.mkdir()
    (review / REPORT_FILENAME).write_text("{}")
    assert replace_originals_with_suggested("acme", root, remove_suggested_after=True) == {"replaced_files": [], "errors": []}
    assert review.is_dir()
    review_folder(root)
    result = replace_originals_with_suggested("acme", root, "_suggested", True)
    assert result["errors"] == [] and not review.exists()


@pytest.mark.parametrize("remove", [False, True])
def test_promotion_without_review_folder(root, remove):
    before = snapshot(root)
    assert replace_originals_with_suggested("acme", root, remove_suggested_after=remove) == {
        "replaced_files": [], "errors": ["suggested folder not found"]}
    assert snapshot(root) == before


def test_promotion_skips_symbolic_links(root, tmp_path):
    outside = tmp_path / "outside.yaml"
    outside.write_text("segredo: 1\n")
    client = root / "acme"
    review = review_folder(root)
    os.symlink(outside, review / "linked.yaml")
    os.symlink(outside, client / "extra.yml")
    result = replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result["replaced_files"] == ["triage_config.yaml"]
    assert sorted(result["errors"]) == [
        "extra.yml: skipped: the client file is a symbolic link",
        "linked.yaml: skipped: symbolic link in the review folder"]
    assert outside.read_text() == "segredo: 1\n" and os.path.islink(client / "extra.yml")
    assert not (client / "linked.yaml").exists()


def test_promotion_copy_failure_is_reported_per_file(root):
    review = review_folder(root)
    os.remove(review / "extra.yml")
    (review / "other.yaml").write_text("a: 1\n")
    (root / "acme" / "other.yaml").mkdir()
    result = replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result["replaced_files"] == ["triage_config.yaml"]
    [error] = result["errors"]
    assert error.startswith("other.yaml: [Errno 21] Is a directory")
    assert not review.exists()


def test_review_then_promotion_round_trip(root):
    write_suggestions_to_folder("acme", [keyword("pix"), trigger("humano")], root)
    result = replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert sorted(result["replaced_files"]) == ["escalation_config.yaml", "triage_config.yaml"]
    client = root / "acme"
    assert yaml.safe_load((client / "triage_config.yaml").read_text())["keywords"]["Triage Agent"]["keywords"] == [
        "boleto", "pix"]
    assert os.stat(client / "escalation_config.yaml").st_mode & 0o7777 == 0o604
    assert sorted(os.listdir(client)) == [
        "escalation_config.yaml", "escalation_config.yaml.bak", "escalation_config.yaml.lock", "feedback_config.yaml",
        "triage_config.yaml", "triage_config.yaml.bak", "triage_config.yaml.lock"]
