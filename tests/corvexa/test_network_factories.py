"""The three network factories and the settings record, on client folders of YAML on disk."""

import dataclasses
import logging
import pathlib
import sys

import pytest
from agents import Agent

import corvexa.network as network_module
from corvexa.agents import configure_feedback_storage
from corvexa.models import AccessFilter, UserContext
from corvexa.multiagent.metadata import AgentMetadata
from corvexa.multiagent.parallel import ParallelNetwork
from corvexa.network import (
    NetworkConfig,
    create_custom_network,
    create_parallel_network,
    create_standard_network,
)

REPO = pathlib.Path(__file__).resolve().parents[2]
FIELDS = [f.name for f in dataclasses.fields(NetworkConfig)]
KEYS = ["triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "onboarding",
        "scheduling", "escalation", "feedback", "farewell"]
LOGGER = "corvexa.network"


@pytest.fixture(autouse=True)
def _ticket_store_back_to_defaults():
    yield
    configure_feedback_storage()


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A templates root with an empty folder for client "acme"; the gates' switches unset."""
    (tmp_path / "acme").mkdir()
    monkeypatch.delenv("CORVEXA_REQUIRE_USER_CONTEXT", raising=False)
    monkeypatch.delenv("CORVEXA_REQUIRE_GUARDRAILS", raising=False)
    return tmp_path


def write(root, name, text, client="acme"):
    (root / client).mkdir(exist_ok=True)
    (root / client / f"{name}_config.yaml").write_text(text, encoding="utf-8")


def names(agents):
    return [a.name for a in agents]


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


# ----- NetworkConfig and reconciliation ------------------------------------------------------

def test_the_record_holds_the_documented_defaults_and_is_a_mutable_value():
    a, b = NetworkConfig(), NetworkConfig()
    assert a == b and a.templates_root == pathlib.Path(".") and a.templates_root is not b.templates_root
    assert a.client == "standard" and a.feedback_protocol_prefix == "TKT"
    assert (a.feedback_brand_color, a.feedback_brand_name, a.escalation_channels) == ("#4A90D9", "Atendimento", "")
    switches = {f: getattr(a, f) for f in FIELDS if f.startswith("include_")}
    assert [f for f, on in switches.items() if not on] == ["include_onboarding", "include_scheduling"]
    assert a.load_style_from_template is True and a.global_single_reply is False and a.auto_load_user is False
    assert NetworkConfig(*[getattr(a, f) for f in FIELDS]) == a
    with pytest.raises(TypeError):
        hash(a)
    a.client = "acme"
    assert a != b


def reconcile(record, **given):
    return network_module._reconcile_config_into_kwargs(record, **{f: given.get(f) for f in FIELDS})


@pytest.mark.parametrize(
    "record, given, expected",
    [
        (NetworkConfig(include_knowledge=False), {}, {"include_knowledge": False}),
        (NetworkConfig(include_knowledge=False), {"include_knowledge": True}, {"include_knowledge": True}),
        (NetworkConfig(include_onboarding=True), {"include_onboarding": False}, {"include_onboarding": False}),
        (NetworkConfig(escalation_channels="Ligue 0800"), {"escalation_channels": ""}, {"escalation_channels": ""}),
        (NetworkConfig(client="b"), {"client": "a"}, {"client": "a"}),
        (NetworkConfig(client="b"), {"client": "standard"}, {"client": "b"}),
        (NetworkConfig(templates_root=None), {}, {"templates_root": None}),
    ],
)
def test_a_keyword_that_is_not_none_wins_over_the_record(record, given, expected):
    resolved = reconcile(record, **{"client": "standard", **given})
    assert list(resolved) == FIELDS
    assert {k: resolved[k] for k in expected} == expected


def test_reconciliation_passes_objects_through_and_refuses_wrong_types():
    tools = {"triage": []}
    record = NetworkConfig(custom_tools=tools, include_flow="yes")
    resolved = reconcile(record, client="standard")
    assert resolved["custom_tools"] is tools and resolved["include_flow"] == "yes"
    with pytest.raises(TypeError, match="custom_tools must be dict or None, not Sub"):
        reconcile(record, client="standard", custom_tools=type("Sub", (dict,), {})())
    with pytest.raises(TypeError, match="client must be str, not NoneType"):
        reconcile(record, client=None)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'templates_root'"):
        network_module._reconcile_config_into_kwargs(record)


