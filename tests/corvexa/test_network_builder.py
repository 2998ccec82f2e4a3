"""The per-network builder of corvexa.network: AgentStyle, the per-agent configuration snapshot, the builder
context (set-up and per-agent answers) and the agent build sequence, on real client folders of YAML."""

from __future__ import annotations

import dataclasses
import json
import logging
import re
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest
from agents import Agent, FunctionTool

import corvexa.mcp
import corvexa.network as net
import corvexa.templates as tpl
import corvexa.utils.wirelane as wirelane
from corvexa.agents.feedback import storage as st
from corvexa.config.settings import ProviderConfig
from corvexa.models import AccessFilter, UserContext
from corvexa.prompts.onboarding import OnboardingField
from corvexa.providers.failover import FailoverConfigError

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "clients" / "clinica_jacaranda"
KEYS = ["triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "scheduling", "escalation",
        "feedback", "farewell", "onboarding"]
INCLUDES = ["flow", "interview", "answer", "knowledge", "confirmation", "usage", "onboarding", "escalation",
            "feedback", "scheduling", "farewell"]
FORMAL = "Use linguagem formal e respeitosa, evitando gírias e expressões coloquiais."
CONCISO = "Seja conciso e direto nas respostas, evitando informações desnecessárias."
MODERADO = "Forneça respostas com nível médio de detalhe, equilibrando clareza e completude."
HEAD = "\n\n## Estilo de Comunicação\n"


@pytest.fixture
def root(tmp_path):
    """A templates root with an empty client folder "acme"; returns a writer of its templates."""
    (tmp_path / "acme").mkdir()
    tpl.configure_template_manager(tmp_path, default_client="acme")

    def write(name, text, client="acme"):
        (tmp_path / client).mkdir(exist_ok=True)
        (tmp_path / client / f"{name}_config.yaml").write_text(text, encoding="utf-8")

    write.path = tmp_path
    return write


@pytest.fixture
def example(tmp_path):
    """The example client folder copied under a fresh templates root."""
    shutil.copytree(EXAMPLE, tmp_path / "clinica_jacaranda")
    tpl.configure_template_manager(tmp_path, default_client="clinica_jacaranda")
    return tmp_path


@pytest.fixture
def tickets(monkeypatch):
    """The process-wide ticket store settings, restored after the test (a feedback build reconfigures them)."""
    for name in ("_protocol_prefix", "_allowed_ticket_types", "_storage_path"):
        monkeypatch.setattr(st, name, getattr(st, name))
    monkeypatch.setattr(st, "_tickets_storage", {})
    buckets = (st._tenants_tickets, st._path_stores, st._pending_tool_files)
    saved = dict(st._email_config), [dict(b) if isinstance(b, dict) else list(b) for b in buckets]
    for b in buckets:
        b.clear()
    yield st
    st._email_config.clear()
    st._email_config.update(saved[0])
    for b, before in zip(buckets, saved[1]):
        b.clear()
        b.update(before) if isinstance(b, dict) else b.extend(before)


def make_ctx(client="acme", **kw):
    args = dict(client=client, templates_root=None, user_context=None, agent_filters=None, conditional_prompts=None,
                filtered_tools=None, yaml_access_config=None, global_style=None, agent_styles=None,
                load_style_from_template=True, agent_models=None, agent_providers=None, global_single_reply=False,
                single_reply_agents=None)
    args.update(kw)
    return net._AgentBuilderContext(**args)


def make_inputs(templates_root, client="acme", include=(), **kw):
    fields = dict(
        templates_root=templates_root, client=client, **{f"include_{k}": k in include for k in INCLUDES},
        agent_configs=net._AgentConfigs(), triage_keywords="", triage_custom_instructions=None,
        triage_custom_prompt_prefix=None, triage_custom_prompt_suffix=None, escalation_config_loaded=False,
        escalation_triggers={}, escalation_channels_config=None, escalation_channels="",
        escalation_business_hours=None, escalation_priority_keywords={}, escalation_yaml_instructions="",
        scheduling_about="", scheduling_template="", scheduling_format="", scheduling_allow_create=True,
        scheduling_allow_reschedule=True, scheduling_allow_cancel=True, scheduling_locations=[],
        feedback_brand_color="#4A90D9", feedback_brand_name="Atendimento", feedback_storage_path=None,
        custom_tools=None)
    fields.update(kw)
    return net._AgentBuildInputs(**fields)


def tool(name):
    return FunctionTool(name=name, description=name, params_json_schema={"type": "object", "properties": {}},
                        on_invoke_tool=lambda c, a: name)


@pytest.fixture
def calls(monkeypatch):
    """Every agent factory of corvexa.network (and the ticket-store set-up) recorded, then run for real."""
    seen = []
    for name in [f"create_{k}_agent" for k in KEYS] + ["configure_feedback_storage"]:
        real = getattr(net, name)

        def spy(*args, __name=name, __real=real, **kw):
            assert not args
            seen.append((__name, kw))
            return __real(**kw)

        monkeypatch.setattr(net, name, spy)
    return seen


