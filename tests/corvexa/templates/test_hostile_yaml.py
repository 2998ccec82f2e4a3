"""Hostile template files (a recursive anchor, nested-alias bombs, nesting without end, values the
loader cannot convert) are refused with TemplateConfigError naming the file and the key by every
component that reads a client's YAML, in a process held to a memory and a time limit."""

import json
import os
import subprocess
import sys

import pytest

MEMORY_LIMIT = 768 * 2**20
TIME_LIMIT_S = 120  # a safety net for a child that would run away, far above what a refusal takes

CHILD = r"""
import json, pathlib, resource, sys
root, name, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import corvexa.templates as tpl
from corvexa.guardrails import load_guardrail_config
from corvexa.tuning.applier import apply_suggestions
from corvexa.tuning.suggestions import Suggestion

tpl.configure_template_manager(root, default_client="acme")
out = []
for call in (lambda: getattr(tpl, f"load_{name}_config")(), lambda: load_guardrail_config(root, "acme")):
    try:
        call()
        out.append(None)
    except tpl.TemplateConfigError as e:
        out.append([e.path, e.key, str(e)])
edit = Suggestion(yaml_file=f"{name}_config.yaml", change_type="add_escalation_trigger", payload={"trigger_phrase": "x"})
[(_, status)] = apply_suggestions("acme", [edit], pathlib.Path(root), dry_run=True)
out.append(status)
print(json.dumps(out))
"""


def laughs(merge=False):
    """Nine levels of nine aliases each: a few hundred bytes standing for 9**9 values."""
    lines = ["a: &a {" + ", ".join(f"k{i}: lol" for i in range(9)) + "}"] if merge else \
        ['a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]']
    for prev, name in zip("abcdefgh", "bcdefghi"):
        aliases = ", ".join([f"*{prev}"] * 9)
        lines.append(f"{name}: &{name} " + (f"{{<<: [{aliases}]}}" if merge else f"[{aliases}]"))
    return "\n".join(lines) + "\n"


CASES = [
    ("recursive list", "escalation", "channels: &a [1, *a]\n", "channels[1]", "a recursive alias"),
    ("recursive merge", "escalation", "triggers: &t {topics: [x], <<: *t}\n", "triggers.<<", "a recursive alias"),
    ("nested aliases", "usage", laughs(), "f", "expands to more than 200000 values"),
    ("nested merges", "usage", laughs(merge=True), "f.<<", "expands to more than 200000 values"),
    ("deep nesting", "flow", "template: " + "[" * 150 + "]" * 150 + "\n", "template" + "[0]" * 99,
     "nested more than 100 levels deep"),
    ("huge integer", "flow", "template: t\nkeywords: " + "9" * 5000 + "\n", "keywords",
     "the value cannot be read: Exceeds the limit (4300"),
    ("impossible date", "triage", "custom_prompt: 2025-13-45\n", "custom_prompt",
     "the value cannot be read: month must be in 1..12"),
]


def under_sanitizer():
    # AddressSanitizer reserves terabytes of address space: an address-space limit cannot hold there.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("name, text, key, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_files_are_refused_by_every_reader(tmp_path, name, text, key, message):
    client = tmp_path / "acme"
    client.mkdir()
    file = client / f"{name}_config.yaml"
    file.write_text(text, encoding="utf-8")
    (client / "guardrails_config.yaml").write_text(text, encoding="utf-8")
    limit = 0 if under_sanitizer() else MEMORY_LIMIT
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), name, str(limit)],
                          capture_output=True, text=True, timeout=TIME_LIMIT_S)
    assert done.returncode == 0, done.stderr[-3000:]
    template, guardrails, status = json.loads(done.stdout)
    for (path, got_key, text_of_error), expected_path in [(template, file), (guardrails, client / "guardrails_config.yaml")]:
        assert (path, got_key) == (str(expected_path), key)
        assert text_of_error.startswith(f"{expected_path}: key '{key}': ") and message in text_of_error
    assert status.startswith(f"error: {file}: key '{key}': ") and message in status


def test_aliases_within_the_bound_still_load(tmp_path):
    import corvexa.templates as tpl

    (tmp_path / "acme").mkdir()
    (tmp_path / "acme" / "escalation_config.yaml").write_text(
        "priority:\n  urgent: &words [socorro, urgente]\n  high: *words\n"
        "triggers: &t {topics: [a]}\nchannels: {<<: *t, email: x@y}\n", encoding="utf-8")
    tpl.configure_template_manager(tmp_path, default_client="acme")
    cfg = tpl.load_escalation_config()
    assert cfg.priority == {"urgent": ["socorro", "urgente"], "high": ["socorro", "urgente"]}
    assert cfg.priority["urgent"] is not cfg.priority["high"]
