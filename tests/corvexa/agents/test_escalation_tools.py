"""The escalation tools, the tool sets and the escalation agent, as a model and a network use them."""

import json
import logging
from typing import Any

import pytest
from agents import Agent, FunctionTool, RunContextWrapper, Runner, function_tool
from agents.testing import ScriptedModel, assistant_message, function_call

import corvexa.agents as agents_pkg
from corvexa.models import ContextNote
from tests.support.escalation import WebhookReceiver, at, clock, esc  # noqa: F401

RULE = "═" * 39
LOGGER = "corvexa.agents.escalation"


def ctx(tenant=None):
    return RunContextWrapper(context=ContextNote(tenant_id=tenant))


def args(**kw):
    base = {"motivo": "Preciso de ajuda com a fatura", "nome_usuario": "Ana Souza", "contato": "ana@example.com",
            "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"}
    base.update(kw)
    return json.dumps(base)


@pytest.fixture
def numbers(esc, monkeypatch):
    """Protocol numbers drawn from a list."""
    drawn = []

    def use(*values):
        pending = list(values)

        def draw():
            drawn.append(pending[0])
            return pending.pop(0)

        monkeypatch.setattr(esc, "_gerar_protocolo_escalacao", draw)

    use.drawn = drawn
    return use


# ----- registration --------------------------------------------------------------------------


async def test_registration_reply_and_record(esc, clock, numbers, monkeypatch):
    clock(at(0, 9, 5))
    numbers("ESC-20240108-ABC123")
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    with WebhookReceiver(secret="k") as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        reply = await esc.registrar_escalacao.on_invoke_tool(
            ctx("acme"),
            args(motivo="  O app parou de funcionar  ", nome_usuario=" Jo ", contato=" 11999990000 ",
                 tipo_contato=" WhatsApp ", resumo_conversa=" " + "r" * 201 + " ", categoria=" Frustracao "),
        )
    (request,) = receiver.requests
    assert request["verified"] and json.loads(request["body"])["resumo"] == "r" * 201
    assert reply == (
        f"\n✅ **Escalação Registrada com Sucesso!**\n\n{RULE}\n📋 **Protocolo:** ESC-20240108-ABC123\n{RULE}"
        "\n\n👤 **Nome:** Jo\n💬 **Contato (whatsapp):** 11999990000\n🔴 **Prioridade:** URGENTE"
        "\n📅 **Data:** 08/01/2024 às 09:05\n\n📝 **Motivo:**\nO app parou de funcionar\n"
        f"\n📄 **Resumo da conversa:**\n{'r' * 200}...\n"
        f"\n{RULE}\n"
        "\n⏳ **Próximos Passos:**\nUm atendente humano entrará em contato em breve.\n"
        "\n💡 **Dica:** Guarde o protocolo **ESC-20240108-ABC123** para acompanhamento.\n"
        "\n✅ Nossa equipe foi notificada."
    )
    stored = esc._buscar_escalacao("ESC-20240108-ABC123", tenant_id="acme")
    assert (stored.motivo, stored.nome_usuario, stored.contato, stored.tipo_contato) == (
        "O app parou de funcionar", "Jo", "11999990000", "whatsapp")
    assert (stored.categoria, stored.prioridade, stored.status) == ("frustracao", "urgente", "pendente")
    assert stored.resumo_conversa == "r" * 201 and stored.data_criacao == at(0, 9, 5)
    assert esc._buscar_escalacao("ESC-20240108-ABC123") is None