# ----- AgentStyle -------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "fields, expected",
    [
        (dict(tone="empático e acolhedor", language_style="formal", response_length="moderado",
              custom_rules="Sempre se apresente como assistente da empresa."),
         HEAD + "**Tom de conversa:** empático e acolhedor.\n\n**Linguagem:** " + FORMAL + "\n\n**Respostas:** "
         + MODERADO + "\n\n**Regras adicionais:**\nSempre se apresente como assistente da empresa."),
        ({}, ""),
        (dict(tone=None, language_style=None, response_length=None, custom_rules=None), ""),
        (dict(custom_rules="Linha 1\n  Linha 2"), HEAD + "**Regras adicionais:**\nLinha 1\n  Linha 2"),
        (dict(language_style="FORMAL"), HEAD + "**Linguagem:** " + FORMAL),
        (dict(language_style="Formal", response_length="CONCISO"),
         HEAD + "**Linguagem:** " + FORMAL + "\n\n**Respostas:** " + CONCISO),
        (dict(language_style=" formal"), HEAD + "**Linguagem:** Estilo de linguagem:  formal"),
        (dict(response_length="Curto"), HEAD + "**Respostas:** Tamanho das respostas: Curto"),
        (dict(tone="direto."), HEAD + "**Tom de conversa:** direto.."),
        (dict(tone=3), HEAD + "**Tom de conversa:** 3."),
        (dict(tone="\udcff"), HEAD + "**Tom de conversa:** \udcff."),
    ],
)
def test_style_prompt(fields, expected):
    assert net.AgentStyle(**fields).build_style_prompt() == expected


def test_style_record_and_template_conversion():
    style = net.AgentStyle("calmo", "neutro")
    assert style == net.AgentStyle(tone="calmo", language_style="neutro", response_length="", custom_rules="")
    assert [f.name for f in dataclasses.fields(net.AgentStyle)] == ["tone", "language_style", "response_length",
                                                                    "custom_rules"]
    style.tone = "sereno"
    assert style.tone == "sereno" and net.AgentStyle.__hash__ is None
    assert net.AgentStyle.__module__ == "corvexa.network"
    with pytest.raises(AttributeError):
        net.AgentStyle(language_style=1).build_style_prompt()

    cfg = tpl.AgentStyleConfig(tone="t", language_style="informal", response_length="x", custom_rules="r")
    assert net._agent_style_config_to_agent_style(cfg) == net.AgentStyle("t", "informal", "x", "r")
    assert net._agent_style_config_to_agent_style(cfg=tpl.AgentStyleConfig()).build_style_prompt() == ""
    kept = SimpleNamespace(tone=None, language_style="formal", response_length=None, custom_rules=None)
    assert net._agent_style_config_to_agent_style(kept).tone is None
    with pytest.raises(AttributeError):
        net._agent_style_config_to_agent_style(SimpleNamespace(tone="t"))


# ----- _load_agent_configs ----------------------------------------------------------------------------------

def test_agent_configs_of_the_example_client(example):
    c = net._load_agent_configs("clinica_jacaranda", feedback_protocol_prefix="SAC")
    assert c.flow_template.startswith("- Consultas médicas") and "- pediatra" in c.flow_keywords
    assert c.interview_questions.startswith("- Para quem é o atendimento")
    assert (c.confirmation_about, c.confirmation_format) == (
        "os dados do atendimento antes do envio à recepção", "Lista curta, um item por linha, e pergunte se está tudo certo.")
    assert c.answer_context_defaults.values == {"unidade": "Centro", "convenio": "particular"}
    assert c.usage_faq_text.startswith("P: Preciso levar documento?")
    assert c.usage_yaml_instructions.startswith("Não peça dados")
    assert (c.rag_max_results, c.rag_similarity_threshold, c.embeddings_path) == (3, 0.25, None)
    assert c.has_embeddings is True and [d.name for d in c.knowledge_documents][0] == "Unidades e horários"
    assert c.feedback_protocol_prefix == "JAC"  # the file wins over the argument
    assert c.feedback_email_config["brand_name"] == "Clínica Jacarandá"
    assert c.feedback_ticket_types == ["duvida", "sugestao", "elogio", "reclamacao"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        c.flow_template = "x"


def test_a_client_without_files_gets_the_defaults(root):
    first = net._load_agent_configs("acme", feedback_protocol_prefix="SAC")
    assert first == dataclasses.replace(net._AgentConfigs(), feedback_protocol_prefix="SAC")
    second = net._load_agent_configs("acme")
    assert second.feedback_protocol_prefix == "TKT"
    assert first.knowledge_documents is not second.knowledge_documents
    assert first.feedback_email_config is not second.feedback_email_config
    assert net._AgentConfigs().knowledge_documents is not net._AgentConfigs().knowledge_documents


def test_knowledge_retrieval_settings(root):
    root("knowledge", "about: a\nrag_config: {}\nembeddings_path: dados/corpus.npz\n")
    c = net._load_agent_configs("acme")
    assert (c.rag_max_results, c.rag_similarity_threshold) == (None, None)
    assert type(c.embeddings_path) is type(Path()) and c.embeddings_path.parts[-2:] == ("dados", "corpus.npz")


class Cfg(SimpleNamespace):
    """A configuration object whose methods answer from attributes; a FileNotFoundError is raised when used."""

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        if isinstance(value, FileNotFoundError):
            raise value
        return value


def method(value):
    def call():
        if isinstance(value, FileNotFoundError):
            raise value
        return value
    return call


def test_a_missing_file_inside_a_block(root, monkeypatch):
    # Usage keeps what was read before the failure; flow discards what it had read.
    monkeypatch.setattr(net, "load_usage_config", lambda client: Cfg(
        description="Desc", get_contact_channels_text=method("Canais"), get_faq_text=method(FileNotFoundError()),
        how_to_order="never read", system_context="x", instructions="y"))
    monkeypatch.setattr(net, "load_flow_config", lambda client: Cfg(
        get_flow_template=method("Tema"), get_flow_keywords=method(FileNotFoundError())))
    monkeypatch.setattr(net, "load_feedback_config", lambda client: Cfg(
        protocol_prefix="ABC", email={"brand_name": "X"}, get_ticket_type_names=method(FileNotFoundError()),
        instructions="never read"))
    c = net._load_agent_configs("acme", feedback_protocol_prefix="SAC")
    assert (c.usage_description, c.usage_contact_channels_text, c.usage_faq_text, c.usage_how_to_order) == (
        "Desc", "Canais", "", "")
    assert (c.flow_template, c.flow_keywords) == ("", "")
    assert (c.feedback_protocol_prefix, c.feedback_email_config, c.feedback_ticket_types,
            c.feedback_yaml_instructions) == ("ABC", {}, None, "")


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda: net._load_agent_configs(None), "client must be str"),
        (lambda: net._load_agent_configs("acme", feedback_protocol_prefix=None), "feedback_protocol_prefix"),
        (lambda: net._load_agent_configs("acme", "SAC"), "takes 1 positional argument"),
    ],
)
def test_load_agent_configs_refuses_wrong_arguments(root, call, words):
    with pytest.raises(TypeError, match=words):
        call()


