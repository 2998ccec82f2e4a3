import dataclasses
import datetime
import logging
from types import SimpleNamespace

import pytest

from corvexa.prompts import scheduling

MODULES = (
    "\n"
    "Etapas (raciocínio interno; não exponha ao usuário):\n"
    "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n"
)
READ = (
    "\n"
    "[READ]\n"
    "- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar horários.\n"
)
INTENT = (
    "\n"
    "[INTENT]\n"
    "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, reschedule_appointment.\n"
    "- Se a intenção for ambígua, peça ao usuário para esclarecer ANTES de chamar qualquer ferramenta.\n"
)
GATHER = (
    "\n"
    "[GATHER]\n"
    "- Levante apenas os campos NECESSÁRIOS para a operação identificada (datas, horários, identificador da consulta, profissional, etc.).\n"
    "- NUNCA invente IDs ou datas. Se faltar um campo crítico, pergunte de forma objetiva.\n"
)
TOOL = (
    "\n"
    "[TOOL]\n"
    "- Quando todos os campos críticos estiverem preenchidos, chame a ferramenta correspondente UMA vez.\n"
    "- O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processar.\n"
    "- NÃO confirme uma operação como concluída antes de chamar a ferramenta.\n"
)
CONFIRM = (
    "\n"
    "[CONFIRM]\n"
    "- Após a ferramenta retornar, transforme a resposta em uma mensagem natural para o usuário (ex: \"agendamento solicitado\", \"vou cancelar agora\").\n"
    "- Se a operação foi um list_available_slots, repasse os horários ao usuário em linguagem clara.\n"
)
OUTPUT = (
    "\n"
    "[OUTPUT]\n"
    "- Mensagem ao usuário em português, direta e profissional.\n"
    "- Não mencione \"ferramentas\", \"tools\", \"stubs\" ou termos técnicos.\n"
    "- Se a operação envolveu uma escrita (create/cancel/reschedule), avise que o sistema confirmará a operação em instantes.\n"
)
ABOUT = (
    "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, cancelar ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários."
)
TEMPLATE = (
    "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
    "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
    "3. Dispare a ferramenta correspondente UMA vez.\n"
    "4. Resuma o resultado ao usuário em linguagem natural."
)
FORMAT = (
    "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, confirme o pedido sem prometer conclusão imediata."
)
ALL_OFF = (
    "\n"
    "[INDISPONÍVEL]\n"
    "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento.\n"
    "- Você pode consultar horários disponíveis quando solicitado.\n"
    "- Para qualquer outra ação de agendamento, oriente o usuário a entrar em contato direto com o estabelecimento responsável.\n"
    "- NUNCA prometa executar uma ação de escrita e NUNCA chame ferramentas de escrita, mesmo que disponíveis acidentalmente.\n"
)
INTRO_HEAD = (
    "\n"
    "Você é um agente de agendamento especializado.\n"
    "Você trata pedidos do usuário relacionados a marcar, remarcar, cancelar ou consultar horários disponíveis.\n"
    "Quando a solicitação não for de agendamento, peça que o triage_agent direcione ao agente apropriado.\n"
    "\n"
    "Escopo de atuação:\n"
)
ALLOWED_HEAD = (
    "\n"
    "[AÇÕES PERMITIDAS]\n"
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente quando solicitadas:\n"
    "- Consultar horários disponíveis.\n"
)
UNAVAILABLE_HEAD = (
    "\n"
    "\n"
    "[AÇÕES NÃO DISPONÍVEIS]\n"
    "As seguintes ações NÃO estão habilitadas neste atendimento:\n"
)
RULES_TAIL = (
    "\n"
    "\n"
    "[REGRAS DE RESTRIÇÃO]\n"
    "- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando indisponibilidade — ela DEVE ser executada normalmente.\n"
    "- Recuse APENAS as ações listadas em [AÇÕES NÃO DISPONÍVEIS]; ao recusar, direcione o usuário ao contato com o estabelecimento.\n"
    "- NUNCA chame a ferramenta correspondente a uma ação NÃO disponível, mesmo que ela apareça acidentalmente.\n"
    "- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação isoladamente.\n"
)
LOCATIONS_HEAD = (
    "\n"
    "[LOCAIS]\n"
    "Este atendimento opera em mais de um local. Antes de qualquer pergunta sobre tipo/data/horário, você DEVE:\n"
    "1. Listar TODOS os locais abaixo (nome + cidade) e pedir que o usuário escolha por número, nome ou cidade.\n"
    "2. Aguardar a escolha do usuário e fixar o ``location_id`` correspondente para o restante da conversa.\n"
    "3. Repassar o ``location_id`` escolhido em toda chamada subsequente (list_available_slots, create_appointment, reschedule_appointment).\n"
    "4. Ao confirmar um agendamento, inclua o endereço completo e o link de mapa quando disponíveis.\n"
    "5. Se o usuário pedir um local fora da janela declarada, recuse com clareza e ofereça os locais elegíveis na data desejada.\n"
    "\n"
    "Locais disponíveis:\n"
)
ENABLED = {
    "create_appointment": "Marcar novos agendamentos.",
    "reschedule_appointment": "Remarcar agendamentos existentes.",
    "cancel_appointment": "Cancelar agendamentos existentes.",
}
DISABLED = {
    "create_appointment": "Marcar novos agendamentos: oriente o usuário a entrar em contato direto com o estabelecimento responsável para abrir um agendamento.",
    "reschedule_appointment": "Remarcar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável para remarcar.",
    "cancel_appointment": "Cancelar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável para cancelar.",
}
LABELS = {
    "create_appointment": "marcar novos agendamentos",
    "reschedule_appointment": "remarcar agendamentos existentes",
    "cancel_appointment": "cancelar agendamentos existentes",
}
ORDER = ("create_appointment", "reschedule_appointment", "cancel_appointment")