async def test_out_of_hours_reply_without_summary_and_without_notice(esc, clock, numbers, monkeypatch):
    clock(at(5, 20, 0))
    numbers("ESC-20240113-00000F")
    monkeypatch.setenv("CORVEXA_PRODUCTION", "1")
    with WebhookReceiver() as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        reply = await esc.registrar_escalacao.on_invoke_tool(ctx(), args(resumo_conversa="   ", tipo_contato="e-mail"))
    assert receiver.requests == []
    assert reply.endswith(
        f"\n📝 **Motivo:**\nPreciso de ajuda com a fatura\n\n{RULE}\n"
        "\n⏳ **Próximos Passos:**\nEstamos fora do horário de atendimento (08:00 - 18:00).\n"
        "Um atendente retornará no próximo dia útil.\n"
        "\n💡 **Dica:** Guarde o protocolo **ESC-20240113-00000F** para acompanhamento.\n"
    )
    assert "📞 **Contato (telefone):** ana@example.com" in reply and "🟡 **Prioridade:** NORMAL" in reply
    assert esc._buscar_escalacao("ESC-20240113-00000F").resumo_conversa == ""


async def test_without_a_webhook_the_reply_does_not_claim_the_team_was_told(esc):
    reply = await esc.registrar_escalacao.on_invoke_tool(ctx(), args())
    assert reply.endswith("** para acompanhamento.\n") and "notificada" not in reply


@pytest.mark.parametrize(
    ("summary", "shown"),
    [("s" * 200, "s" * 200 + "\n"), ("s" * 201, "s" * 200 + "...\n")],
)
def test_summary_is_cut_at_200_characters(esc, clock, summary, shown):
    clock(at(0, 10))
    reply = esc._registrar_escalacao_impl(ctx(), "motivo ok", "Ana", "ana@x.com", "email", summary)
    assert f"📄 **Resumo da conversa:**\n{shown}" in reply


@pytest.mark.parametrize(
    ("nome", "contato", "motivo", "reply"),
    [
        (" A ", "ana@x.com", "motivo ok", "❌ Por favor, informe seu nome completo para que possamos retornar."),
        ("", "ana@x.com", "motivo ok", "❌ Por favor, informe seu nome completo para que possamos retornar."),
        ("A", "ana@x.com", "ok", "❌ Por favor, informe seu nome completo para que possamos retornar."),
        ("Ana", " 1234 ", "motivo ok", "❌ Por favor, informe um contato válido (telefone, email ou WhatsApp)."),
        ("Ana", "12345", " abcd ", "❌ Por favor, descreva brevemente o motivo do contato."),
    ],
)
async def test_bad_data_is_refused_and_nothing_is_stored(esc, nome, contato, motivo, reply):
    out = await esc.registrar_escalacao.on_invoke_tool(ctx(), args(nome_usuario=nome, contato=contato, motivo=motivo))
    assert out == reply
    assert esc._all_escalation_buckets() == {}


@pytest.mark.parametrize(
    ("tipo", "categoria", "stored"),
    [("WhatsApp", "Incerteza", ("whatsapp", "incerteza")), ("e-mail", "frustração", ("telefone", "solicitacao")),
     ("EMAIL ", "topico_nao_coberto", ("email", "topico_nao_coberto"))],
)
def test_contact_type_and_category_are_normalised(esc, tipo, categoria, stored):
    esc._registrar_escalacao_impl(ctx(), "motivo ok", "Ana", "12345", tipo, "", categoria)
    (record,) = esc._escalations_storage.values()
    assert (record.tipo_contato, record.categoria) == stored


async def test_malformed_settings_fail_before_anything_is_stored_or_sent(esc, monkeypatch):
    monkeypatch.setenv("ESCALATION_HOUR_START", "oito")
    with WebhookReceiver() as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        out = await esc.registrar_escalacao.on_invoke_tool(ctx(), args())
        tools = esc.make_escalation_tools({"days": [9]}, ["a", 1])
        out2 = await tools[1].on_invoke_tool(ctx(), args())
    assert out.startswith("An error occurred while running the tool") and out2.startswith("An error occurred")
    assert receiver.requests == [] and esc._all_escalation_buckets() == {}


