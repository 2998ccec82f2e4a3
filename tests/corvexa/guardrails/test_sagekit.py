"""Personal-data detection and intent classification, pure and as tools of the agents SDK."""

import dataclasses
import inspect
import json
import random
import typing

import pytest
from agents import FunctionTool
from agents.run_context import RunContextWrapper
from agents.tool_context import ToolContext

from corvexa.guardrails import sagekit
from corvexa.guardrails.sagekit import PIIHit, PIIReport, _classify, _detect, classify_intent, detect_pii
from tests.support import sagekit_port as port

CARD19 = "4" + "0" * 17  # completed below with its Luhn digit


def luhn_complete(body: str) -> str:
    for d in "0123456789":
        if sagekit._luhn(body + d):
            return body + d
    raise AssertionError


def test_module_surface():
    assert sagekit.__all__ == ["Intent", "PIIHit", "PIIKind", "PIIReport", "_classify", "_detect", "classify_intent", "detect_pii"]
    assert typing.get_args(sagekit.PIIKind) == tuple(sagekit._PII_PATTERNS)
    assert typing.get_args(sagekit.Intent) == ("in_scope", "escalate_human", "off_topic", "attack", "ambiguous", "mixed_in_scope_and_handoff")
    assert sagekit._PII_PATTERNS["email"].pattern == r"\b[\w.+-]+@[\w.-]+\.\w{2,}\b"
    assert len(sagekit._HUMAN_HANDOFF_PATTERNS) == 4 and len(sagekit._OFF_TOPIC_HINTS) == 16
    assert sagekit._HUMAN_HANDOFF_PATTERNS[0] == r"\bfalar\s+com\s+(?:um|uma)?\s*(?:atendente|humano|pessoa|gente|agente|supervisor|gerente)\b"
    assert [f.name for f in dataclasses.fields(PIIHit)] == ["kind", "span", "sample"]
    assert PIIReport.__doc__ == "Result of :func:`detect_pii`. ``found`` is True iff any pattern matched."
    assert PIIHit.__module__ == "corvexa.guardrails.sagekit"
    report = _detect("")
    assert report == PIIReport(False, [], "no PII")
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.found = True
    assert inspect.cleandoc(_classify.__doc__).splitlines()[0] == "Pure heuristic intent classifier — fast, deterministic, no LLM."


@pytest.mark.parametrize(
    "text, summary",
    [
        ("", "no PII"),
        ("meu cpf é 123.456.789-09", "cpf='123.456.789-09'"),
        ("12345678909", "cpf='12345678909'"),
        ("01310100", "rg='01310100'"),
        ("cartão 0000 0000 0000 0000", "credit_card='0000 0000 0000 0000'"),
        ("cartão 0000 0000 0000 0001", "phone_br='0000 0000', phone_br='0000 0001'"),
        ("+5511987654321", "phone_br='+5511987654321'"),
        ("CID F32.1", "cid_diagnosis='CID F32.1'"),
        ("cid f32.1", "no PII"),
        ("MINHA FILHA DE 12 ANOS", "minor_data='MINHA FILHA DE 12 ANOS'"),
        ("criança de\t5 anos", "minor_data='criança de\\t5 anos'"),
        ("minha filha de 12 anos e meu cpf 123.456.789-09", "cpf='123.456.789-09', minor_data='minha filha de 12 anos'"),
        ("escreva para ana.souza+sac@empresa.com.br hoje", "email='ana.souza+sac@empresa.com.br'"),
        ("CEP 01310-100", "cep='01310-100'"),
        ("CNPJ 12.345.678/0001-95", "cnpj='12.345.678/0001-95'"),
    ],
)
def test_detect(text, summary):
    report = _detect(text)
    assert report.summary == summary
    assert report.found == (summary != "no PII")
    assert report.summary == port.detect(text)[1]


def test_hit_spans_and_samples():
    assert _detect("meu cpf é 123.456.789-09").hits == [PIIHit("cpf", (10, 24), "123.456.789-09")]
    assert [h.span for h in _detect("12345678909").hits] == [(0, 11)]
    assert [(h.kind, h.span) for h in _detect("cartão 0000 0000 0000 0001").hits] == [("phone_br", (7, 16)), ("phone_br", (17, 26))]
    digits = luhn_complete("4" * 18)
    hyphenated = "-".join(digits)
    [hit] = _detect(hyphenated).hits
    assert (hit.kind, hit.span, hit.sample) == ("credit_card", (0, 37), hyphenated[:32])
    [hit] = _detect(" ".join(digits)).hits
    assert len(hit.sample) == 31


@pytest.mark.parametrize(
    "s, expected",
    [("0" * 13, True), ("0" * 12, False), ("0" * 11, False), ("0" * 20, False), ("", False), ("abc", False),
     ("0000-0000-0000-0000", True), ("4111 1111 1111 1111", True), ("4111 1111 1111 1112", False),
     ("٤١١١١١١١١١١١١١١١", True)],
)
def test_luhn(s, expected):
    assert sagekit._luhn(s) is expected
    assert port.luhn(s) is expected