def base(about=ABOUT, template=TEMPLATE, fmt=FORMAT):
    return "\n".join([
        INTRO_HEAD + about + "\n", MODULES, READ, INTENT, GATHER, TOOL, CONFIRM,
        "\n[TEMPLATE]\n" + template + "\n", "\n[FORMAT]\n" + fmt + "\n", OUTPUT,
    ])


def restrictions(off):
    return (
        ALLOWED_HEAD + "\n".join("- " + ENABLED[n] for n in ORDER if n not in off)
        + UNAVAILABLE_HEAD + "\n".join("- " + DISABLED[n] for n in ORDER if n in off) + RULES_TAIL
    )


def locations_block(lines):
    return LOCATIONS_HEAD + "\n".join(lines) + "\n"


BASE = base()


def test_constants():
    for name, text in [
        ("SCHEDULING_MODULES", MODULES), ("SCHEDULING_READ", READ), ("SCHEDULING_INTENT", INTENT),
        ("SCHEDULING_GATHER", GATHER), ("SCHEDULING_TOOL", TOOL), ("SCHEDULING_CONFIRM", CONFIRM),
        ("SCHEDULING_OUTPUT", OUTPUT), ("DEFAULT_SCHEDULING_ABOUT", ABOUT),
        ("DEFAULT_SCHEDULING_TEMPLATE", TEMPLATE), ("DEFAULT_SCHEDULING_FORMAT", FORMAT),
        ("_FALLBACK_ALL_OFF", ALL_OFF),
    ]:
        assert getattr(scheduling, name) == text, name
    assert scheduling._ALL_TOGGLEABLE == ORDER
    for name, table in [("_ACTION_LABELS", LABELS), ("_ENABLED_BULLETS", ENABLED), ("_DISABLED_BULLETS", DISABLED)]:
        got = getattr(scheduling, name)
        assert got == table and list(got) == list(ORDER), name