async def test_a_failed_store_write_or_webhook_never_fails_the_tool(esc, tmp_path, monkeypatch, caplog):
    def broken(_record):
        raise RuntimeError("webhook component broke")

    monkeypatch.setattr(esc, "_notificar_equipe", broken)
    monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", str(tmp_path / "store.json"))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = await esc.registrar_escalacao.on_invoke_tool(ctx(), args())
    assert "Escalação Registrada com Sucesso" in out and not out.endswith("notificada.")
    assert any("could not be notified" in m for m in caplog.messages)
    # A record that could not be saved is not confirmed; it stays in memory for the next save.
    monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", str(tmp_path / "missing" / "x.json"))
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = await esc.registrar_escalacao.on_invoke_tool(ctx(), args())
    assert "Não foi possível concluir o registro" in out and "tente novamente mais tarde" in out
    assert "Protocolo" not in out and "ESC-" not in out
    assert len(esc._escalations_storage) == 2
    assert "Failed to persist escalations" in caplog.messages


def test_direct_callers_get_type_errors(esc):
    class S(str):
        pass

    with pytest.raises(TypeError, match="Argument 'motivo' has incorrect type"):
        esc._registrar_escalacao_impl(None, S("motivo ok"), "Ana", "12345")
    with pytest.raises(TypeError, match="'business_hours'"):
        esc._registrar_escalacao_impl(None, "motivo ok", "Ana", "12345", business_hours=[])
    with pytest.raises(TypeError, match="'urgent_keywords'"):
        esc._registrar_escalacao_impl(None, "motivo ok", "Ana", "12345", urgent_keywords=("a",))
    assert esc._all_escalation_buckets() == {}


def test_a_colliding_protocol_number_is_drawn_again(esc, numbers):
    numbers("ESC-20240108-AAAAAA", "ESC-20240108-AAAAAA", "ESC-20240108-AAAAAA", "ESC-20240108-BBBBBB")
    first = esc._registrar_escalacao_impl(ctx("t"), "motivo um", "Ana", "12345")
    second = esc._registrar_escalacao_impl(ctx("t"), "motivo dois", "Bia", "12345")
    assert "**Protocolo:** ESC-20240108-AAAAAA" in first and "**Protocolo:** ESC-20240108-BBBBBB" in second
    bucket = esc._tenants_escalations["t"]
    assert list(bucket) == ["ESC-20240108-AAAAAA", "ESC-20240108-BBBBBB"]
    assert bucket["ESC-20240108-AAAAAA"].motivo == "motivo um"
    assert bucket["ESC-20240108-BBBBBB"].protocolo == "ESC-20240108-BBBBBB"
    # another tenant may hold the same number
    numbers("ESC-20240108-AAAAAA")
    esc._registrar_escalacao_impl(ctx("u"), "motivo três", "Caio", "12345")
    assert list(esc._tenants_escalations["u"]) == ["ESC-20240108-AAAAAA"]


# ----- lookup ------------------------------------------------------------------------------------


async def test_lookup_card(esc, clock):
    import datetime as dt

    e = esc.Escalation("ESC-20240105-ABC123", "Cobrança em dobro", "solicitacao", "Ana", "ana@x.com", "email",
                       "resumo", "alta", "em_atendimento", dt.datetime(2024, 1, 5, 9, 5), dt.datetime(2024, 1, 6, 18, 30),
                       "Bia", "Ligar à tarde")
    esc._salvar_escalacao(e, tenant_id="acme")
    reply = esc.consultar_escalacao
    card = (
        f"\n📋 **Consulta de Escalação**\n\n{RULE}\n🔖 **Protocolo:** ESC-20240105-ABC123\n"
        f"🔵 **Status:** EM ATENDIMENTO\n{RULE}\n\n👤 **Solicitante:** Ana\n📞 **Contato:** ana@x.com (email)"
        "\n⚡ **Prioridade:** ALTA\n\n📅 **Criado em:** 05/01/2024 às 09:05\n📅 **Atualizado em:** 06/01/2024 às 18:30"
        "\n\n📝 **Motivo:**\nCobrança em dobro\n\n👨💼 **Atendente:** Bia\n\n📌 **Observações:**\nLigar à tarde"
    )
    assert (await reply.on_invoke_tool(ctx("acme"), json.dumps({"protocolo": "esc-20240105-abc123"}))) == card
    not_found = await reply.on_invoke_tool(ctx("other"), json.dumps({"protocolo": "esc-20240105-abc123 "}))
    assert not_found == (
        "❌ **Escalação não encontrada:** esc-20240105-abc123 \n\nVerifique se o número do protocolo está correto."
        "\nFormato esperado: ESC-YYYYMMDD-XXXXXX"
    )
    e.atendente, e.observacoes = "", None
    plain = await reply.on_invoke_tool(ctx("acme"), json.dumps({"protocolo": "ESC-20240105-ABC123"}))
    assert plain.endswith("\n\n📝 **Motivo:**\nCobrança em dobro\n")