def test_other_errors_of_a_template_propagate(root, monkeypatch):
    monkeypatch.setattr(net, "load_feedback_config", lambda client: Cfg(protocol_prefix=42))
    with pytest.raises(TypeError, match="must be str or None, not int"):
        net._load_agent_configs("acme")
    monkeypatch.setattr(net, "load_answer_config", lambda client: (_ for _ in ()).throw(ValueError("quebrado")))
    with pytest.raises(ValueError, match="quebrado"):
        net._load_agent_configs("acme")


# ----- builder context: set-up ------------------------------------------------------------------------------

STYLES = """
global_style: {tone: profissional, language_style: formal}
agents:
  flow: {tone: direto}
  answer: {response_length: conciso}
"""


def test_styles_template_then_explicit(root):
    root("style", STYLES)
    ctx = make_ctx(global_style=net.AgentStyle(response_length="moderado"),
                   agent_styles={"flow": net.AgentStyle(custom_rules="Regra.")})
    assert ctx._effective_global == net.AgentStyle(response_length="moderado")  # replaced whole
    assert ctx._effective_agent_styles == {"flow": net.AgentStyle(custom_rules="Regra."),
                                           "answer": net.AgentStyle(response_length="conciso")}
    assert ctx.style_for("flow") == HEAD + "**Respostas:** " + MODERADO + "\n\n**Regras adicionais:**\nRegra."

    plain = make_ctx()
    assert plain._effective_global == net.AgentStyle("profissional", "formal")
    assert plain.style_for("answer") == (HEAD + "**Tom de conversa:** profissional.\n\n**Linguagem:** " + FORMAL
                                         + "\n\n**Respostas:** " + CONCISO)
    assert plain.style_for("usage") == HEAD + "**Tom de conversa:** profissional.\n\n**Linguagem:** " + FORMAL

    off = make_ctx(load_style_from_template=None)
    assert (off._effective_global, off._effective_agent_styles, off.style_for("flow")) == (None, {}, "")


def test_a_client_without_optional_templates(root, caplog):
    filters = {"flow": AccessFilter(roles=["x"])}
    models = {"flow": "m-c"}
    with caplog.at_level(logging.DEBUG, logger="corvexa.network"):
        ctx = make_ctx(agent_filters=filters, agent_models=models, global_single_reply=None)
    assert caplog.records == []
    assert ctx._effective_global is None and ctx._effective_agent_styles == {}
    assert ctx._agent_models is models and ctx._agent_providers == {} and ctx._provider_model_cache == {}
    assert ctx._failover is None and ctx._mcp_runtime == [] and ctx._mcp_runtime is not make_ctx()._mcp_runtime
    assert ctx._global_single_reply is False and ctx._single_reply_agents is None
    assert ctx._client == "acme" and ctx._config is net.get_config()


def test_template_models_merge_under_explicit_ones(root, caplog):
    root("provider", "agent_models: {flow: model-a, answer: model-b}\n")
    mine = {"flow": "model-c"}
    ctx = make_ctx(agent_models=mine)
    assert ctx._agent_models == {"flow": "model-c", "answer": "model-b"} and mine == {"flow": "model-c"}
    assert [ctx.model_for(k) for k in ("flow", "answer", "usage")] == ["model-c", "model-b", net.get_config().default_model]
    assert not caplog.records


