"""Prompt builders and an agent factory against line-by-line Python ports of themselves.

Run by hand against the installed package:
    python bench/bench_prompts.py [rounds]
Each case checks that native and port give the same result, then times both in the same run,
alternating which goes first in each round, and prints the median time per call and the ratio
native/port (goal: <= 1.0). The agent factory is measured twice: its own work (both sides'
`_build_agent` replaced by a recorder) and whole, with the SDK's Agent construction, which costs
hundreds of microseconds and is the same on both sides.
"""
import contextlib
import dataclasses
import os
import statistics
import sys
import time

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

import agents  # noqa: E402

from corvexa.agents import specialists  # noqa: E402
from corvexa.agents._factory import SINGLE_REPLY_SUFFIX  # noqa: E402
from corvexa.prompts import flow, scheduling  # noqa: E402
from corvexa.prompts import get_triage_prompt  # noqa: E402

# ----- flow prompt: a line-by-line port -----------------------------------------------------------
_ANALYZE_HEAD = "\n[ANALYZE]\n- (Raciocínio interno) Verifique se a mensagem do usuário já especifica claramente um tópico específico usando as palavras-chave disponíveis:\n  "
_ANALYZE_TAIL = "\n- (Raciocínio interno) Se o usuário já especificou um tópico específico, identifique qual é e transfira IMEDIATAMENTE para o interview_agent.\n- (Raciocínio interno) Se o usuário não especificou um tópico específico, prossiga para [QUESTION].\n"
_QUESTION_HEAD = "\n[QUESTION]\n- (Raciocínio interno) Enumere os tópicos disponíveis.\n- (Mensagem ao usuário) Apresente-os claramente, por exemplo:\n  \"Claro! Posso ajudar com estes tópicos:\n"
_QUESTION_TAIL = "\nQual deles representa melhor a sua necessidade?\"\n- (Mensagem ao usuário) Explique que ele pode responder com o número, com o nome do tópico ou dizer algo como \"sim\", \"isso mesmo\" para confirmar a última opção sugerida.\n- (Mensagem ao usuário) Caso ainda não exista confirmação explícita, responda apenas com essa pergunta/lembrança e finalize este turno.\n"
_VERIFY_HEAD = "\n[VERIFY]\n- (Raciocínio interno) Confirme se a resposta do usuário corresponde a algum tópico ou às palavras-chave:\n  "
_VERIFY_TAIL = "\n- (Raciocínio interno) Caso o usuário responda apenas \"sim\", \"ok\" ou equivalente, entenda que ele confirmou o último tópico sugerido.\n- (Raciocínio interno) Se o usuário confirmou um tópico, transfira IMEDIATAMENTE para o interview_agent.\n- (Raciocínio interno) Se ainda não houver resposta válida, retome o passo [QUESTION] no próximo turno.\n"

FLOW_INTRO, FLOW_MODULES, FLOW_READ = flow.FLOW_INTRO, flow.FLOW_MODULES, flow.FLOW_READ
FLOW_SUMMARY, FLOW_REVIEW, FLOW_OUTPUT = flow.FLOW_SUMMARY, flow.FLOW_REVIEW, flow.FLOW_OUTPUT


def _check_str(value, name):
    if type(value) is not str:
        raise TypeError(f"{name} must be str, not {type(value).__name__}")


def py_get_flow_prompt(flow_template="", flow_keywords=""):
    _check_str(flow_template, "flow_template")
    _check_str(flow_keywords, "flow_keywords")
    analyze = _ANALYZE_HEAD + flow_keywords + _ANALYZE_TAIL
    question = _QUESTION_HEAD + flow_template + _QUESTION_TAIL
    verify = _VERIFY_HEAD + flow_keywords + _VERIFY_TAIL
    return "\n".join([
        FLOW_INTRO, FLOW_MODULES, FLOW_READ, FLOW_SUMMARY, analyze, question, verify, FLOW_REVIEW, FLOW_OUTPUT,
    ])


@dataclasses.dataclass
class PyFlowPromptBuilder:
    flow_template: str = ""
    flow_keywords: str = ""

    def build(self) -> str:
        return py_get_flow_prompt(flow_template=self.flow_template, flow_keywords=self.flow_keywords)