# ----- the standard factory: settings and gates ----------------------------------------------

def test_an_empty_client_folder_builds_the_default_network(root, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        net = create_standard_network(templates_root=root, client="acme")
    assert type(net) is network_module.AgentNetwork and net.current_client == "acme" and net.templates_root == root
    built = [k for k in KEYS if getattr(net, k) is not None]
    assert built == ["triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "escalation",
                     "feedback", "farewell"]
    assert names(net.triage.handoffs) == ["Flow Agent", "Interview Agent", "Confirmation Agent", "Knowledge Agent",
                                          "Usage Agent", "Farewell Agent", "Escalation Agent", "Feedback Agent"]
    assert net.farewell.handoffs == [] and net.agent_metadata == {} and net.mcp_runtime == []
    assert net.provider_failover is None and net.kinfetch is None and net.memory_context_block_tag is None
    # A client folder without optional templates is not an error of the build.
    assert [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR] == []


def test_keywords_record_and_client_precedence(root):
    write(root, "triage", "custom_prompt: Atenda a clinica B.\n", client="b")
    record = NetworkConfig(templates_root=root, client="b", include_flow=True, include_knowledge=False)
    net = create_standard_network(config=record, include_flow=False)
    assert net.current_client == "b" and net.flow is None and net.knowledge is None
    assert net.triage.instructions.startswith("Atenda a clinica B.")
    assert create_standard_network(client="acme", config=record).current_client == "acme"
    with pytest.raises(TypeError, match="^templates_root is required: pass it directly or via NetworkConfig.$"):
        create_standard_network(config=NetworkConfig(templates_root=None))
    assert create_standard_network(root, config=NetworkConfig(templates_root=None, client="acme")).triage


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: create_standard_network(r, "acme", include_flow="yes"), "include_flow must be bool or None, not str"),
        (lambda r: create_standard_network(r, config=NetworkConfig(templates_root=r, client="acme", include_flow=1)),
         "include_flow must be bool or None, not int"),
        (lambda r: create_standard_network(r, "acme", agent_models=type("M", (dict,), {})()),
         "agent_models must be dict or None, not M"),
        (lambda r: create_standard_network(r, "acme", memory_context_block_tag=b"mem"),
         "memory_context_block_tag must be str or None, not bytes"),
        (lambda r: create_standard_network(r, config=NetworkConfig(client=None)), "client must be str, not NoneType"),
        (lambda r: create_standard_network(r, client=None), "client must be str, not NoneType"),
    ],
)
def test_wrongly_typed_settings_are_refused(root, call, message):
    with pytest.raises(TypeError, match=message):
        call(root)


@pytest.mark.parametrize("client", ["..", ".", "", "a/b", "../acme", "/etc", "a\\b", "a\x00b", "acme\udcff"])
def test_a_client_key_must_name_one_folder_under_the_root(root, client):
    (root / "outside").mkdir()
    for call in (lambda: create_standard_network(root / "outside", client),
                 lambda: create_custom_network(root / "outside", client, {}),
                 lambda: create_parallel_network(root / "outside", client)):
        with pytest.raises(ValueError, match="client must be one plain folder name under the templates root"):
            call()


GATE_MESSAGE = "Filtros de acesso estao configurados (agent_filters, access_config.yaml ou filtered_tools)"