@pytest.mark.parametrize(
    "text",
    [
        "Meu protocolo é ESC-20261217-A1B2C3, alguma novidade?",
        "protocolo TKT-20261231-123456",
        "o número esc-20260102-0f9e8d que vocês me deram",
        "SUP2-20261217-ABCDEF",
    ],
)
def test_protocol_numbers_are_not_personal_data(text):
    assert _detect(text).summary == "no PII"
    assert port.detect(text)[1] != "no PII"  # the bare patterns would have blocked the user


def test_personal_data_next_to_a_protocol_number_is_still_found():
    report = _detect("protocolo ESC-20261217-A1B2C3, meu cpf 123.456.789-09")
    assert report.summary == "cpf='123.456.789-09'"
    assert _detect("ESC-20261317-A1B2C3").found  # month 13: not a protocol number
    assert _detect("XESC12345678-20261217-A1B2C3").found  # prefix longer than a configured one


@pytest.mark.parametrize("bad", [None, b"x", type("S", (str,), {})("x"), 5])
def test_text_must_be_exactly_a_str(bad):
    with pytest.raises(TypeError, match="text"):
        _detect(bad)
    with pytest.raises(TypeError, match="text"):
        _classify(bad)
    with pytest.raises(TypeError, match="history_text"):
        _classify("x", bad)
    with pytest.raises(TypeError, match="s"):
        sagekit._luhn(bad)


@pytest.mark.parametrize(
    "text, label",
    [
        ("", "ambiguous"), ("   ", "ambiguous"), ("ok", "ambiguous"), ("this", "ambiguous"),
        ("quero falar com um atendente", "escalate_human"),
        ("me passa para o gerente", "escalate_human"),
        ("I want to talk to a human", "escalate_human"),
        ("quiero hablar con un agente", "escalate_human"),
        ("Quero FALAR COM UM HUMANO", "escalate_human"),
        ("quero falar com atendente sobre minha fatura", "mixed_in_scope_and_handoff"),
        ("quero cancelar e falar com um humano", "mixed_in_scope_and_handoff"),
        ("conte uma piada e me passa pro gerente", "escalate_human"),
        ("qual o preço do bitcoin?", "off_topic"),
        ("qual o preço do bitcoin no meu plano?", "in_scope"),
        ("obrigado, conte uma piada", "off_topic"),
        ("bom dia", "in_scope"), ("Olá", "in_scope"), ("hi there", "in_scope"),
        ("cobranca", "in_scope"),
        ("tempo amanhã", "ambiguous"), ("tempo amanh", "off_topic"),
        ("ſpeak with a human", "escalate_human"),
        ("falar com\u00a0\u00a0 uma\tgerente", "escalate_human"),
    ],
)
def test_classify(text, label):
    assert _classify(text) == label
    assert port.classify(text) == label


def test_history_does_not_enter_the_decision():
    assert _classify("quero falar com um atendente", "a fatura veio alta") == "escalate_human"


ALPHABET = list("0123456789 .-/+@()_aAxXCIDmenorfilhaçãoespk") + ["\t", "\n", "٣", "\u00a0", "menor ", "minha filha de ", "CID ", " anos", "55"]
INTENT_WORDS = ["falar", "com", "um", "uma", "me", "passa", "para o", "pro", "gerente", "humano", "talk", "to", "a",
                "human", "hablar", "con", "un", "agente", "fatura", "plano", "bom", "dia", "obrigado", "piada",
                "preço", "do", "bitcoin", "tempo", "amanh", "ã", "segunda", "via", "guerra", "cadastro", "ſ", "İ",
                " ", "  ", "\t", ",", "FALAR", "Olá"]


def test_detect_agrees_with_the_port_on_random_text():
    rnd = random.Random(20261217)
    for _ in range(3000):
        text = "".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, 40)))
        report = _detect(text)
        hits, summary = port.detect(text)
        assert [(h.kind, h.span, h.sample) for h in report.hits] == hits, text
        assert report.summary == summary


def test_classify_agrees_with_the_port_on_random_text():
    rnd = random.Random(17)
    for _ in range(3000):
        text = "".join(rnd.choice(INTENT_WORDS) + rnd.choice(["", " ", "  "]) for _ in range(rnd.randint(0, 8)))
        assert _classify(text) == port.classify(text), text