def test_provider_models_are_built_once_and_failures_logged(root, caplog, monkeypatch, openai_server):
    monkeypatch.setenv("ACME_KEY", "sk-acme-test")
    monkeypatch.delenv("CUSTOM_API_KEY", raising=False)
    root("provider", f"""
agents:
  flow: {{provider: custom, model: m-sem-chave, base_url: "{openai_server.base_url}"}}
  knowledge: {{provider: custom, model: m-rag, base_url: "{openai_server.base_url}", api_key_env: ACME_KEY}}
failover:
  providers: [{{provider: custom, model: m-backup, base_url: "{openai_server.base_url}", api_key_env: ACME_KEY}}]
""")
    try:
        with caplog.at_level(logging.WARNING, logger="corvexa.network"):
            ctx = make_ctx()
    finally:
        wirelane.clear_provider_clients()
    lines = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert lines == [
        ("ERROR", "Failed to build model for agent 'flow' with provider 'custom'. Falling back to default model."),
        ("WARNING", "provider failover is enabled together with agent_providers/agent_models; RunConfig from the "
                    "failover chain overrides per-agent models for the whole turn (#490).")]
    assert caplog.records[0].exc_info[0] is RuntimeError
    assert list(ctx._provider_model_cache) == ["knowledge"]
    assert ctx.model_for("knowledge") is ctx._provider_model_cache["knowledge"]
    assert ctx.model_for("knowledge").model == "m-rag"
    assert ctx.model_for("flow") == net.get_config().default_model  # its build failed, no model name
    assert ctx.provider_for("flow") == "custom" and ctx.provider_config_for("usage") is None
    assert ctx._failover.enabled and "sk-acme-test" not in caplog.text


@pytest.mark.parametrize(
    "text, models, warned",
    [
        ("failover: {providers: [{provider: openai, model: m}]}\nagent_models: {flow: m2}\n", None, True),
        ("failover: {providers: [{provider: openai, model: m}]}\n", None, False),
        ("failover: {providers: [{provider: openai, model: m}]}\n", {"flow": "m2"}, True),
        ("agent_models: {flow: m2}\n", None, False),
    ],
)
def test_failover_warning(root, caplog, text, models, warned):
    root("provider", text)
    with caplog.at_level(logging.WARNING, logger="corvexa.network"):
        make_ctx(agent_models=models)
    assert len([r for r in caplog.records if "(#490)" in r.getMessage()]) == int(warned)