@pytest.mark.parametrize(
    ("status", "icon", "label"),
    [("pendente", "🟡", "PENDENTE"), ("concluido", "🟢", "CONCLUIDO"), ("cancelado", "⚫", "CANCELADO"),
     ("em_espera_longa", "⚪", "EM ESPERA LONGA")],
)
async def test_lookup_status_icons(esc, status, icon, label):
    esc._registrar_escalacao_impl(None, "motivo ok", "Ana", "12345")
    (record,) = esc._escalations_storage.values()
    record.status = status
    out = await esc.consultar_escalacao.on_invoke_tool(None, json.dumps({"protocolo": record.protocolo}))
    assert f"\n{icon} **Status:** {label}\n" in out


# ----- tool sets -------------------------------------------------------------------------------


def test_tools_look_to_the_model_as_function_tool_would_make_them(esc):
    def registrar_escalacao(wrapper: RunContextWrapper[Any], motivo: str, nome_usuario: str, contato: str,
                            tipo_contato: str = "telefone", resumo_conversa: str = "",
                            categoria: str = "solicitacao") -> str:
        """Registra uma escalação para atendimento humano e notifica a equipe.

        IMPORTANTE: Use esta ferramenta quando:
        - O usuário solicitar falar com um humano
        - O tópico não for coberto pelo sistema
        - Não conseguir resolver o problema do usuário
        - O usuário demonstrar frustração

        Args:
            motivo: Motivo da escalação (descrição do que o usuário precisa)
            nome_usuario: Nome do usuário para contato
            contato: Telefone, email ou WhatsApp do usuário
            tipo_contato: Tipo de contato preferido ("telefone", "email", "whatsapp")
            resumo_conversa: Breve resumo do que foi discutido antes da escalação
            categoria: Categoria da escalação:
                - "solicitacao": Usuário pediu para falar com humano
                - "frustracao": Usuário demonstrou frustração
                - "topico_nao_coberto": Assunto fora do escopo
                - "incerteza": Agente não conseguiu resolver

        Returns:
            Confirmação com protocolo e próximos passos
        """

    def consultar_escalacao(wrapper: RunContextWrapper[Any], protocolo: str) -> str:
        """Consulta o status de uma escalação pelo protocolo.

        Args:
            protocolo: Número do protocolo (ex: ESC-20240105-ABC123)

        Returns:
            Status e detalhes da escalação
        """

    def verificar_horario_atendimento() -> str:
        """Verifica se o atendimento humano está disponível no momento atual.
        Use esta ferramenta ANTES de registrar a escalação para informar o usuário.

        Returns:
            Status de disponibilidade do atendimento humano
        """

    references = [function_tool(f) for f in (verificar_horario_atendimento, registrar_escalacao, consultar_escalacao)]
    assert all(isinstance(t, FunctionTool) for t in esc.ESCALATION_TOOLS)
    for tool, ref in zip(esc.ESCALATION_TOOLS, references):
        assert (tool.name, tool.description, tool.params_json_schema) == (ref.name, ref.description,
                                                                           ref.params_json_schema)
        assert json.dumps(tool.params_json_schema) == json.dumps(ref.params_json_schema)

    scoped = esc.make_escalation_tools()
    assert [t.name for t in scoped] == ["verificar_horario_atendimento_scoped", "registrar_escalacao_scoped",
                                        "consultar_escalacao"]
    assert scoped[2] is esc.consultar_escalacao
    assert scoped[0].description == references[0].description
    schema = scoped[1].params_json_schema
    assert schema["title"] == "registrar_escalacao_scoped_args"
    assert schema["properties"]["categoria"]["description"] == "Categoria da escalação"


