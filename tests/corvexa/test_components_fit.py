"""What the template component reads from a client folder goes straight into the components that
use it: access resolver, provider failover runner, MCP servers and multi-agent metadata."""

import logging
import pathlib
import sys

import pytest
from agents import Agent, Runner

import corvexa.templates as tpl
from corvexa.config.settings import ProviderConfig
from corvexa.mcp import (
    MCPServerSpec,
    cleanup_mcp_servers,
    connect_mcp_servers,
    instantiate_mcp_servers,
    servers_by_agent,
)
from corvexa.models import AccessFilter, AccessFilterResolver, FilteredPromptSection, UserContext
from corvexa.models.outputs import AnswerOutput
from corvexa.multiagent.metadata import AgentMetadata, resolve_output_schema
from corvexa.multiagent.parallel import ParallelNetwork, ParallelNetworkConfigError
from corvexa.providers.failover import FailoverConfig, FailoverConfigError, run_with_provider_failover
from corvexa.utils import wirelane

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples" / "clients"

MEDICO = UserContext("m-1", role="medico", metadata={"unidade": "Centro"})
MEDICO_MOEMA = UserContext("m-2", role="medico", metadata={"unidade": "Moema"})
PACIENTE = UserContext("p-1", role="paciente")


@pytest.fixture
def client(tmp_path):
    """A client folder "acme" under a fresh templates root; returns a writer of its templates."""
    (tmp_path / "acme").mkdir()
    tpl.configure_template_manager(tmp_path, default_client="acme")

    def write(name, text):
        (tmp_path / "acme" / f"{name}_config.yaml").write_text(text, encoding="utf-8")

    return write


async def test_the_example_client_feeds_every_component():
    tpl.configure_template_manager(EXAMPLES, default_client="clinica_jacaranda")
    resolver = AccessFilterResolver(user_context=None, yaml_access_config=tpl.load_access_config())
    assert resolver.is_agent_allowed("scheduling") and resolver.get_conditional_content("answer") is None
    assert resolver.get_filtered_tools("answer", []) == []

    failover = tpl.load_provider_config().to_failover_config()
    assert failover is None
    seen = []

    async def once(run_config):
        seen.append(run_config)
        return "feito"

    assert await run_with_provider_failover(once, failover=failover, run_config=None) == "feito"
    assert seen == [None]

    specs = tpl.load_mcp_config().to_specs()
    assert specs == [] and instantiate_mcp_servers(specs) == []
    assert tpl.load_multiagent_config().to_metadata_registry() == {}


def test_the_access_template_is_what_the_resolver_reads(client):
    client("access", """
agent_filters:
  scheduling: {roles: [paciente, recepcao]}
  usage: {user_ids: [m-2]}
conditional_prompts:
  answer:
    - {roles: [medico], content: "Você pode citar valores de referência dos exames."}
    - {metadata: {unidade: Moema}, content: [Estacionamento conveniado., Sem coleta aos sábados.]}
tool_access:
  answer:
    consultar_laudo: {roles: [medico], metadata: {unidade: [Centro, Moema]}}
""")
    access = tpl.load_access_config()
    assert access.agent_filters["scheduling"] == AccessFilter(roles=["paciente", "recepcao"])
    assert access.conditional_prompts["answer"][0] == FilteredPromptSection(
        "Você pode citar valores de referência dos exames.", AccessFilter(roles=["medico"]))
    assert type(access.tool_access["answer"]["consultar_laudo"]) is AccessFilter

    class Tool:
        def __init__(self, name):
            self.name = name

    laudo, agenda = Tool("consultar_laudo"), Tool("agenda")

    def resolver(user):
        return AccessFilterResolver(user_context=user, agent_filters=None, conditional_prompts=None,
                                    filtered_tools=None, yaml_access_config=access)

    medico, moema, paciente, anonymous = (resolver(u) for u in (MEDICO, MEDICO_MOEMA, PACIENTE, None))
    assert [r.is_agent_allowed("scheduling") for r in (medico, paciente, anonymous)] == [False, True, False]
    assert [r.is_agent_allowed("usage") for r in (medico, moema)] == [False, True]
    assert medico.get_conditional_content("answer") == "\n\nVocê pode citar valores de referência dos exames."
    assert moema.get_conditional_content("answer").endswith(
        "exames.\n\n- Estacionamento conveniado.\n- Sem coleta aos sábados.")
    assert paciente.get_conditional_content("answer") is None
    assert medico.get_filtered_tools("answer", [laudo, agenda]) == [laudo, agenda]
    assert paciente.get_filtered_tools("answer", [laudo, agenda]) == [agenda]