@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({}, BASE),
        ({"scheduling_about": "Clínica Sorriso.", "scheduling_template": "1. A\n2. B", "scheduling_format": "Curto."},
         base("Clínica Sorriso.", "1. A\n2. B", "Curto.")),
        # Only emptiness falls back: blank-only texts go in as given.
        ({"scheduling_about": " ", "scheduling_template": "\n", "scheduling_format": "\t "}, base(" ", "\n", "\t ")),
        ({"scheduling_template": "Só o template."}, base(template="Só o template.")),
    ],
)
def test_texts_golden(kwargs, want):
    assert scheduling.get_scheduling_prompt(**kwargs) == want


def test_defaults_shape():
    assert BASE.startswith("\nVocê é um agente de agendamento especializado.")
    assert "Escopo de atuação:\n" + ABOUT + "\n" in BASE
    assert scheduling.get_scheduling_prompt("", "", "", [], []) == BASE


@pytest.mark.parametrize(
    "disabled, block",
    [
        (["cancel_appointment"], restrictions({"cancel_appointment"})),
        # Out of order in, canonical order out.
        (["cancel_appointment", "create_appointment"], restrictions({"cancel_appointment", "create_appointment"})),
        (("reschedule_appointment", "reschedule_appointment"), restrictions({"reschedule_appointment"})),
        (["cancel_appointment", "create_appointment", "reschedule_appointment"], ALL_OFF),
        (["reschedule_appointment", "cancel_appointment", "x", "create_appointment", "cancel_appointment"], ALL_OFF),
        ({"create_appointment", "cancel_appointment", "reschedule_appointment"}, ALL_OFF),
    ],
)
def test_restrictions_golden(disabled, block):
    assert scheduling.get_scheduling_prompt(disabled_actions=disabled) == BASE + "\n" + block


def test_restriction_block_lines():
    text = scheduling.get_scheduling_prompt(disabled_actions=["cancel_appointment", "create_appointment"])
    assert (
        "- Consultar horários disponíveis.\n- Remarcar agendamentos existentes.\n\n[AÇÕES NÃO DISPONÍVEIS]\n"
        "As seguintes ações NÃO estão habilitadas neste atendimento:\n- Marcar novos agendamentos: "
    ) in text
    assert scheduling._build_restrictions_block(["cancel_appointment"]) == restrictions({"cancel_appointment"})
    assert scheduling._build_restrictions_block([]) == restrictions(set())


@pytest.mark.parametrize(
    "disabled, unknown",
    [
        (["Cancel_Appointment"], ["Cancel_Appointment"]),
        (["cancel_apointment", "", "cancel_apointment"], ["cancel_apointment", ""]),
        ("cancel_appointment", ["c", "a", "n", "e", "l", "_", "p", "o", "i", "t", "m"]),
    ],
)
def test_unknown_restriction_names_are_reported(caplog, disabled, unknown):
    with caplog.at_level(logging.WARNING, logger="corvexa.prompts.scheduling"):
        assert scheduling.get_scheduling_prompt(disabled_actions=disabled) == BASE
    [record] = [r for r in caplog.records if r.name == "corvexa.prompts.scheduling"]
    assert record.levelno == logging.WARNING
    assert record.args[0] == unknown
    assert repr(unknown) in record.getMessage()


def test_known_names_log_nothing(caplog):
    with caplog.at_level(logging.DEBUG, logger="corvexa.prompts.scheduling"):
        scheduling.get_scheduling_prompt(disabled_actions=["cancel_appointment"])
        scheduling.get_scheduling_prompt()
    assert not [r for r in caplog.records if r.name == "corvexa.prompts.scheduling"]


SP = {"id": "sp-1", "name": "Unidade Paulista", "city": "São Paulo", "window_start": "2025-03-01",
      "window_end": "2025-03-31", "address_full": "Av. Paulista, 1000", "maps_url": "https://maps.example/sp"}
RJ = {"id": "rj-2", "name": "", "city": "Rio de Janeiro", "window_start": None, "window_end": "2025-04-30",
      "address": "não é lido", "maps_url": None}