async def test_each_tool_set_keeps_its_own_settings(esc, clock):
    clock(at(5, 10))  # Saturday
    urgent = ["pix"]
    saturday = esc.make_escalation_tools({"start": 9, "end": 12, "days": ["Saturday"]}, urgent, None)
    weekdays = esc.make_escalation_tools()
    assert saturday is not weekdays and saturday[:2] != weekdays[:2]
    saturday.append("extra")
    assert len(weekdays) == 3 and len(esc.ESCALATION_TOOLS) == 3
    assert (await saturday[0].on_invoke_tool(ctx(), "{}")).startswith("✅ **Atendimento Humano DISPONÍVEL**")
    assert (await weekdays[0].on_invoke_tool(ctx(), "")).startswith("⚠️ **Atendimento Humano FORA DO HORÁRIO**")
    urgent.append("boleto")  # the captured list is the caller's own
    out = await saturday[1].on_invoke_tool(ctx(), args(motivo="problema no boleto"))
    assert "🔴 **Prioridade:** URGENTE" in out and "Próximos Passos:**\nUm atendente humano" in out
    with pytest.raises(TypeError, match="'priority_keywords_high'"):
        esc.make_escalation_tools(None, None, ("a",))


async def test_a_scripted_turn_registers_and_looks_up_within_its_tenant(esc, clock):
    clock(at(1, 11, 0))
    agent = esc.create_escalation_agent()

    def model(steps):
        return ScriptedModel([[s] if not isinstance(s, list) else s for s in steps])

    agent.model = model([
        function_call("registrar_escalacao_scoped", args(), call_id="c1"),
        assistant_message("Registrado."),
    ])
    result = await Runner.run(agent, "Quero falar com um humano", context=ContextNote(tenant_id="acme"))
    (output,) = [i.output for i in result.new_items if i.type == "tool_call_output_item"]
    assert "Escalação Registrada com Sucesso" in output
    (protocolo,) = esc._tenants_escalations["acme"]

    for tenant, found in (("acme", True), ("other", False), (None, False)):
        agent.model = model([
            function_call("consultar_escalacao", {"protocolo": protocolo.lower()}, call_id="c2"),
            assistant_message("ok"),
        ])
        result = await Runner.run(agent, "Qual o status?", context=ContextNote(tenant_id=tenant))
        (output,) = [i.output for i in result.new_items if i.type == "tool_call_output_item"]
        assert output.startswith("\n📋 **Consulta de Escalação**") is found, tenant


# ----- the agent -------------------------------------------------------------------------------


def test_agent_defaults(esc, monkeypatch, caplog):
    calls = []

    def prompt(**kw):
        calls.append(kw)
        return "<escalation prompt>"

    monkeypatch.setattr(esc, "get_escalation_prompt", prompt)
    monkeypatch.setattr(esc, "RECOMMENDED_PROMPT_PREFIX", "<prefix>")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        agent = agents_pkg.create_escalation_agent()
    assert isinstance(agent, Agent) and agents_pkg.EscalationAgent is Agent
    assert calls == [{"escalation_triggers": "", "escalation_channels": ""}]
    assert agent.name == "Escalation Agent"
    assert agent.instructions == "<prefix>\n<escalation prompt>"
    assert agent.handoff_description == (
        "Transfere para atendimento humano quando o agente não consegue resolver, o tópico não é coberto, "
        "ou o usuário solicita."
    )
    assert [t.name for t in agent.tools] == ["verificar_horario_atendimento_scoped", "registrar_escalacao_scoped",
                                             "consultar_escalacao"]
    assert agent.handoffs == [] and agent.input_guardrails == [] and agent.model is None
    assert caplog.messages == ["Created agent: name=Escalation Agent, tools=3, handoffs=0"]