@pytest.mark.parametrize(
    "env, keywords, access_yaml, refused",
    [
        ("1", {"filtered_tools": {"answer": []}}, None, True),
        (" Yes ", {"agent_filters": {"usage": AccessFilter(roles=["x"])}}, None, True),
        ("on", {"filtered_tools": {"answer": []}}, None, False),
        ("1", {"filtered_tools": {"answer": []}, "require_user_context_when_filtered": False}, None, False),
        (None, {"filtered_tools": {"answer": []}, "require_user_context_when_filtered": True}, None, True),
        ("1", {"agent_filters": {}}, None, False),
        ("1", {"conditional_prompts": {"answer": []}}, None, False),
        ("1", {}, "tool_access:\n  answer:\n    laudo: {roles: [medico]}\n", True),
        ("1", {"filtered_tools": {"answer": []}, "user_context": UserContext("u-1", role="medico")}, None, False),
    ],
)
def test_the_user_context_gate(root, monkeypatch, env, keywords, access_yaml, refused):
    if env is not None:
        monkeypatch.setenv("CORVEXA_REQUIRE_USER_CONTEXT", env)
    if access_yaml:
        write(root, "access", access_yaml)
    if refused:
        with pytest.raises(ValueError, match=GATE_MESSAGE.replace("(", r"\(").replace(")", r"\)")):
            create_standard_network(root, "acme", **keywords)
    else:
        assert create_standard_network(root, "acme", **keywords).triage is not None


GUARDRAIL_ERROR = ("CORVEXA_REQUIRE_GUARDRAILS ativo: guardrails_config.yaml nao encontrado ou sem escopo para Triage "
                   "(agent_scopes.triage_agent.about). Configure guardrails para producao.")


@pytest.mark.parametrize(
    "yaml, logged",
    [
        (None, True),
        ("agent_scopes:\n  triage_agent: {about: '   '}\n", True),
        ("agent_scopes:\n  My_Triage_Bot: {about: Atendimento da clinica.}\n", False),
        ("agent_scopes:\n  pre_triage: {about: ''}\n  triage_agent: {about: ''}\n  triage_2: {about: texto}\n", True),
        ("agent_scopes:\n  triage_scope: texto solto\n", True),
        ("agent_scopes:\n  triage_agent: {about: Atendimento da clinica.}\n", False),
    ],
)
def test_the_guardrail_gate_reports_a_missing_triage_scope(root, monkeypatch, caplog, yaml, logged):
    if yaml:
        (root / "acme" / "guardrails_config.yaml").write_text(yaml, encoding="utf-8")
    monkeypatch.setenv("CORVEXA_REQUIRE_GUARDRAILS", "true")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        create_standard_network(root, "acme")
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ([GUARDRAIL_ERROR] if logged else [])


def test_the_guardrail_gate_follows_the_setting_before_the_environment(root, monkeypatch):
    monkeypatch.setenv("CORVEXA_REQUIRE_GUARDRAILS", "true")
    loaded = []
    monkeypatch.setattr(network_module, "load_guardrail_config", lambda *a: loaded.append(a) or {})
    create_standard_network(root, "acme", require_guardrails_config=False)
    assert loaded == []
    create_standard_network(root, "acme")
    assert loaded == [(root, "acme")]


# ----- the standard factory: assembly --------------------------------------------------------

ROUTING_WARNING = "triage_config.yaml has no routing_rules and Flow Agent is disabled (include_flow=False)"


@pytest.mark.parametrize(
    "triage_yaml, include_flow, warned",
    [(None, False, True), ("keywords: {}\n", False, True), ("routing_rules: {}\n", False, False),
     (None, True, False)],
)
def test_the_routing_warning(root, caplog, triage_yaml, include_flow, warned):
    if triage_yaml:
        write(root, "triage", triage_yaml)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        create_standard_network(root, "acme", include_flow=include_flow)
    assert [r.getMessage().startswith(ROUTING_WARNING) for r in warnings_of(caplog)] == ([True] if warned else [])


def test_explicit_triage_texts_win_over_the_template(root):
    write(root, "triage", "custom_prompt: Corpo do YAML.\ncustom_prompt_prefix: Prefixo do YAML.\n"
                          "custom_prompt_suffix: ''\n")
    net = create_standard_network(root, "acme", triage_custom_instructions="", triage_custom_prompt_suffix=None)
    assert net.triage.instructions.startswith("Prefixo do YAML.\n\n")
    assert "Corpo do YAML." not in net.triage.instructions