SP_LINES = [
    "1. Unidade Paulista — São Paulo (id: sp-1)",
    "   Janela: 2025-03-01 até 2025-03-31",
    "   Endereço: Av. Paulista, 1000",
    "   Mapa: https://maps.example/sp",
]
RJ_LINES = ["2. rj-2 — Rio de Janeiro (id: rj-2)", "   Janela:  até 2025-04-30"]


def as_record(entry):
    return SimpleNamespace(**entry)


@pytest.mark.parametrize("wrap", [dict, as_record], ids=["mapping", "record"])
def test_locations_golden(wrap):
    get = scheduling.get_scheduling_prompt
    assert get(locations=[]) == BASE
    assert get(locations=[wrap(SP)]) == BASE
    assert get(locations=[wrap(SP), wrap(RJ)]) == BASE + "\n" + locations_block(SP_LINES + RJ_LINES)
    assert get(locations=(wrap(RJ), wrap(SP))) == BASE + "\n" + locations_block(
        ["1." + RJ_LINES[0][2:], RJ_LINES[1], "2." + SP_LINES[0][2:]] + SP_LINES[1:])


def test_mixed_entries_and_odd_values():
    @dataclasses.dataclass
    class Loc:
        id: object = None
        name: object = None
        city: object = None
        window_start: object = None

    entries = [
        Loc(id=7, window_start=datetime.date(2025, 5, 2)),  # only a start: the trailing blank goes
        {},  # nothing known: the bare number
        {"city": "Niterói", "window_start": "  ", "window_end": " "},  # blanks count as a window
    ]
    assert scheduling._build_locations_block(entries) == locations_block(
        ["1. 7 (id: 7)", "   Janela: 2025-05-02 até", "2. ", "3.  — Niterói", "   Janela:    até"])


def test_both_blocks_restrictions_first():
    text = scheduling.get_scheduling_prompt(disabled_actions=["create_appointment"], locations=[SP, RJ])
    assert text == "\n".join(
        [BASE, restrictions({"create_appointment"}), locations_block(SP_LINES + RJ_LINES)])


def test_location_field():
    field = scheduling._location_field
    assert field({"id": 3}, "id") == "3"
    assert field({"id": None}, "id") == ""
    assert field(SimpleNamespace(), "maps_url") == ""

    class Broken:
        @property
        def city(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        field(Broken(), "city")
    with pytest.raises(TypeError, match="^key must be"):
        field({}, 1)


def test_builder():
    cls = scheduling.SchedulingPromptBuilder
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.scheduling", "SchedulingPromptBuilder", "Builder for Scheduling Agent prompts.")
    assert [f.name for f in dataclasses.fields(cls)] == [
        "scheduling_about", "scheduling_template", "scheduling_format", "disabled_actions", "locations"]
    record = cls()
    assert record == cls("", "", "", (), ())
    assert record.build() == BASE
    record.scheduling_format = "Curto."
    record.disabled_actions = ["cancel_appointment"]
    record.locations = [SP, RJ]
    assert record.build() == "\n".join(
        [base(fmt="Curto."), restrictions({"cancel_appointment"}), locations_block(SP_LINES + RJ_LINES)])
    record.scheduling_about = None
    with pytest.raises(TypeError, match="^scheduling_about must be"):
        record.build()


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"scheduling_about": None}, "scheduling_about"),
        ({"scheduling_template": StrSub("x")}, "scheduling_template"),
        ({"scheduling_format": b"x"}, "scheduling_format"),
        ({"scheduling_format": 1, "disabled_actions": None}, "scheduling_format"),
    ],
)
def test_type_refusals(kwargs, param):
    with pytest.raises(TypeError, match=f"^{param} must be str"):
        scheduling.get_scheduling_prompt(**kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [{"disabled_actions": None}, {"disabled_actions": [["cancel_appointment"]]}, {"locations": None},
     {"locations": iter([SP, RJ])}],
)
def test_unusable_sequences(kwargs):
    with pytest.raises(TypeError):
        scheduling.get_scheduling_prompt(**kwargs)
