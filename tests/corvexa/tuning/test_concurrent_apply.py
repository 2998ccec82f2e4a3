"""In-place applies from several processes at once, the file's owner and group, and what killed
writers left beside a client file."""

import os
import subprocess
import sys
import textwrap

import pytest
import yaml

from corvexa.tuning.applier import apply_suggestions

from .conftest import TRIAGE
from .test_apply_in_place import keyword, statuses, trigger

# One process: `count` applies of its own, each adding one trigger phrase and one keyword.
APPLIER = textwrap.dedent("""
    import sys
    from pathlib import Path
    from corvexa.tuning.applier import apply_suggestions
    from corvexa.tuning.suggestions import Suggestion
    root, tag, count = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    sys.stdin.readline()  # every process starts together
    for i in range(count):
        items = [Suggestion(yaml_file="escalation_config.yaml", change_type="add_escalation_trigger",
                            payload={"trigger_phrase": f"{tag} frase {i}"}),
                 Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                            payload={"target_agent": "Triage Agent", "keyword": f"{tag}-{i}"})]
        result = apply_suggestions("acme", items, root, dry_run=False, backup=i % 2 == 0)
        assert [s for _, s in result] == ["applied", "applied"], result
""")


def test_applies_from_several_processes_keep_every_edit(root):
    count, tags = 25, ["a", "b", "c"]
    procs = [subprocess.Popen([sys.executable, "-c", APPLIER, str(root), tag, str(count)], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for tag in tags]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    errors = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * len(tags), errors
    client = root / "acme"
    triggers = yaml.safe_load((client / "escalation_config.yaml").read_text(encoding="utf-8"))["triggers"]
    keywords = yaml.safe_load((client / "triage_config.yaml").read_text(encoding="utf-8"))["keywords"]
    assert sorted(triggers["explicit_request"]) == sorted(
        ["quero um humano"] + [f"{t} frase {i}" for t in tags for i in range(count)])
    assert sorted(keywords["Triage Agent"]["keywords"]) == sorted(
        ["boleto"] + [f"{t}-{i}" for t in tags for i in range(count)])
    assert not [n for n in os.listdir(client) if ".tmp-" in n]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
def test_an_edited_file_keeps_its_owner_group_and_mode(root):
    client = root / "acme"
    os.chown(client / "triage_config.yaml", 1234, 2345)
    assert statuses(apply_suggestions("acme", [keyword("pix")], root, dry_run=False)) == ["applied"]
    st = os.stat(client / "triage_config.yaml")
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1234, 2345, 0o640)
    assert "pix" in (client / "triage_config.yaml").read_text(encoding="utf-8")


def test_leftovers_of_killed_writers_are_removed_by_the_next_apply(root):
    client = root / "acme"
    ours = ["escalation_config.yaml.tmp-a1B2c3", "escalation_config.yaml.bak.tmp-Zz9Yy8"]
    # Temporary files of other files, or not made by a write, are not this file's to remove.
    others = ["triage_config.yaml.tmp-Q1w2E3", "escalation_config.yaml.tmp-keep", "escalation_config.yaml.tmp-"]
    for name in ours + others:
        (client / name).write_text(TRIAGE, encoding="utf-8")
    # A dry run writes nothing and removes nothing.
    assert statuses(apply_suggestions("acme", [trigger("humano já")], root)) == ["dry_run"]
    assert {n for n in os.listdir(client) if ".tmp-" in n} == set(ours + others)
    assert statuses(apply_suggestions("acme", [trigger("humano já")], root, dry_run=False)) == ["applied"]
    assert {n for n in os.listdir(client) if ".tmp-" in n} == set(others)