async def test_the_failover_section_runs_the_turn_on_the_next_provider(client, openai_server, monkeypatch, caplog):
    monkeypatch.setenv("CUSTOM_API_KEY", "sk-primary-test")  # the provider's usual key for the first entry
    monkeypatch.setenv("ACME_BACKUP_KEY", "sk-backup-test")
    client("provider", f"""
failover:
  providers:
    - {{provider: custom, model: m-primary, base_url: "{openai_server.base_url}"}}
    - {{provider: custom, model: m-backup, base_url: "{openai_server.base_url}", api_key_env: ACME_BACKUP_KEY}}
  retry_statuses: [503]
""")
    failover = tpl.load_provider_config().to_failover_config()
    assert type(failover) is FailoverConfig and failover.enabled and failover.retry_statuses == [503]
    assert failover.providers[1] == ProviderConfig(provider="custom", model="m-backup", api_key="sk-backup-test",
                                                   base_url=openai_server.base_url)
    openai_server.chat.add_error(503, "overloaded", headers={"x-should-retry": "false"}).add_text("Olá!")
    agent = Agent(name="Triage Agent", instructions="Atenda o paciente.")

    async def once(run_config):
        return (await Runner.run(agent, "oi", run_config=run_config)).final_output

    try:
        with caplog.at_level(logging.WARNING, logger="corvexa.providers.failover"):
            assert await run_with_provider_failover(once, failover=failover, run_config=None) == "Olá!"
    finally:
        for provider_client in list(wirelane._provider_clients.values()):
            await provider_client.close()
        wirelane.clear_provider_clients()
    requests = openai_server.chat.requests
    assert [r.json["model"] for r in requests] == ["m-primary", "m-backup"]
    assert [r.headers["authorization"] for r in requests] == ["Bearer sk-primary-test", "Bearer sk-backup-test"]
    assert "sk-backup-test" not in caplog.text


@pytest.mark.parametrize(
    "section, words",
    [
        ("failover: {providers: [{provider: bedrock, model: m}]}\n", "provider must be one of"),
        ("failover: {providers: [{provider: openai}]}\n", "model"),
        ("failover: {providers: [{model: m}], retry_statuses: [42]}\n", "not an HTTP status"),
        ("failover: {enabled: true}\n", "lists no providers"),
    ],
)
def test_a_failover_section_the_runner_cannot_use_fails_the_load(client, section, words):
    client("provider", section)
    with pytest.raises(FailoverConfigError, match=words):
        tpl.load_provider_config()


async def test_mcp_specs_of_a_template_become_connected_servers(client):
    client("mcp", f"""
servers:
  - name: agenda
    command: {sys.executable}
    args: [-m, tests.support.mcp_echo_server, agenda]
    cwd: {REPO}
    env: {{TZ: America/Sao_Paulo}}
    agents: [scheduling, triage]
    cache_tools_list: true
    timeout_s: 10
  - {{name: laudos, command: {sys.executable}, args: [-m, tests.support.mcp_echo_server, laudos], cwd: {REPO},
      agents: ["*"]}}
""")
    specs = tpl.load_mcp_config().to_specs()
    assert all(type(s) is MCPServerSpec for s in specs)
    assert specs[0].client_session_timeout_seconds == 10.0 and specs[0].params["env"] == {"TZ": "America/Sao_Paulo"}
    agenda, laudos = servers = instantiate_mcp_servers(specs)
    assert (agenda.name, agenda.cache_tools_list, agenda.client_session_timeout_seconds) == ("agenda", True, 10.0)
    groups = servers_by_agent(servers)
    assert groups["scheduling"] == [agenda, laudos] and groups["answer"] == [laudos]
    await connect_mcp_servers(servers)
    try:
        assert sorted(t.name for t in await agenda.list_tools()) == ["die", "echo", "pid", "shout"]
        assert (await laudos.call_tool("echo", {"text": "hemograma"})).content[0].text == "laudos:hemograma"
    finally:
        await cleanup_mcp_servers(servers)
    assert agenda.session is None and laudos.session is None


def test_the_multiagent_registry_is_the_ensembles_metadata(client):
    client("multiagent", """
network_type: parallel
agents:
  risco: {output_schema: corvexa.models.outputs.AnswerOutput, description: Avalia o risco.}
  urgencia: {output_schema: corvexa.models.outputs.AnswerOutput, builtin_tools: [call_agent]}
  coordenador: {exposed_to_user: true}
fanout: [risco, urgencia]
coordinator: coordenador
parallel_timeout_s: 5
parallel_per_agent_roundcap: 3
""")
    cfg = tpl.load_multiagent_config()
    registry = cfg.to_metadata_registry()
    assert registry == {
        "risco": AgentMetadata(output_schema="corvexa.models.outputs.AnswerOutput"),
        "urgencia": AgentMetadata(output_schema="corvexa.models.outputs.AnswerOutput", builtin_tools=["call_agent"]),
        "coordenador": AgentMetadata(),
    }
    assert all(type(m) is AgentMetadata for m in registry.values())
    assert resolve_output_schema(registry["risco"].output_schema) is AnswerOutput

    def network(agent_metadata):
        return ParallelNetwork(
            agents={name: Agent(name=name, instructions="x") for name in cfg.agents},
            fanout=list(cfg.fanout), coordinator=cfg.coordinator, agent_metadata=agent_metadata,
            timeout_s=cfg.parallel_timeout_s, max_concurrency=cfg.parallel_max_concurrency,
            partial_ok=cfg.parallel_partial_ok, per_agent_roundcap=cfg.parallel_per_agent_roundcap)

    assert network(registry).agent_metadata is registry
    cfg.agents["urgencia"].output_schema = None
    with pytest.raises(ParallelNetworkConfigError) as err:
        network(cfg.to_metadata_registry())
    assert err.value.missing_schema == ["urgencia"]