def test_a_parallel_multiagent_template_is_refused_before_any_agent_is_built(root, monkeypatch):
    write(root, "multiagent", "network_type: parallel\nagents: {a: {}}\ncoordinator: a\n")
    monkeypatch.setattr(network_module, "create_triage_agent", lambda **kw: pytest.fail("built"))
    with pytest.raises(ValueError) as err:
        create_standard_network(root, "acme")
    assert str(err.value) == (
        "multiagent_config.yaml declares network_type='parallel' for client='acme'; create_standard_network builds "
        "the sequential triage pipeline. Call create_parallel_network instead (or set network_type='sequential' to "
        "use this factory).")


def test_a_misspelt_network_type_is_refused_with_the_accepted_values(root):
    write(root, "multiagent", "network_type: paralel\n")
    with pytest.raises(ValueError, match=r"unknown network type 'paralel' \(valid: sequential, parallel\)"):
        create_standard_network(root, "acme")


def test_custom_tools_are_attached_and_unusable_keys_warned_about(root, caplog):
    def tool(name):
        return type("Tool", (), {"name": name})()

    triage_tool, scheduling_tool = tool("consultar"), tool("agendar")
    custom_tools = {"triage": [triage_tool], "farewell": [tool("x")], "Triage": [tool("y")],
                    "scheduling": [scheduling_tool]}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        net = create_standard_network(root, "acme", custom_tools=custom_tools)
    first, second = (r for r in warnings_of(caplog) if r.getMessage().startswith("create_standard_network"))
    assert first.args[0] == ["Triage", "farewell"]
    assert first.args[1] == sorted(network_module._CUSTOM_TOOLS_AGENT_KEYS)
    assert "'farewell' is intentionally tool-less" in first.getMessage()
    assert second.args == (["scheduling"],)
    assert triage_tool in net.triage.tools
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        net = create_standard_network(root, "acme", include_scheduling=True, custom_tools={"scheduling": [scheduling_tool]})
    assert warnings_of(caplog) == [] and scheduling_tool in net.scheduling.tools


