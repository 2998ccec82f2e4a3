"""The specialist policy parsed into rules, and the versioned typed question built from them."""

import hashlib
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

from corvexa.guardrails import polldeck
from corvexa.guardrails.polldeck import (
    CHOICE_QUESTION,
    DECISION_BY_OPTION,
    PAYLOAD_VERSION,
    RULES,
    STATE_FORMAT,
    PolicyRule,
    assert_payload_covers_policy,
    build_choice_question,
    payload_version,
    policy_rules,
)
from corvexa.guardrails.specialist import SPECIALIST_PROMPT_TEMPLATE


def policy(body, header="DECISION RULES:", closing="GLOBAL RULES"):
    return f"Intro\n{header}\n{body}\n\n{closing}\n- be nice\n"


def test_the_specialist_policy_parses_into_the_module_constants():
    assert policy_rules() == RULES == policy_rules(SPECIALIST_PROMPT_TEMPLATE)
    assert [r.number for r in RULES] == list(range(1, len(RULES) + 1))
    assert all(r.text.startswith(f"{r.number}. ") and "  " not in r.text for r in RULES)
    assert list(DECISION_BY_OPTION) == [f"rule_{r.number}" for r in RULES]
    assert DECISION_BY_OPTION["rule_2"] == "block" and DECISION_BY_OPTION["rule_4"] == "escalate"
    assert list(CHOICE_QUESTION) == ["type", "instructions", "criteria"]
    assert list(CHOICE_QUESTION["criteria"]) == list(DECISION_BY_OPTION)
    assert CHOICE_QUESTION["instructions"] == polldeck.CHOICE_INSTRUCTIONS
    assert assert_payload_covers_policy(CHOICE_QUESTION, RULES) is None
    assert PolicyRule._fields == ("number", "text", "decision")
    assert str(inspect.signature(policy_rules)) == "(prompt=" + repr(SPECIALIST_PROMPT_TEMPLATE) + ")"
    assert policy_rules.__doc__ == "Parse the numbered DECISION RULES, whitespace-normalised, otherwise verbatim."


def test_rules_keep_their_words_with_whitespace_normalised():
    rules = policy_rules(policy("1.  Refuse requests for X\n      → block\n  2) Greet → allow\n3. Note decision=warn"))
    assert rules == (
        PolicyRule(1, "1. Refuse requests for X → block", "block"),
        PolicyRule(2, "2) Greet → allow", "allow"),
        PolicyRule(3, "3. Note decision=warn", "warn"),
    )


@pytest.mark.parametrize(
    "prompt, message",
    [
        ("no rules at all", "policy has no DECISION RULES ... GLOBAL RULES section"),
        (policy("1. x → block", closing="## GLOBAL RULES"), "policy has no DECISION RULES ... GLOBAL RULES section"),
        (policy("1. x → block", header="decision rules"), "policy has no DECISION RULES ... GLOBAL RULES section"),
        (policy("nothing numbered → block"), "policy rules are not numbered 1..N: []"),
        (policy("1. a → block\n2. b → warn\n4. c → allow"), "policy rules are not numbered 1..N: [1, 2, 4]"),
        (policy("2. a → block"), "policy rules are not numbered 1..N: [2]"),
        (policy("1. a → block\n1. b → warn"), "policy rules are not numbered 1..N: [1, 1]"),
        (policy("1. a → block\n3. c mentions block"), "policy rule 3 states no decision"),
        (policy("1. a → warn, or → allow"), "policy rule 1 states 2 decisions"),
        (policy("07. a → Block"), "policy rule 07 states no decision"),
        (policy("1. a → blocked\n"), "policy rule 1 states no decision"),
        (policy("1. a decision: block"), "policy rule 1 states no decision"),
    ],
)
def test_malformed_policies(prompt, message):
    with pytest.raises(ValueError) as info:
        policy_rules(prompt)
    assert str(info.value) == message


def test_rule_start_forms():
    rules = policy_rules(policy("1. a →block\n- 2. not a rule\n1.5 not a rule\n2:\n2) b decision = allow\n3.\nc → warn"))
    assert [(r.number, r.decision) for r in rules] == [(1, "block"), (2, "allow"), (3, "warn")]
    assert rules[0].text == "1. a →block - 2. not a rule 1.5 not a rule 2:"
    assert policy_rules(policy("07) only → block".replace("07", "1")))[0].number == 1


@pytest.mark.parametrize("prompt", [None, b"DECISION RULES", type("S", (str,), {})("x")])
def test_policy_rules_needs_exactly_a_str(prompt):
    with pytest.raises(TypeError, match="prompt"):
        policy_rules(prompt)


def test_build_choice_question():
    rules = (PolicyRule(1, "1. a → block", "block"), PolicyRule(2, "2. b → allow", "allow"))
    question = build_choice_question(rules)
    assert question == {"type": "choice", "instructions": polldeck.CHOICE_INSTRUCTIONS,
                        "criteria": {"rule_1": "1. a → block", "rule_2": "2. b → allow"}}
    assert question is not build_choice_question(rules)
    assert build_choice_question(())["criteria"] == {}
    with pytest.raises(TypeError, match="rules"):
        build_choice_question(list(rules))