def test_provider_template_failures(root, caplog, monkeypatch):
    root("provider", "failover: {enabled: true}\n")
    with pytest.raises(FailoverConfigError):
        make_ctx()

    root("provider", "agent_models: [flow]\n")  # a template that cannot be read costs only its settings
    with caplog.at_level(logging.ERROR, logger="corvexa.network"):
        ctx = make_ctx()
    assert [r.getMessage() for r in caplog.records] == [
        "provider_config.yaml for client 'acme' failed to load; using default model."]
    assert caplog.records[0].exc_info is not None and ctx._agent_models == {} and ctx._failover is None
    caplog.clear()

    # A failure after the models were read keeps them; providers and failover keep their defaults.
    cfg = SimpleNamespace(agent_models={"flow": "m-t"}, to_provider_configs=lambda: ["not", "a", "map"],
                          to_failover_config=lambda: pytest.fail("not reached"))
    monkeypatch.setattr(net, "load_provider_config", lambda client: cfg)
    with caplog.at_level(logging.ERROR, logger="corvexa.network"):
        ctx = make_ctx()
    assert ctx._agent_models == {"flow": "m-t"} and ctx._agent_providers == {} and ctx._failover is None
    assert len(caplog.records) == 1 and caplog.records[0].exc_info[0] is TypeError

    monkeypatch.setattr(net, "load_provider_config", lambda client: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        make_ctx()


def test_mcp_servers_are_instantiated_only_for_specs(root, monkeypatch):
    made = []
    monkeypatch.setattr(corvexa.mcp, "instantiate_mcp_servers", lambda specs: made.append(specs) or ["srv"])
    assert make_ctx()._mcp_runtime == [] and made == []
    root("mcp", "servers: [{name: agenda, command: python, agents: [scheduling]}]\n")
    assert make_ctx()._mcp_runtime == ["srv"] and [s.name for s in made[0]] == ["agenda"]
    root("mcp", "servers: [{name: agenda}]\n")  # a template the MCP component refuses ends construction
    with pytest.raises(Exception):
        make_ctx()


class Dict(dict):
    pass


@pytest.mark.parametrize(
    "kw, words",
    [
        (dict(client=None), "client must be str, not NoneType"),
        (dict(agent_filters=[]), "agent_filters must be dict or None, not list"),
        (dict(conditional_prompts=Dict()), "conditional_prompts must be dict or None, not Dict"),
        (dict(single_reply_agents=()), "single_reply_agents must be dict or None, not tuple"),
        (dict(agent_models="m"), "agent_models must be dict or None, not str"),
        (dict(extra=1), "unexpected keyword argument 'extra'"),
    ],
)
def test_context_argument_checks(root, kw, words):
    with pytest.raises(TypeError, match=words):
        make_ctx(**kw)


def test_context_takes_every_keyword_and_no_position(root):
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'templates_root'"):
        net._AgentBuilderContext(client="acme")
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        net._AgentBuilderContext("acme")


# ----- builder context: per-agent answers -------------------------------------------------------------------

@pytest.mark.parametrize(
    "own, glob, expected",
    [
        (net.AgentStyle(tone="empático"), net.AgentStyle("profissional", "formal", "conciso"),
         HEAD + "**Tom de conversa:** empático.\n\n**Linguagem:** " + FORMAL + "\n\n**Respostas:** " + CONCISO),
        (net.AgentStyle(custom_rules="Minha."), net.AgentStyle(custom_rules="Global."),
         HEAD + "**Regras adicionais:**\nMinha."),
        (net.AgentStyle(tone="só"), None, HEAD + "**Tom de conversa:** só."),
        (None, net.AgentStyle(tone="geral"), HEAD + "**Tom de conversa:** geral."),
        (None, None, ""),
    ],
)
def test_style_for(root, own, glob, expected):
    ctx = make_ctx(global_style=glob, agent_styles={"flow": own} if own else None)
    assert ctx.style_for("flow") == expected
    assert ctx.style_for(agent_name="flow") == expected


def test_access_answers_and_instructions(root):
    root("access", """
agent_filters: {scheduling: {roles: [paciente]}}
conditional_prompts:
  answer: [{roles: [medico], content: "Cite valores de referência."}]
tool_access:
  answer: {consultar_laudo: {roles: [medico]}}
""")
    laudo, agenda = tool("consultar_laudo"), tool("agenda")

    def ctx_for(user, **kw):
        return make_ctx(user_context=user, yaml_access_config=tpl.load_access_config("acme"), **kw)

    medico = ctx_for(UserContext("m-1", role="medico"), global_style=net.AgentStyle(tone="sóbrio"))
    paciente = ctx_for(UserContext("p-1", role="paciente"))
    assert (medico.is_agent_allowed("scheduling"), paciente.is_agent_allowed("scheduling")) == (False, True)
    assert medico.conditional_prompts_for("answer") == "\n\nCite valores de referência."
    assert paciente.conditional_prompts_for("answer") is None
    assert medico.full_instructions("answer") == HEAD + "**Tom de conversa:** sóbrio.\n\nCite valores de referência."
    assert medico.full_instructions("flow") == HEAD + "**Tom de conversa:** sóbrio."
    assert paciente.full_instructions("answer") == "" and make_ctx().full_instructions("x") == ""
    assert medico.tools_for("answer", [laudo, agenda]) == [laudo, agenda]
    assert paciente.tools_for("answer", [laudo, agenda]) == [agenda]
    assert paciente.tools_for("flow", []) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.tools_for("flow", None), "base_tools must be list, not NoneType"),
        (lambda c: c.tools_for(agent_name="flow", base_tools=(1,)), "base_tools must be list, not tuple"),
        (lambda c: c.style_for(None), "agent_name must be str, not NoneType"),
        (lambda c: c.guardrails_for("Flow Agent", provider_key=1), "provider_key must be str, not int"),
        (lambda c: c.model_for(), "model_for() missing 1 required positional argument: 'agent_name'"),
        (lambda c: c.single_reply_for("a", "b"), "single_reply_for() takes 2 positional arguments but 3 were given"),
        (lambda c: c.provider_for("a", agent_name="b"), "provider_for() got multiple values for argument 'agent_name'"),
        (lambda c: c.is_agent_allowed(name="a"), "is_agent_allowed() got an unexpected keyword argument 'name'"),
        (lambda c: net._AgentBuilderContext.style_for(object(), "flow"), "descriptor 'style_for'"),
        (lambda c: net.AgentStyle().build_style_prompt(1), "build_style_prompt() takes 1 positional argument but 2"),
    ],
)
def test_accessor_arguments(root, call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
        call(make_ctx())


def test_accessor_results_are_checked(root, monkeypatch):
    ctx = make_ctx()
    resolver = SimpleNamespace(get_conditional_content=lambda key: 5, get_filtered_tools=lambda key, base: (),
                               is_agent_allowed=lambda key: "sim")
    ctx._access_resolver = resolver
    with pytest.raises(TypeError, match="get_conditional_content"):
        ctx.conditional_prompts_for("flow")
    with pytest.raises(TypeError, match="get_filtered_tools"):
        ctx.tools_for("flow", [])
    assert ctx.is_agent_allowed("flow") == "sim"
    monkeypatch.setattr(net, "get_guardrails_for_agent", lambda *a, **k: ())
    with pytest.raises(TypeError, match="get_guardrails_for_agent"):
        ctx.guardrails_for("Flow Agent", "flow")


def test_guardrails_models_and_single_reply(root, monkeypatch):
    seen = []

    def guardrails(display, templates_root, **kw):
        seen.append((display, templates_root, kw))
        return []

    monkeypatch.setattr(net, "get_guardrails_for_agent", guardrails)
    ctx = make_ctx(templates_root=root.path, agent_models={"flow": None},
                   agent_providers={"knowledge": ProviderConfig(provider="azure", model="m")},
                   global_single_reply=True, single_reply_agents={"usage": False})
    ctx._provider_model_cache.pop("knowledge", None)  # no key in this test: its build failed and was logged
    assert ctx.guardrails_for("Knowledge Agent", "knowledge") == [] and ctx.guardrails_for("Flow Agent", "flow") == []
    assert seen == [("Knowledge Agent", root.path, {"template_name": "acme", "provider_name": "azure"}),
                    ("Flow Agent", root.path, {"template_name": "acme", "provider_name": None})]
    assert list(seen[0][2]) == ["template_name", "provider_name"]
    assert ctx.model_for("flow") is None  # a present key wins even when empty
    assert [ctx.single_reply_for(k) for k in ("usage", "flow")] == [False, True]
    off = make_ctx(single_reply_agents={"usage": True})
    assert [off.single_reply_for(k) for k in ("usage", "flow")] == [True, False]
    assert make_ctx(single_reply_agents={}, global_single_reply=1).single_reply_for("x") is True


# ----- the build sequence -----------------------------------------------------------------------------------

def example_inputs(root, ctx_client="clinica_jacaranda", **kw):
    esc = tpl.load_escalation_config(ctx_client)
    sched = tpl.load_scheduling_config(ctx_client)
    fields = dict(
        agent_configs=net._load_agent_configs(ctx_client), escalation_config_loaded=True,
        escalation_triggers=esc.triggers, escalation_channels_config=esc.channels,
        escalation_business_hours=esc.business_hours, escalation_priority_keywords=esc.priority,
        escalation_yaml_instructions=esc.instructions, scheduling_about=sched.about,
        scheduling_template=sched.template, scheduling_format=sched.format,
        scheduling_allow_cancel=sched.allow_cancel, scheduling_locations=sched.locations)
    fields.update(kw)
    return make_inputs(root, ctx_client, include=INCLUDES, **fields)


BUILD_TABLE = [
    ("create_triage_agent", ["keywords_text", "guardrails", "style_instructions", "model", "tools",
                             "custom_instructions", "custom_prompt_prefix", "custom_prompt_suffix"]),
    ("create_flow_agent", ["flow_template", "flow_keywords", "guardrails", "style_instructions", "single_reply",
                           "model", "tools"]),
    ("create_interview_agent", ["interview_template", "interview_questions", "tools", "guardrails",
                                "style_instructions", "single_reply", "model"]),
    ("create_answer_agent", ["answer_template", "context_defaults_values", "context_defaults_announce_template",
                             "guardrails", "style_instructions", "single_reply", "model", "tools"]),
    ("create_knowledge_agent", ["knowledge_about", "knowledge_template", "knowledge_format",
                                "knowledge_instructions", "embeddings_path", "data_sources_description",
                                "rag_max_results", "rag_similarity_threshold", "include_rag_tool", "tools",
                                "guardrails", "style_instructions", "single_reply", "model", "rag_override_client",
                                "rag_override_model", "documents", "documents_base_dir"]),
    ("create_confirmation_agent", ["confirmation_about", "confirmation_template", "confirmation_format",
                                   "guardrails", "style_instructions", "single_reply", "model", "tools"]),
    ("create_farewell_agent", ["guardrails", "style_instructions", "model"]),
    ("create_scheduling_agent", ["scheduling_about", "scheduling_template", "scheduling_format", "guardrails",
                                 "style_instructions", "single_reply", "model", "tools", "allow_create",
                                 "allow_reschedule", "allow_cancel", "locations"]),
    ("create_usage_agent", ["usage_description", "contact_channels_text", "faq_text", "how_to_order",
                            "system_context", "yaml_instructions", "guardrails", "style_instructions",
                            "single_reply", "model", "tools"]),
    ("create_escalation_agent", ["escalation_triggers", "escalation_channels", "business_hours",
                                 "priority_keywords_urgent", "priority_keywords_high", "tools", "guardrails",
                                 "yaml_instructions", "style_instructions", "single_reply", "model",
                                 "default_tenant"]),
    ("create_feedback_agent", ["protocol_prefix", "email_brand_color", "email_brand_name", "email_sla_message",
                               "ticket_types", "tools", "guardrails", "yaml_instructions", "style_instructions",
                               "single_reply", "model", "default_tenant"]),
    ("configure_feedback_storage", ["protocol_prefix", "email_brand_color", "email_brand_name",
                                    "email_sla_message", "allowed_ticket_types", "storage_path"]),
    ("create_onboarding_agent", ["required_fields", "tools", "guardrails", "style_instructions", "single_reply",
                                 "model"]),
]


def test_the_example_client_builds_every_agent(example, calls, tickets):
    ctx = make_ctx("clinica_jacaranda", templates_root=example)
    extra = tool("extra")
    agents = ctx._build_agents(example_inputs(example, custom_tools={"answer": [extra], "nobody": [tool("x")]}))
    assert list(agents) == KEYS and all(isinstance(a, Agent) for a in agents.values())
    assert [(name, list(kw)) for name, kw in calls] == BUILD_TABLE
    kw = {name: k for name, k in calls}

    assert kw["create_interview_agent"]["interview_template"] == kw["create_flow_agent"]["flow_template"]
    assert kw["create_answer_agent"]["context_defaults_values"] == {"unidade": "Centro", "convenio": "particular"}
    assert [t.name for t in agents["answer"].tools] == ["extra"]
    assert kw["create_knowledge_agent"]["documents_base_dir"] == example / "clinica_jacaranda"
    assert kw["create_knowledge_agent"]["rag_override_client"] is None
    assert [t.name for t in agents["knowledge"].tools] == ["go_to_rag"]
    assert kw["create_scheduling_agent"]["tools"] is None and kw["create_scheduling_agent"]["allow_cancel"] is False
    assert kw["create_escalation_agent"]["priority_keywords_urgent"][0] == "urgente"
    assert "(11) 3000-1234" in kw["create_escalation_agent"]["escalation_channels"]
    assert kw["create_onboarding_agent"]["required_fields"] == [
        OnboardingField("nome_completo", "Qual é o seu nome completo?", 1),
        OnboardingField("data_nascimento", "Qual é a sua data de nascimento?", 2),
        OnboardingField("telefone", "Qual telefone podemos usar para contato?", 3),
        OnboardingField("convenio", "Você tem convênio? Se sim, qual?", 0)]
    # The scheduling agent's own style entry completes the global one.
    assert "**Respostas:** " + MODERADO in kw["create_scheduling_agent"]["style_instructions"]
    assert "**Respostas:** " + CONCISO in kw["create_flow_agent"]["style_instructions"]
    assert "style_instructions" in kw["create_farewell_agent"] and "tools" not in kw["create_farewell_agent"]

    # The client's e-mail section wins; the ticket store is the client's folder.
    store = kw["configure_feedback_storage"]
    assert store == dict(protocol_prefix="JAC", email_brand_color="#7B4FA0", email_brand_name="Clínica Jacarandá",
                         email_sla_message="Respondemos em até 2 dias úteis.",
                         allowed_ticket_types=["duvida", "sugestao", "elogio", "reclamacao"],
                         storage_path=example / "clinica_jacaranda" / "tickets.json")
    assert st._protocol_prefix == "JAC" and Path(st._storage_path) == store["storage_path"]


def test_only_triage_when_nothing_is_switched_on(root, calls, tickets):
    ctx = make_ctx(templates_root=root.path)
    asked = []
    ctx.is_agent_allowed = lambda key: asked.append(key) or True
    agents = ctx._build_agents(inputs=make_inputs(root.path))
    assert list(agents) == KEYS and isinstance(agents["triage"], Agent)
    assert [k for k, a in agents.items() if a is not None] == ["triage"] and asked == []
    assert [name for name, _ in calls] == ["create_triage_agent"]
    assert calls[0][1]["tools"] == [] and calls[0][1]["keywords_text"] == ""


def test_agents_the_user_may_not_use_are_not_built(root, calls, tickets, monkeypatch):
    before = (st._protocol_prefix, st._storage_path)
    provider_clients = []
    monkeypatch.setattr(wirelane, "_get_provider_client", lambda cfg: provider_clients.append(cfg))
    denied = {k: AccessFilter(roles=["admin"]) for k in ("feedback", "knowledge", "onboarding")}
    ctx = make_ctx(templates_root=root.path, agent_filters=denied, user_context=UserContext("u", role="cliente"),
                   agent_providers={"knowledge": ProviderConfig(provider="openai", model="m", api_key="sk-x")})
    provider_clients.clear()  # the context built the knowledge model through it
    agents = ctx._build_agents(make_inputs(root.path, include=INCLUDES))
    assert [k for k, a in agents.items() if a is None] == ["knowledge", "feedback", "onboarding"]
    assert {"create_knowledge_agent", "create_feedback_agent", "configure_feedback_storage",
            "create_onboarding_agent"}.isdisjoint(name for name, _ in calls)
    assert (st._protocol_prefix, st._storage_path) == before and provider_clients == []
    wirelane.clear_provider_clients()


def test_empty_inputs_reach_the_factories(root, calls, tickets):
    ctx = make_ctx(templates_root=root.path)
    mine = [tool("agenda")]
    ctx._build_agents(make_inputs(root.path, include=INCLUDES, custom_tools={"scheduling": mine},
                                  escalation_channels="Telefone: 0800"))
    kw = {name: k for name, k in calls}
    assert kw["create_scheduling_agent"]["tools"] is mine
    assert kw["create_escalation_agent"]["priority_keywords_urgent"] is None
    assert kw["create_escalation_agent"]["priority_keywords_high"] is None
    assert kw["create_answer_agent"]["context_defaults_values"] is None
    assert kw["create_answer_agent"]["context_defaults_announce_template"] is None
    assert kw["create_onboarding_agent"]["required_fields"] == []
    assert kw["create_knowledge_agent"]["documents_base_dir"] == root.path / "acme"
    assert kw["create_knowledge_agent"]["documents"] == [] and kw["create_knowledge_agent"]["include_rag_tool"] is False
    assert kw["configure_feedback_storage"] == dict(
        protocol_prefix="TKT", email_brand_color="#4A90D9", email_brand_name="Atendimento",
        email_sla_message="Retornaremos em até 24h úteis.", allowed_ticket_types=None,
        storage_path=root.path / "acme" / "tickets.json")
    assert all(kw[f]["tools"] == [] for f in ("create_flow_agent", "create_usage_agent", "create_feedback_agent"))


def test_escalation_texts_come_from_the_formatters(root, monkeypatch, calls):
    seen = []
    monkeypatch.setattr(net, "format_escalation_triggers", lambda t: seen.append(("triggers", t)) or "T")
    monkeypatch.setattr(net, "format_escalation_channels", lambda c, text: seen.append(("channels", c, text)) or "C")
    ctx = make_ctx(templates_root=root.path)
    for loaded in (False, True):
        ctx._build_agents(make_inputs(root.path, include=["escalation"], escalation_config_loaded=loaded,
                                      escalation_channels_config={"tel": "1"}, escalation_channels="Fone"))
    assert seen == [("triggers", {}), ("channels", None, "Fone"), ("triggers", {}), ("channels", {"tel": "1"}, "Fone")]
    assert calls[1][1]["escalation_triggers"] == "T" and calls[1][1]["escalation_channels"] == "C"
    with pytest.raises(AttributeError):
        ctx._build_agents(make_inputs(root.path, include=["escalation"], escalation_priority_keywords=None))


def test_knowledge_provider_gives_the_retrieval_client(root, calls, monkeypatch):
    client = object()
    monkeypatch.setattr(wirelane, "_get_provider_client", lambda cfg: client)
    monkeypatch.setattr(wirelane, "build_model_for_agent", lambda cfg: "built-model")
    ctx = make_ctx(templates_root=root.path,
                   agent_providers={"knowledge": ProviderConfig(provider="openai", model="m-rag", api_key="sk-x")})
    ctx._build_agents(make_inputs(root.path, include=["knowledge"]))
    kw = calls[1][1]
    assert (kw["rag_override_client"], kw["rag_override_model"], kw["model"]) == (client, "m-rag", "built-model")

    monkeypatch.undo()
    monkeypatch.delenv("OPENAI_API_KEY")
    keyless = make_ctx(templates_root=root.path, agent_providers={"knowledge": ProviderConfig(provider="openai", model="m")})
    with pytest.raises(RuntimeError, match="API key não encontrada para provider 'openai'"):
        keyless._build_agents(make_inputs(root.path, include=["knowledge"]))


@pytest.mark.parametrize(
    "email, storage, expected",
    [
        ({}, None, ("#000000", "Loja", "Retornaremos em até 24h úteis.", "acme/tickets.json")),
        ({"brand_color": "#FFFFFF"}, "", ("#FFFFFF", "Loja", "Retornaremos em até 24h úteis.", "acme/tickets.json")),
        ({"brand_name": "Marca", "sla_message": "Já!"}, "outro.json", ("#000000", "Marca", "Já!", "outro.json")),
    ],
)
def test_feedback_branding_and_ticket_file(root, calls, tickets, email, storage, expected):
    ctx = make_ctx(templates_root=root.path)
    configs = dataclasses.replace(net._AgentConfigs(), feedback_email_config=email)
    path = root.path / storage if storage else storage
    ctx._build_agents(make_inputs(root.path, include=["feedback"], agent_configs=configs,
                                  feedback_brand_color="#000000", feedback_brand_name="Loja",
                                  feedback_storage_path=path))
    store = calls[-1][1]
    assert (store["email_brand_color"], store["email_brand_name"], store["email_sla_message"],
            store["storage_path"]) == expected[:3] + (root.path / expected[3],)
    assert st._email_config["brand_name"] == expected[1]


def test_a_brand_of_the_wrong_type_fails_the_build(root, tickets):
    ctx = make_ctx(templates_root=root.path)
    configs = dataclasses.replace(net._AgentConfigs(), feedback_email_config={"brand_color": None})
    with pytest.raises(TypeError):
        ctx._build_agents(make_inputs(root.path, include=["feedback"], agent_configs=configs))


async def test_the_last_feedback_build_sets_the_store(root, tickets):
    root("feedback", "protocol_prefix: BBB\n", client="beta")
    built = {}
    for client in ("acme", "beta"):
        ctx = make_ctx(client, templates_root=root.path)
        built[client] = ctx._build_agents(make_inputs(root.path, client, include=["feedback"],
                                                      agent_configs=net._load_agent_configs(client)))["feedback"]
    assert st._protocol_prefix == "BBB" and Path(st._storage_path) == root.path / "beta" / "tickets.json"
    # Each network's ticket tool still writes its own client's file, with its own prefix.
    (create,) = [t for t in built["acme"].tools if t.name == "criar_ticket"]
    ticket = {"tipo": "duvida", "descricao": "Quero saber do meu pedido", "email_usuario": "ana@example.com",
              "nome_usuario": "Ana", "telefone_usuario": "", "categoria": ""}
    reply = await create.on_invoke_tool(SimpleNamespace(context=SimpleNamespace(tenant_id=None)), json.dumps(ticket))
    assert "TKT-" in reply
    assert "TKT-" in (root.path / "acme" / "tickets.json").read_text(encoding="utf-8")
    assert not (root.path / "beta" / "tickets.json").exists()


def test_a_failing_factory_aborts_the_build(root, monkeypatch, calls):
    def broken(**kw):
        raise ValueError("fábrica quebrada")

    monkeypatch.setattr(net, "create_usage_agent", broken)
    ctx = make_ctx(templates_root=root.path)
    with pytest.raises(ValueError, match="fábrica quebrada"):
        ctx._build_agents(make_inputs(root.path, include=INCLUDES))
    assert calls[-1][0] == "create_scheduling_agent"
    with pytest.raises(TypeError):
        ctx._build_agents()