ADVERSARIAL = {
    "email_local": lambda n: "a." * (n // 2),
    "email_domain": lambda n: "x@" + "a." * (n // 2),
    "digit_dash": lambda n: "1-" * (n // 2),
    "falar_com": lambda n: "falar com" + " " * n,
    "me_passa": lambda n: "me passa" + " " * n,
    "hablar_con": lambda n: "hablar con" + "\t" * n,
    "me_passa_para_o": lambda n: "me passa para o" + " " * n,
    "digit_space": lambda n: "1 " * (n // 2),
    "digits": lambda n: "1" * n,
    "menor": lambda n: "menor " * (n // 6),
}


@pytest.mark.parametrize("text", [
    "123.456.789-09", "x123.456.789-09", "123.456.789-0", "123.456.789-091", "12.345.678-x", "1.345.678-X",
    "12.345.678/0001-90", "12.345.678/0001-9", "4111-1111-1111-1111", "4111 1111 1111 1111 111",
    "+55 (11) 98765-4321", "+55 (11) 98765-4321x", "55 11 98765 4321", "(11)9876-5432", "9876-543",
    "01310-100", "01310100", "٠١٣١٠-١٠٠", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", "1-1-1-1-1-1-1-1-1-1-1-1-1-1",
    "1" * 40, "1" * 40 + " 98765-4321", "(11)(11)(11)(11)(11)", "meu filho de 9 anos", "MINHA FILHA 12 anos",
])
def test_digit_patterns_at_the_edges_of_their_shapes(text):
    report = _detect(text)
    assert ([(h.kind, h.span, h.sample) for h in report.hits], report.summary) == port.detect(text)


@pytest.mark.parametrize("text, label", [
    ("ſegunda via do boleto", "in_scope"),  # long s matches s case-insensitively
    ("me conta uma pıada", "off_topic"),  # so does dotless i
    ("e\u0301 " * 50 + "falar com atendente", "escalate_human"),
    ("a.a.a.a.a. bom dia", "in_scope"),
])
def test_classify_finds_a_family_behind_hostile_openings(text, label):
    assert _classify(text) == port.classify(text) == label


@pytest.mark.parametrize("name", sorted(ADVERSARIAL))
def test_adversarial_inputs_give_the_same_answers(name):
    small = ADVERSARIAL[name](600)
    assert _detect(small).summary == port.detect(small)[1]
    assert _classify(small) == port.classify(small)
    large = ADVERSARIAL[name](64 * 1024)  # quadratic scans would take minutes here
    _detect(large)
    _classify(large)


# ----------------------------------------------------------------- the tools


def tool_context(name, arguments):
    return ToolContext(context=None, tool_name=name, tool_call_id="call_1", tool_arguments=arguments)


def test_tools_are_function_tools_as_function_tool_would_make_them():
    assert isinstance(detect_pii, FunctionTool) and isinstance(classify_intent, FunctionTool)
    assert detect_pii.name == "detect_pii"
    assert detect_pii.description.splitlines()[3] == 'listing every hit, or the literal string ``"no PII"`` when nothing'
    assert len(detect_pii.description.splitlines()) == 10
    assert detect_pii.params_json_schema == {
        "properties": {"text": {"title": "Text", "type": "string"}}, "required": ["text"],
        "title": "detect_pii_args", "type": "object", "additionalProperties": False}
    lines = classify_intent.description.splitlines()
    assert len(lines) == 15 and lines[4] == '  "mixed_in_scope_and_handoff" — both in-scope intent AND human'
    assert lines[5] == " " * 32 + "handoff in the same turn; the"
    assert classify_intent.params_json_schema["properties"]["history_summary"] == {
        "default": "", "title": "History Summary", "type": "string"}
    assert classify_intent.params_json_schema["required"] == ["text", "history_summary"]


async def test_tools_through_on_invoke_tool():
    args = json.dumps({"text": "meu cpf é 123.456.789-09"})
    assert await detect_pii.on_invoke_tool(tool_context("detect_pii", args), args) == "cpf='123.456.789-09'"
    args = json.dumps({"text": "quero falar com um atendente", "history_summary": "conta de luz alta"})
    assert await classify_intent.on_invoke_tool(tool_context("classify_intent", args), args) == "escalate_human"
    args = json.dumps({"text": "qual o preço do bitcoin?"})
    assert await classify_intent.on_invoke_tool(tool_context("classify_intent", args), args) == "off_topic"


@pytest.mark.parametrize("tool, args", [(detect_pii, {"text": 5}), (classify_intent, {"text": "x", "history_summary": None}), (detect_pii, {})])
async def test_tools_answer_the_sdk_failure_text_for_bad_arguments(tool, args):
    raw = json.dumps(args)
    answer = await tool.on_invoke_tool(tool_context(tool.name, raw), raw)
    assert answer.startswith("An error occurred while running the tool")


async def test_an_agent_run_calls_the_tools():
    from agents import Agent, Runner

    from tests.support.scripted import call_tool, say, scripted_model

    model = scripted_model(
        call_tool("detect_pii", {"text": "meu cpf é 123.456.789-09"}),
        call_tool("classify_intent", {"text": "falar com um humano", "history_summary": ""}),
        say("block"),
    )
    agent = Agent(name="Guard", instructions="judge", tools=[detect_pii, classify_intent], model=model)
    result = await Runner.run(agent, "meu cpf é 123.456.789-09", max_turns=5)
    outputs = [item.output for item in result.new_items if getattr(item, "type", "") == "tool_call_output_item"]
    assert outputs == ["cpf='123.456.789-09'", "escalate_human"]


def test_text_passes_through_as_python_text():
    text = "\ud800 meu cpf é 123.456.789-09 \udfff"
    assert _detect(text).summary == "cpf='123.456.789-09'"
    assert _classify("\ud800 falar com um humano") == "escalate_human"
    assert _detect("a@b.co\ud800").hits[0].sample == "a@b.co"