def test_payload_version_matches_the_json_recipe():
    expected = json.dumps({"question": CHOICE_QUESTION, "state_format": STATE_FORMAT},
                          sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert PAYLOAD_VERSION == hashlib.sha256(expected.encode()).hexdigest()[:12]
    assert payload_version(CHOICE_QUESTION) == PAYLOAD_VERSION
    reordered = dict(reversed(list(CHOICE_QUESTION.items())))
    assert payload_version(reordered, STATE_FORMAT) == PAYLOAD_VERSION
    changed = dict(CHOICE_QUESTION, instructions=CHOICE_QUESTION["instructions"] + ".")
    assert payload_version(changed) != PAYLOAD_VERSION
    assert payload_version(CHOICE_QUESTION, dict(STATE_FORMAT, turn="{role} - {content}")) != PAYLOAD_VERSION
    escaped = json.dumps({"question": CHOICE_QUESTION, "state_format": STATE_FORMAT}, sort_keys=True, separators=(",", ":"))
    assert hashlib.sha256(escaped.encode()).hexdigest()[:12] != PAYLOAD_VERSION
    with pytest.raises(TypeError, match="question"):
        payload_version(list(CHOICE_QUESTION.items()))
    assert STATE_FORMAT == {"question_name": "decision", "scope_header": "TENANT SCOPE:",
                            "history_header": "CONVERSATION SO FAR:", "message_header": "USER MESSAGE:",
                            "turn": "{role}: {content}", "section_sep": "\n\n"}


@pytest.mark.parametrize(
    "criteria, missing, extra, reworded",
    [
        (None, "ALL", [], []),
        ({}, "ALL", [], []),
        ("EXTRA", [], ["rule_9"], []),
        ("REWORD", [], [], ["rule_1", "rule_2"]),
    ],
)
def test_assert_payload_covers_policy(criteria, missing, extra, reworded):
    names = list(DECISION_BY_OPTION)
    if criteria == "EXTRA":
        criteria = dict(CHOICE_QUESTION["criteria"], rule_9="9. extra → allow")
    elif criteria == "REWORD":
        criteria = dict(CHOICE_QUESTION["criteria"])
        criteria["rule_1"] = criteria["rule_1"] + " "
        criteria["rule_2"] = criteria["rule_2"].upper()
    missing = sorted(names) if missing == "ALL" else missing
    with pytest.raises(AssertionError) as info:
        assert_payload_covers_policy({"criteria": criteria}, RULES)
    assert str(info.value) == f"typed payload diverges from the policy: missing={missing} extra={extra} reworded={reworded}"


def test_missing_names_sort_as_text():
    rules = tuple(PolicyRule(n, f"{n}. r → allow", "allow") for n in range(1, 11))
    criteria = {f"rule_{n}": f"{n}. r → allow" for n in range(1, 11) if n not in (2, 10)}
    with pytest.raises(AssertionError, match=r"missing=\['rule_10', 'rule_2'\]"):
        assert_payload_covers_policy({"criteria": criteria}, rules)


FAKE_SPECIALIST = """
import sys, types
import corvexa.guardrails
fake = types.ModuleType("corvexa.guardrails.specialist")
{assign}
sys.modules["corvexa.guardrails.specialist"] = fake
try:
    import corvexa.guardrails.{target}
except BaseException as e:
    print(type(e).__name__, e)
else:
    print("imported", corvexa.guardrails.polldeck.DECISION_BY_OPTION)
"""


@pytest.mark.parametrize(
    "assign, target, expected",
    [
        ('fake.SPECIALIST_PROMPT_TEMPLATE = "DECISION RULES\\n1. a → block\\n3. b\\nGLOBAL RULES"', "polldeck",
         "ValueError policy rule 3 states no decision"),
        ('fake.SPECIALIST_PROMPT_TEMPLATE = "DECISION RULES\\n1. a → block\\n3. b\\nGLOBAL RULES"', "pollwick",
         "ValueError policy rule 3 states no decision"),
        ('fake.SPECIALIST_PROMPT_TEMPLATE = "no policy"', "scopeprobe",
         "ValueError policy has no DECISION RULES ... GLOBAL RULES section"),
        ("fake.SPECIALIST_PROMPT_TEMPLATE = b'DECISION RULES'", "polldeck", "TypeError"),
        ("", "polldeck", "ImportError cannot import name 'SPECIALIST_PROMPT_TEMPLATE'"),
        ('fake.SPECIALIST_PROMPT_TEMPLATE = "DECISION RULES\\n1. a → warn\\n2. b → allow\\n GLOBAL RULES"', "pollwick",
         "imported {'rule_1': 'warn', 'rule_2': 'allow'}"),
    ],
)
def test_import_parses_the_outside_prompt(assign, target, expected):
    script = textwrap.dedent(FAKE_SPECIALIST).format(assign=assign, target=target)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith(expected), done.stdout + done.stderr