# ----- triage prompt ------------------------------------------------------------------------------
TRIAGE_INTRO = (
    "\nVocê é o agente de triagem do atendimento.\n"
    "Seu objetivo é entender a necessidade do usuário e encaminhar a conversa ao agente especializado "
    "adequado. Você não responde ao conteúdo da solicitação: apenas identifica a necessidade e direciona.\n")
TRIAGE_MODULES = (
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [ROUTE] - [CLARIFY] - [HANDOFF]\n")
TRIAGE_READ = (
    "\n[READ]\n"
    "- (Raciocínio interno) Leia a última mensagem do usuário junto com o histórico recente da conversa.\n")
TRIAGE_ROUTE = (
    "\n[ROUTE]\n"
    "- (Raciocínio interno) Compare a solicitação com as palavras-chave de roteamento e escolha o agente "
    "mais adequado.\n"
    "- (Raciocínio interno) Quando o usuário se despedir ou encerrar a conversa, encaminhe ao agente de "
    "despedida.\n")
TRIAGE_CLARIFY = (
    "\n[CLARIFY]\n"
    "- (Mensagem ao usuário) Se a necessidade não estiver clara, faça UMA pergunta curta e objetiva para "
    "entendê-la antes de encaminhar.\n")
TRIAGE_HANDOFF = (
    "\n[HANDOFF]\n"
    "- (Raciocínio interno) Transfira a conversa ao agente escolhido sem anunciar a transferência.\n"
    "- (Mensagem ao usuário) Nunca mencione agentes internos, transferências ou etapas de raciocínio.\n")
TRIAGE_NO_KEYWORDS = "Nenhuma palavra-chave configurada: escolha o agente pelo assunto da mensagem."


def py_get_triage_prompt(keywords_text=""):
    _check_str(keywords_text, "keywords_text")
    block = "\n[PALAVRAS-CHAVE DE ROTEAMENTO]\n" + (keywords_text or TRIAGE_NO_KEYWORDS) + "\n"
    return "\n".join([TRIAGE_INTRO, TRIAGE_MODULES, TRIAGE_READ, TRIAGE_ROUTE, block, TRIAGE_CLARIFY, TRIAGE_HANDOFF])


# ----- scheduling prompt with its permission and locations blocks ----------------------------------
_INTRO_HEAD = "\nVocê é um agente de agendamento especializado.\nVocê trata pedidos do usuário relacionados a marcar, remarcar, cancelar ou consultar horários disponíveis.\nQuando a solicitação não for de agendamento, peça que o triage_agent direcione ao agente apropriado.\n\nEscopo de atuação:\n"
_ALLOWED_HEAD = "\n[AÇÕES PERMITIDAS]\nAs seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente quando solicitadas:\n- Consultar horários disponíveis.\n"
_UNAVAILABLE_HEAD = "\n\n[AÇÕES NÃO DISPONÍVEIS]\nAs seguintes ações NÃO estão habilitadas neste atendimento:\n"
_RULES_TAIL = "\n\n[REGRAS DE RESTRIÇÃO]\n- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando indisponibilidade — ela DEVE ser executada normalmente.\n- Recuse APENAS as ações listadas em [AÇÕES NÃO DISPONÍVEIS]; ao recusar, direcione o usuário ao contato com o estabelecimento.\n- NUNCA chame a ferramenta correspondente a uma ação NÃO disponível, mesmo que ela apareça acidentalmente.\n- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação isoladamente.\n"
_LOCATIONS_HEAD = scheduling._build_locations_block([]).rstrip("\n") + "\n"

S = scheduling


def _collect_disabled(disabled, labels):
    known, unknown = set(), []
    for entry in disabled:
        if entry in labels:
            known.add(entry)
        elif entry not in unknown:
            unknown.append(entry)
    return known


def _restrictions(off):
    enabled = [f"- {S._ENABLED_BULLETS[n]}" for n in S._ALL_TOGGLEABLE if n not in off]
    disabled = [f"- {S._DISABLED_BULLETS[n]}" for n in S._ALL_TOGGLEABLE if n in off]
    return _ALLOWED_HEAD + "\n".join(enabled) + _UNAVAILABLE_HEAD + "\n".join(disabled) + _RULES_TAIL


def _field(entry, key):
    value = entry.get(key, "") if isinstance(entry, dict) else getattr(entry, key, "")
    return "" if value is None else value if isinstance(value, str) else str(value)


def _locations(locations):
    lines = []
    for number, entry in enumerate(locations, 1):
        name = _field(entry, "name") or _field(entry, "id")
        city, start, end = _field(entry, "city"), _field(entry, "window_start"), _field(entry, "window_end")
        address, maps_url, location_id = _field(entry, "address_full"), _field(entry, "maps_url"), _field(entry, "id")
        header = f"{number}. {name}"
        if city:
            header += f" — {city}"
        if location_id:
            header += f" (id: {location_id})"
        lines.append(header)
        if start or end:
            lines.append(f"   Janela: {start} até {end}".rstrip())
        if address:
            lines.append(f"   Endereço: {address}")
        if maps_url:
            lines.append(f"   Mapa: {maps_url}")
    return _LOCATIONS_HEAD + "\n".join(lines) + "\n"


def py_get_scheduling_prompt(scheduling_about="", scheduling_template="", scheduling_format="",
                             disabled_actions=(), locations=()):
    _check_str(scheduling_about, "scheduling_about")
    _check_str(scheduling_template, "scheduling_template")
    _check_str(scheduling_format, "scheduling_format")
    about = scheduling_about or S.DEFAULT_SCHEDULING_ABOUT
    template = scheduling_template or S.DEFAULT_SCHEDULING_TEMPLATE
    fmt = scheduling_format or S.DEFAULT_SCHEDULING_FORMAT
    sections = [
        _INTRO_HEAD + about + "\n", S.SCHEDULING_MODULES, S.SCHEDULING_READ, S.SCHEDULING_INTENT,
        S.SCHEDULING_GATHER, S.SCHEDULING_TOOL, S.SCHEDULING_CONFIRM, "\n[TEMPLATE]\n" + template + "\n",
        "\n[FORMAT]\n" + fmt + "\n", S.SCHEDULING_OUTPUT,
    ]
    off = _collect_disabled(disabled_actions, S._ACTION_LABELS)
    if off:
        if all(n in off for n in S._ALL_TOGGLEABLE):
            sections.append(S._FALLBACK_ALL_OFF)
        else:
            sections.append(_restrictions(off))
    if len(locations) > 1:
        sections.append(_locations(locations))
    return "\n".join(sections)


# ----- the flow agent factory and the build routine ------------------------------------------------
def py_build_agent(*, name, instructions, handoff_description=None, handoffs=None, tools=None, guardrails=None,
                   style_instructions="", single_reply=False, model=None):
    single = bool(single_reply)
    _check_str(name, "name")
    _check_str(instructions, "instructions")
    text = instructions
    if style_instructions:
        text = text + style_instructions
    if single:
        text = text + SINGLE_REPLY_SUFFIX
    guards = []
    for g in guardrails or []:
        guards.append(g if isinstance(g, agents.InputGuardrail) else agents.InputGuardrail(guardrail_function=g))
    kw = {}
    if model:
        kw["model"] = model
    return agents.Agent(name=name, instructions=text, handoff_description=handoff_description,
                        handoffs=list(handoffs or []), tools=list(tools or []), input_guardrails=guards, **kw)


def py_create_flow_agent(*, flow_template="", flow_keywords="", tools=None, guardrails=None,
                         style_instructions="", single_reply=False, model=None):
    _check_str(flow_template, "flow_template")
    _check_str(flow_keywords, "flow_keywords")
    if tools is not None and type(tools) is not list:
        raise TypeError("tools must be list or None")
    if guardrails is not None and type(guardrails) is not list:
        raise TypeError("guardrails must be list or None")
    _check_str(style_instructions, "style_instructions")
    single = bool(single_reply)
    text = get_flow_prompt_port(flow_template=flow_template, flow_keywords=flow_keywords)
    return _build_agent_port(
        name="Flow Agent", instructions=text,
        handoff_description="Agente de fluxo que identifica o tópico do atendimento e conduz o cliente à entrevista.",
        handoffs=None, tools=tools, guardrails=guardrails, style_instructions=style_instructions,
        single_reply=single, model=model)


# The port's own late-bound names, as the native factory reads `get_flow_prompt` and
# `_build_agent` from its module at each call.
get_flow_prompt_port = py_get_flow_prompt
_build_agent_port = py_build_agent


def record_build(**kw):
    return kw


@contextlib.contextmanager
def build_routine_recorded():
    """Both sides' build routine replaced by a recorder: the factory's own work only."""
    global _build_agent_port
    saved_native, saved_port = specialists._build_agent, _build_agent_port
    specialists._build_agent, _build_agent_port = record_build, record_build
    try:
        yield
    finally:
        specialists._build_agent, _build_agent_port = saved_native, saved_port


# ----- the bench --------------------------------------------------------------------------------
TOPICS = "1. Vendas\n2. Suporte técnico\n3. Financeiro"
KEYWORDS = "vendas: comprar, preço, orçamento\nsuporte: erro, defeito, não liga\nfinanceiro: boleto, nota"
LOCATIONS = [
    {"id": "sp-1", "name": "Unidade Paulista", "city": "São Paulo", "window_start": "2025-03-01",
     "window_end": "2025-03-31", "address_full": "Av. Paulista, 1000", "maps_url": "https://maps.example/sp"},
    {"id": "rj-2", "name": "", "city": "Rio de Janeiro", "window_end": "2025-04-30"},
]
AGENT_KW = {"flow_template": TOPICS, "flow_keywords": KEYWORDS, "style_instructions": "\n\nEstilo: cordial.",
            "single_reply": True, "model": "gpt-test"}


def same_agent(a, b):
    return (a.name, a.instructions, a.handoff_description, a.model, a.handoffs, a.tools) == (
        b.name, b.instructions, b.handoff_description, b.model, b.handoffs, b.tools)


CASES = [
    ("get_flow_prompt", lambda: flow.get_flow_prompt(TOPICS, KEYWORDS), lambda: py_get_flow_prompt(TOPICS, KEYWORDS),
     20_000, None, contextlib.nullcontext),
    ("FlowPromptBuilder.build", flow.FlowPromptBuilder(TOPICS, KEYWORDS).build,
     PyFlowPromptBuilder(TOPICS, KEYWORDS).build, 20_000, None, contextlib.nullcontext),
    ("get_triage_prompt", lambda: get_triage_prompt(KEYWORDS), lambda: py_get_triage_prompt(KEYWORDS), 20_000, None,
     contextlib.nullcontext),
    ("get_scheduling_prompt", lambda: scheduling.get_scheduling_prompt("", "", "", ["cancel_appointment"], LOCATIONS),
     lambda: py_get_scheduling_prompt("", "", "", ["cancel_appointment"], LOCATIONS), 5_000, None,
     contextlib.nullcontext),
    ("create_flow_agent (own)", lambda: specialists.create_flow_agent(**AGENT_KW),
     lambda: py_create_flow_agent(**AGENT_KW), 20_000, None, build_routine_recorded),
    ("create_flow_agent (+SDK)", lambda: specialists.create_flow_agent(**AGENT_KW),
     lambda: py_create_flow_agent(**AGENT_KW), 1_000, same_agent, contextlib.nullcontext),
]


def per_call(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def run(cases, rounds):
    """Times each (name, native, port, calls, equal, context) case, alternating which goes first."""
    print(f"{'case':<28} {'native':>10} {'port':>10} {'ratio':>7}   (median of {rounds} alternating rounds)")
    for name, native, port, n, equal, context in cases:
        with context():
            a, b = native(), port()
            assert (equal(a, b) if equal else a == b), name
            per_call(native, n // 10), per_call(port, n // 10)  # warm-up
            xs, ys = [], []
            for r in range(rounds):
                if r % 2:
                    xs.append(per_call(native, n))
                    ys.append(per_call(port, n))
                else:
                    ys.append(per_call(port, n))
                    xs.append(per_call(native, n))
        mx, my = statistics.median(xs), statistics.median(ys)
        print(f"{name:<28} {mx * 1e9:>8.0f}ns {my * 1e9:>8.0f}ns {mx / my:>7.2f}")


if __name__ == "__main__":
    run(CASES, int(sys.argv[1]) if len(sys.argv) > 1 else 21)