def test_per_agent_settings_under_unknown_keys_are_warned_about(root, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        create_standard_network(root, "acme", agent_models={"flow": "m-1", "Flow": "m-2", "fluxo": "m-3"},
                                single_reply_agents={"usage": True})
    (warning,) = [r for r in warnings_of(caplog) if "unknown agent key" in r.getMessage()]
    assert warning.args == ("agent_models", ["Flow", "fluxo"], sorted(KEYS))


MULTIAGENT = """
network_type: sequential
agents:
  knowledge: {exposed_to_user: false, builtin_tools: [call_agent]}
  usage: {builtin_tools: [call_agent]}
  onboarding: {exposed_to_user: false}
  nao_e_agente: {exposed_to_user: false}
"""


def test_the_metadata_registry_keeps_internal_agents_out_of_triage_and_adds_call_agent_tools(root, monkeypatch):
    write(root, "multiagent", MULTIAGENT)
    calls = []
    import corvexa.multiagent.tools as tools_module

    real = tools_module.build_call_agent_tool
    monkeypatch.setattr(tools_module, "build_call_agent_tool", lambda net, key: calls.append(key) or real(net, key))
    net = create_standard_network(root, "acme")
    assert "Knowledge Agent" not in names(net.triage.handoffs)
    assert "Knowledge Agent" in names(net.interview.handoffs)
    assert calls == ["knowledge", "usage"]
    assert net.knowledge.tools[-1].name == net.usage.tools[-1].name == "call_agent"
    registry = net.agent_metadata
    assert type(registry["knowledge"]) is AgentMetadata
    # A sub-agent invocation looks metadata up by the agent's name.
    assert registry.get("Knowledge Agent") is registry["knowledge"] and registry["Usage Agent"] is registry["usage"]
    assert "Onboarding Agent" not in registry


def test_an_empty_registry_never_loads_the_call_agent_tools(root, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvexa.multiagent.tools", None)
    assert create_standard_network(root, "acme").triage is not None


def test_mcp_servers_reach_their_agents_but_never_farewell(root):
    write(root, "mcp", f"""
servers:
  - {{name: agenda, command: {sys.executable}, args: [-m, tests.support.mcp_echo_server, agenda], cwd: "{REPO}",
      agents: [scheduling, triage]}}
  - {{name: laudos, command: {sys.executable}, args: [-m, tests.support.mcp_echo_server, laudos], cwd: "{REPO}",
      agents: ["*"]}}
""")
    net = create_standard_network(root, "acme", include_scheduling=True)
    agenda, laudos = net.mcp_runtime
    assert net.triage.mcp_servers == [agenda, laudos] and net.scheduling.mcp_servers == [agenda, laudos]
    assert net.answer.mcp_servers == [laudos] and net.farewell.mcp_servers == []
    assert net._mcp_connected is False


def test_the_memory_block_and_the_user_context_loader(root):
    def kinfetch(messages):
        return None

    net = create_standard_network(root, "acme", kinfetch=kinfetch, memory_context_block_tag="memoria")
    assert net.kinfetch is kinfetch and net.memory_context_block_tag == "memoria"
    block = network_module._MEMORY_CONTEXT_BLOCK_TEMPLATE.replace("{tag}", "memoria")
    assert all(a.instructions.endswith(block) for a in net.get_all_agents())
    plain = create_standard_network(root, "acme", memory_context_block_tag="")
    assert plain.memory_context_block_tag is None
    assert not any(a.instructions.endswith(block) for a in plain.get_all_agents())


def test_every_argument_by_position_builds_the_same_network(root):
    by_keyword = dict(templates_root=root, client="acme", include_flow=False, include_scheduling=True,
                      escalation_channels="Ligue 0800", global_single_reply=True)
    positional = [by_keyword.get(f) if f != "client" else "acme" for f in FIELDS] + [None, None]
    a, b = create_standard_network(**by_keyword), create_standard_network(*positional)
    assert [(x.name, x.instructions, names(x.handoffs)) for x in a.get_all_agents()] == \
           [(x.name, x.instructions, names(x.handoffs)) for x in b.get_all_agents()]
    with pytest.raises(TypeError):
        create_standard_network(*positional, None)


# ----- the custom factory --------------------------------------------------------------------

def test_the_custom_factory_replaces_the_handoffs_of_the_agents_it_names(root, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        net = create_custom_network(root, "acme", {"flow": ["triage", "triage", "onboarding", "flow_agent"],
                                                   "onboarding": [], "scheduling": ["triage"], "nada": ["x"]},
                                    include_scheduling=True)
    assert names(net.flow.handoffs) == ["Triage Agent", "Triage Agent", "Onboarding Agent"]
    assert net.onboarding is not None and net.onboarding.handoffs == []
    assert names(net.scheduling.handoffs) == ["Triage Agent"]
    assert names(net.answer.handoffs) == ["Triage Agent", "Confirmation Agent", "Escalation Agent", "Feedback Agent"]
    (warning,) = [r for r in warnings_of(caplog) if r.getMessage().startswith("create_custom_network")]
    assert warning.args[:2] == ("flow_agent", "flow")
    assert warning.args[2] == ", ".join(sorted(KEYS))


def test_the_custom_factory_targets_the_scheduling_agent(root, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        net = create_custom_network(root, "acme", {"triage": ["scheduling", "usage"]}, include_scheduling=True)
    assert names(net.triage.handoffs) == ["Scheduling Agent", "Usage Agent"]
    assert [r for r in warnings_of(caplog) if r.getMessage().startswith("create_custom_network")] == []
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        plain = create_custom_network(root, "acme", {"usage": ["onboarding", "triage"]})
    assert plain.onboarding is None and names(plain.usage.handoffs) == ["Triage Agent"]
    assert names(plain.flow.handoffs) == ["Interview Agent", "Triage Agent", "Escalation Agent", "Feedback Agent"]
    assert [r for r in warnings_of(caplog) if r.getMessage().startswith("create_custom_network")] == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, {}), {}, "client must be str, not NoneType"),
        (("acme", []), {}, "network_config must be dict, not list"),
        (("acme", {}), {"custom_tools": []}, "custom_tools must be dict or None, not list"),
        (("acme", {}), {"include_onboarding": True}, "multiple values for keyword argument 'include_onboarding'"),
        (("acme", {"flow": ("triage",)}), {}, "must be list or None, not tuple"),
        (("acme", {"flow": [1]}), {}, "must be str or None, not int"),
        (("acme", {"flow": None}), {}, "must be list, not NoneType"),
    ],
)
def test_the_custom_factory_refuses_bad_input(root, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        create_custom_network(root, *args, **kwargs)


# ----- the parallel factory ------------------------------------------------------------------

ENSEMBLE = """
network_type: parallel
agents:
  risco: {output_schema: corvexa.models.outputs.AnswerOutput, exposed_to_user: true}
  urgencia: {output_schema: corvexa.models.outputs.AnswerOutput, exposed_to_user: false}
  coordenador: {exposed_to_user: true}
  extra: {}
fanout: [risco, urgencia]
coordinator: coordenador
parallel_timeout_s: 5
"""


def test_the_parallel_factory_builds_the_ensemble(root, caplog):
    write(root, "multiagent", ENSEMBLE)
    own = Agent(name="Coordenador da clinica", instructions="Decida.")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        net = create_parallel_network(root, "acme", custom_agents={"coordenador": own})
    assert type(net) is ParallelNetwork and list(net.agents) == ["risco", "urgencia", "coordenador", "extra"]
    assert net.agents["coordenador"] is own and net.fanout == ["risco", "urgencia"] and net.timeout_s == 5
    bare = net.agents["risco"]
    assert (bare.name, bare.instructions, bare.model) == ("risco", "", network_module.get_config().default_model)
    assert net.agent_metadata["risco"].exposed_to_user is False
    assert net.agent_metadata["coordenador"].exposed_to_user is True
    (warning,) = warnings_of(caplog)
    assert warning.args == (["risco"],)


@pytest.mark.parametrize(
    "yaml, custom, error, message",
    [
        ("network_type: sequential\n", None, ValueError,
         "create_parallel_network: multiagent_config.yaml for client='acme' declares network_type='sequential'; "
         "expected 'parallel'. Use create_standard_network for sequential networks."),
        ("network_type: Parallel\n", None, ValueError, "unknown network type 'Parallel' (valid: sequential, parallel)"),
        ("network_type: parallel\nagents: {a: {}, z: {}}\nfanout: [a, b, b]\ncoordinator: c\n", None, ValueError,
         "create_parallel_network: multiagent_config.yaml references agents ['b', 'b', 'c'] in fanout/coordinator "
         "but they are missing from the 'agents' block. Declared agents: ['a', 'z']."),
        ("network_type: parallel\nagents: {a: {}}\ncoordinator: a\n", {"b": None, "a": None}, ValueError,
         "create_parallel_network: custom_agents references ['b'] which are not declared in the YAML's 'agents' "
         "block. Declared agents: ['a']."),
    ],
)
def test_the_parallel_factory_refuses_templates_it_cannot_build(root, yaml, custom, error, message):
    write(root, "multiagent", yaml)
    with pytest.raises(error) as err:
        create_parallel_network(root, "acme", custom_agents=custom)
    assert message in str(err.value)


def test_the_parallel_factory_checks_its_arguments_first(root, monkeypatch):
    monkeypatch.setattr(network_module, "configure_template_manager", lambda *a, **k: pytest.fail("configured"))
    for kwargs, message in [({"client": None}, "client must be str, not NoneType"),
                            ({"custom_agents": type("D", (dict,), {})()}, "custom_agents must be dict or None, not D")]:
        with pytest.raises(TypeError, match=message):
            create_parallel_network(root, **kwargs)


def test_the_module_surface():
    namespace = {}
    exec("from corvexa.network import *", namespace)
    public = {"AgentStyle", "NetworkConfig", "AgentNetwork", "create_standard_network", "create_custom_network",
              "create_parallel_network"}
    assert public <= set(namespace) and not [n for n in namespace if n.startswith("_") and n != "__builtins__"]