def test_agent_custom_instructions_and_extras(esc, monkeypatch):
    monkeypatch.setattr(esc, "RECOMMENDED_PROMPT_PREFIX", "<prefix>")
    monkeypatch.setattr(esc, "get_escalation_prompt", lambda **kw: pytest.fail("not called"))
    extra = function_tool(lambda: "x", name_override="extra")
    tools = [extra]
    handoffs = [Agent(name="Triage Agent")]
    agent = esc.create_escalation_agent(
        escalation_triggers="ignored", custom_instructions="Custom.", yaml_instructions="YAML.",
        style_instructions="\n\nSTYLE", single_reply=1, tools=tools, handoffs=handoffs, model="gpt-x",
    )
    assert agent.instructions == (
        "<prefix> Custom.\n\nYAML.\n\nSTYLE\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE "
        "para o triage_agent. Você só pode dar UMA resposta antes de transferir."
    )
    assert [t.name for t in agent.tools][-1] == "extra" and len(agent.tools) == 4 and tools == [extra]
    assert agent.handoffs is handoffs and agent.model == "gpt-x"
    monkeypatch.setattr(esc, "get_escalation_prompt", lambda **kw: "p")
    plain = esc.create_escalation_agent(custom_instructions="", single_reply="", model="")
    assert plain.model is None and plain.instructions == "<prefix>\np"


def test_agent_uses_the_real_prompt_and_prefix(esc):
    from agents.extensions.handoff_prompt import RECOMMENDED_PROMPT_PREFIX

    from corvexa.prompts.escalation import get_escalation_prompt

    agent = esc.create_escalation_agent(escalation_triggers="- gatilho", escalation_channels="- WhatsApp")
    assert agent.instructions == RECOMMENDED_PROMPT_PREFIX + "\n" + get_escalation_prompt(
        escalation_triggers="- gatilho", escalation_channels="- WhatsApp")


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"escalation_triggers": None}, "Argument 'escalation_triggers' has incorrect type (expected str, got NoneType)"),
        ({"business_hours": type("D", (dict,), {})()}, "Argument 'business_hours' has incorrect type (expected dict, got D)."
         " Subclasses of built-in types are not accepted."),
        ({"priority_keywords_urgent": ("a",)}, "(expected list, got tuple)"),
        ({"tools": (1,)}, "'tools'"),
        ({"name": None}, "'name'"),
        ({"custom_instructions": 1}, "'custom_instructions'"),
        ({"style_instructions": None}, "'style_instructions'"),
    ],
)
def test_agent_argument_types(esc, kwargs, message):
    with pytest.raises(TypeError) as info:
        esc.create_escalation_agent(**kwargs)
    assert message in str(info.value)


async def test_module_level_tools_in_one_scripted_turn(esc, clock, numbers):
    clock(at(2, 15, 0))
    numbers("ESC-20240110-0A0B0C")
    model = ScriptedModel([
        [function_call("verificar_horario_atendimento", {}, call_id="h")],
        [function_call("registrar_escalacao", args(categoria="incerteza"), call_id="r")],
        [function_call("consultar_escalacao", {"protocolo": "ESC-20240110-0A0B0C"}, call_id="c")],
        [assistant_message("Pronto.")],
    ])
    agent = Agent(name="Escalation Agent", model=model, tools=list(esc.ESCALATION_TOOLS))
    result = await Runner.run(agent, "Quero um humano", context=ContextNote(tenant_id="loja-1"))
    hours, registered, card = [i.output for i in result.new_items if i.type == "tool_call_output_item"]
    assert hours.startswith("✅ **Atendimento Humano DISPONÍVEL**\n\n📅 Quarta, 15:00")
    assert "**Protocolo:** ESC-20240110-0A0B0C" in registered
    assert "🟡 **Status:** PENDENTE" in card and "📞 **Contato:** ana@example.com (email)" in card
    assert list(esc._tenants_escalations["loja-1"]) == ["ESC-20240110-0A0B0C"]
    assert result.final_output == "Pronto."
