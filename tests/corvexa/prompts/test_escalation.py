"""Escalation prompt, the texts rendered from the client's escalation template, the run context
and the production switch."""

import dataclasses

import pytest

import corvexa.config as config
import corvexa.models as models
import corvexa.prompts as prompts
from corvexa.prompts import escalation as p


def test_prompt_sections():
    default = p.get_escalation_prompt()
    assert default.startswith(p.ESCALATION_INTRO)
    assert "\n[QUANDO ESCALAR]\n" + p.DEFAULT_ESCALATION_TRIGGERS in default
    assert "[CANAIS DE ATENDIMENTO]" not in default
    for tool in ("verificar_horario_atendimento_scoped", "registrar_escalacao_scoped", "consultar_escalacao"):
        assert tool in default
    custom = p.get_escalation_prompt(escalation_triggers="- gatilho único", escalation_channels="- WhatsApp: 1")
    assert "\n[QUANDO ESCALAR]\n- gatilho único\n" in custom and p.DEFAULT_ESCALATION_TRIGGERS not in custom
    assert "\n[CANAIS DE ATENDIMENTO]\n- WhatsApp: 1\n" in custom
    builder = p.EscalationPromptBuilder(escalation_triggers="- gatilho único", escalation_channels="- WhatsApp: 1")
    assert builder.build() == custom and p.EscalationPromptBuilder.__module__ == "corvexa.prompts.escalation"
    assert prompts.get_escalation_prompt is p.get_escalation_prompt
    with pytest.raises(TypeError):
        p.get_escalation_prompt(escalation_triggers=None)


def test_template_texts():
    assert p.format_escalation_triggers({}) == "" == p.format_escalation_triggers(None)
    text = p.format_escalation_triggers(
        {"explicit_request": ["falar com atendente", "humano"], "frustration": [], "custom_case": "quando o pedido atrasa"}
    )
    assert text == (
        "- Pedidos explícitos de atendimento humano:\n  - falar com atendente\n  - humano\n"
        "- custom case: quando o pedido atrasa\n"
    )
    with pytest.raises(TypeError):
        p.format_escalation_triggers(["x"])
    assert p.format_escalation_channels(None, "") == ""
    assert p.format_escalation_channels({"whatsapp": "+55 11 9999", "email": ""}, "Ligue 0800") == (
        "- whatsapp: +55 11 9999\n\nLigue 0800"
    )
    assert p.format_escalation_channels([{"tipo": "email", "valor": "a@b.c"}, "chat"], None) == (
        "- tipo: email, valor: a@b.c\n- chat\n"
    )
    assert isinstance(p.format_escalation_channels("texto livre", "x"), str)


def test_run_context_and_production_switch(monkeypatch):
    note = models.ContextNote(tenant_id="acme")
    assert dataclasses.is_dataclass(note) and note.metadata == {} and note.user_id is None
    assert models.ContextNote().metadata is not models.ContextNote().metadata
    for value, on in (("1", True), (" True ", True), ("yes", True), ("on", True), ("0", False), ("", False),
                      ("production", False)):
        monkeypatch.setenv("CORVEXA_PRODUCTION", value)
        assert config.is_production_mode() is on
    monkeypatch.delenv("CORVEXA_PRODUCTION")
    assert config.is_production_mode() is False
