"""Client templates read from YAML files on disk into typed records."""

import logging
import os
import pathlib
import subprocess
import sys

import pytest
import yaml

import corvexa.templates as tpl
from corvexa.config.settings import ProviderConfig
from corvexa.mcp import MCPServerSpec
from corvexa.multiagent.metadata import AgentMetadata
from corvexa.providers.failover import FailoverConfig, FailoverConfigError
from corvexa.prompts.scheduling import get_scheduling_prompt

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "clients"
EXAMPLE = "clinica_jacaranda"

# loader name -> (record class, whether a missing file gives the defaults instead of FileNotFoundError)
LOADERS = {
    "access": (tpl.AccessConfig, False),
    "style": (tpl.StyleConfig, False),
    "provider": (tpl.ProviderTemplateConfig, False),
    "mcp": (tpl.MCPConfig, True),
    "triage": (tpl.TriageConfig, False),
    "scheduling": (tpl.SchedulingConfig, True),
    "escalation": (tpl.EscalationConfig, False),
    "multiagent": (tpl.MultiAgentConfig, True),
    "flow": (tpl.FlowConfig, False),
    "interview": (tpl.InterviewConfig, False),
    "confirmation": (tpl.ConfirmationConfig, False),
    "answer": (tpl.AnswerConfig, False),
    "usage": (tpl.UsageConfig, False),
    "knowledge": (tpl.KnowledgeConfig, False),
    "feedback": (tpl.FeedbackConfig, False),
    "onboarding": (tpl.OnboardingConfig, False),
}


def loader(name):
    return getattr(tpl, f"load_{name}_config")


@pytest.fixture
def root(tmp_path):
    """A templates root with one empty client folder "acme", configured as the default client."""
    (tmp_path / "acme").mkdir()
    tpl.configure_template_manager(tmp_path, default_client="acme")
    return tmp_path


def write(root, name, text, client="acme"):
    path = root / client / f"{name}_config.yaml"
    path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture
def example():
    tpl.configure_template_manager(str(EXAMPLES), default_client=EXAMPLE)


def test_every_loader_reads_the_example_client_without_a_warning(example, caplog):
    caplog.set_level(logging.WARNING)
    for name, (cls, _) in LOADERS.items():
        assert type(loader(name)(EXAMPLE)) is cls
    assert caplog.records == []


def test_example_client_values_reach_the_records_the_network_reads(example):
    triage = tpl.load_triage_config()
    text = triage.get_keywords_text()
    assert text.startswith("- Flow Agent: exame, consulta, especialidade, check-up\n")
    assert "Agente padrão quando nenhuma palavra-chave se aplica: Knowledge Agent\n" in text
    assert triage.routing_rules is not None and triage.custom_prompt is None

    style = tpl.load_style_config()
    assert style.global_style.language_style == "formal"
    assert style.agents["scheduling"] == tpl.AgentStyleConfig(response_length="moderado")

    sched = tpl.load_scheduling_config()
    assert (sched.allow_create, sched.allow_reschedule, sched.allow_cancel) == (True, True, False)
    assert [loc.id for loc in sched.locations] == ["centro", "moema"]
    prompt = get_scheduling_prompt(locations=sched.locations)
    assert "Janela: 2026-01-05 até 2026-12-18" in prompt  # quoted dates stay text

    esc = tpl.load_escalation_config()
    assert esc.business_hours["start"] == 7 and esc.priority["urgent"][0] == "urgente"
    assert "explicit_request" in esc.triggers and esc.instructions.startswith("Em caso de emergência")

    knowledge = tpl.load_knowledge_config()
    assert knowledge.has_documents() is True
    assert knowledge.rag_config == tpl.RagConfig(max_results=3, similarity_threshold=0.25)
    for doc in knowledge.documents:
        assert (EXAMPLES / EXAMPLE / doc.path).is_file()

    feedback = tpl.load_feedback_config()
    assert feedback.protocol_prefix == "JAC" and feedback.email["brand_name"] == "Clínica Jacarandá"
    assert feedback.get_ticket_type_names() == ["duvida", "sugestao", "elogio", "reclamacao"]

    fields = tpl.load_onboarding_config().required_fields
    assert [(f.name, f.priority) for f in fields][-1] == ("convenio", 0)
    assert tpl.load_usage_config().get_contact_channels_text().splitlines()[0] == "- Telefone: (11) 3000-1234"
    assert tpl.load_answer_config().context_defaults.values == {"unidade": "Centro", "convenio": "particular"}
    assert tpl.load_multiagent_config().network_type == "sequential"
    assert tpl.load_mcp_config().to_specs() == []


@pytest.mark.parametrize("name", LOADERS)
def test_missing_file(root, name):
    cls, defaults = LOADERS[name]
    if defaults:
        assert loader(name)() == cls()
        assert loader(name)("no_such_client") == cls()
    else:
        with pytest.raises(FileNotFoundError) as err:
            loader(name)()
        assert err.value.filename == f"{root}/acme/{name}_config.yaml"


@pytest.mark.parametrize("target", ["fifo", "dev-zero"])
def test_a_template_that_is_no_regular_file_is_refused_at_once(tmp_path, target):
    """Never read: a FIFO would block the read (and, with the GIL held, every thread), /dev/zero never ends."""
    (tmp_path / "acme").mkdir()
    path = tmp_path / "acme" / "escalation_config.yaml"
    if target == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    code = (
        "import sys, corvexa.templates as tpl\n"
        "tpl.configure_template_manager(sys.argv[1], default_client='acme')\n"
        "try:\n    tpl.load_escalation_config()\nexcept OSError as e:\n    print(e.strerror)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=300,
                         check=True).stdout
    assert "not a regular file" in out


@pytest.mark.parametrize("name", LOADERS)
@pytest.mark.parametrize("text", ["", "# comentário apenas\n", "{}\n"])
def test_an_empty_file_gives_the_defaults(root, name, text):
    cls, _ = LOADERS[name]
    write(root, name, text)
    assert loader(name)() == cls()


def test_defaults_are_what_the_network_needs_and_never_shared(root):
    for name in LOADERS:
        write(root, name, "")
    sched = tpl.load_scheduling_config()
    assert (sched.about, sched.allow_create, sched.allow_cancel, sched.locations) == ("", True, True, [])
    multi = tpl.load_multiagent_config()
    assert (multi.network_type, multi.parallel_timeout_s, multi.parallel_max_concurrency) == ("sequential", 30.0, 10)
    assert multi.to_metadata_registry() == {}
    assert tpl.load_escalation_config().business_hours is None
    assert tpl.load_feedback_config().protocol_prefix == "TKT"
    assert tpl.load_feedback_config().get_ticket_type_names() is None
    assert tpl.load_knowledge_config().has_documents() is False
    assert tpl.load_triage_config().get_keywords_text() == ""
    provider = tpl.load_provider_config()
    assert (provider.agent_models, provider.to_provider_configs(), provider.to_failover_config()) == ({}, {}, None)
    assert tpl.load_style_config().global_style == tpl.AgentStyleConfig()
    first, second = tpl.load_scheduling_config(), tpl.load_scheduling_config()
    first.locations.append("x")
    assert second.locations == []


def test_yaml_nulls_count_as_absent(root):
    write(root, "scheduling", "about:\nallow_create:\nlocations:\n  - \n  - {id: a, city: }\n")
    sched = tpl.load_scheduling_config()
    assert sched.about == "" and sched.allow_create is True
    assert sched.locations == [tpl.Location(id="a")]
    write(root, "style", "global_style:\nagents:\n  flow:\n  answer: {tone: }\n")
    style = tpl.load_style_config()
    assert style.global_style == tpl.AgentStyleConfig()
    assert style.agents == {"flow": tpl.AgentStyleConfig(), "answer": tpl.AgentStyleConfig()}
    write(root, "triage", "routing_rules:\nkeywords:\n  Flow Agent:\n")
    triage = tpl.load_triage_config()
    assert triage.routing_rules is None and triage.keywords == {}
    write(root, "triage", "routing_rules: {}\n")
    assert tpl.load_triage_config().routing_rules == tpl.RoutingRules()  # present, even if empty


BAD = [
    ("flow", "template: 12\n", "template", "expected text or a list of texts, got int"),
    ("scheduling", "allow_cancel: 'no'\n", "allow_cancel", "expected true or false, got text"),
    ("scheduling", "locations: {id: a}\n", "locations", "expected a list"),
    ("scheduling", "locations:\n  - {id: a}\n  - 7\n", "locations[1]", "expected a mapping or a text"),
    ("interview", "interview_questions: [a, 3]\n", "interview_questions[1]", "expected text, got int"),
    ("knowledge", "rag_config: {max_results: 2.5}\n", "rag_config.max_results", "expected an integer"),
    ("knowledge", "rag_config: {max_results: 0}\n", "rag_config.max_results", "must be at least 1"),
    ("knowledge", "rag_config: {similarity_threshold: 2}\n", "rag_config.similarity_threshold", "between -1 and 1"),
    ("knowledge", "documents:\n  - {name: x}\n", "documents[0].path", "non-empty text is required"),
    ("feedback", "email: {brand_color: 123}\n", "email.brand_color", "expected text, got int"),
    ("feedback", "protocol_prefix: [1]\n", "protocol_prefix[0]", "expected text, got int"),
    ("style", "agents: {trige: {tone: x}}\n", "agents", "unknown agent key 'trige'"),
    ("provider", "agent_models: {flow: 4}\n", "agent_models.flow", "expected text, got int"),
    ("provider", "agents: {knowledge: {provider: azure, api_key: sk-123}}\n", "agents.knowledge.api_key",
     "api_key_env"),
    ("access", "conditional_prompts: {answer: [{roles: [a]}]}\n", "conditional_prompts.answer[0].content",
     "non-empty text"),
    ("escalation", "business_hours: {start: 25}\n", "business_hours.start", "0 to 24"),
    ("escalation", "business_hours: {days: [monday, domingo]}\n", "business_hours.days[1]", "unknown weekday"),
    ("escalation", "business_hours: {days: [0, 7]}\n", "business_hours.days[1]", "6 (Sunday)"),
    ("escalation", "priority: {medium: [x]}\n", "priority", "unknown priority level 'medium'"),
    ("escalation", "triggers: {explicit_request: [1]}\n", "triggers.explicit_request[0]", "expected text"),
    ("multiagent", "network_type: paralel\n", "network_type",
     "unknown network type 'paralel' (valid: sequential, parallel)"),
    ("multiagent", "parallel_timeout_s: 0\n", "parallel_timeout_s", "positive number"),
    ("multiagent", "parallel_max_concurrency: 0\n", "parallel_max_concurrency", "at least 1"),
    ("multiagent", "agents: {risk: {exposed_to_user: 'false'}}\n", "agents.risk.exposed_to_user", "true or false"),
    ("mcp", "servers:\n  - {name: a, transport: ws, agents: [flow]}\n", "servers[0].transport", "unknown transport"),
    ("mcp", "servers:\n  - {name: a, agents: [flow]}\n", "servers[0].command", "needs a command"),
    ("mcp", "servers:\n  - {name: a, transport: sse, agents: [flow]}\n", "servers[0].url", "needs a url"),
    ("mcp", "servers:\n  - {name: a, command: x, agents: [farewell]}\n", "servers[0].agents[0]", "unknown agent key"),
    ("mcp", "servers:\n  - {name: a, command: x}\n", "servers[0].agents", "at least one agent"),
    ("mcp", "servers:\n  - {name: a, command: x, agents: [flow]}\n  - {name: a, command: y, agents: [flow]}\n",
     "servers[1]", "duplicate server name 'a'"),
    ("onboarding", "required_fields:\n  - {name: x, priority: alta}\n", "required_fields[0].priority", "an integer"),
    ("escalation", "business_hours: {start: 100000000000000000000000}\n", "business_hours.start", "0 to 24"),
    ("escalation", "business_hours: {days: [-100000000000000000000000]}\n", "business_hours.days[0]", "0 (Monday)"),
    ("multiagent", "parallel_timeout_s: .inf\n", "parallel_timeout_s", "positive number"),
    ("knowledge", f"rag_config: {{similarity_threshold: {10 ** 400}}}\n", "rag_config.similarity_threshold",
     "too large"),
]


@pytest.mark.parametrize("name,text,key,message", BAD, ids=[f"{b[0]}:{b[2]}" for b in BAD])
def test_bad_values_name_the_file_and_the_key(root, name, text, key, message):
    path = write(root, name, text)
    with pytest.raises(tpl.TemplateConfigError) as err:
        loader(name)()
    assert isinstance(err.value, ValueError)
    assert (err.value.path, err.value.key) == (str(path), key)
    assert str(err.value).startswith(f"{path}: key '{key}': ")
    assert message in str(err.value)


@pytest.mark.parametrize(
    "content,message",
    [
        (b"about: [unclosed\n", "invalid YAML"),
        (b"- a\n- b\n", "the top level must be a mapping of keys, got list"),
        (b"about: caf\xe9\n", "not valid UTF-8"),
        (b"about: !!python/object/apply:os.system ['true']\n", "invalid YAML"),
    ],
)
def test_unusable_files_are_refused_whole(root, content, message):
    path = root / "acme" / "confirmation_config.yaml"
    path.write_bytes(content)
    with pytest.raises(tpl.TemplateConfigError) as err:
        tpl.load_confirmation_config()
    assert err.value.key is None and err.value.path == str(path)
    assert message in str(err.value)
    if "YAML" in message:
        assert isinstance(err.value.__cause__, yaml.YAMLError)


def test_unknown_keys_are_warned_about_once_per_version_of_the_file(root, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa.templates.manager")
    path = write(root, "usage", "descripton: x\nfaq:\n  - {question: q, anwser: a}\n")
    tpl.load_usage_config()
    tpl.load_usage_config()
    assert [r.getMessage() for r in caplog.records] == [f"{path}: unknown key(s) ['descripton', 'faq[0].anwser'] ignored"]


def test_keys_of_the_other_mcp_transport_are_warned_about(root, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa.templates.manager")
    path = write(root, "mcp", """
servers:
  - {name: a, command: agenda-mcp, url: "http://127.0.0.1:9/mcp", headers: {}, agents: [triage]}
  - {name: b, transport: sse, url: "http://127.0.0.1:9/sse", env: {X: "1"}, args: [], agents: [triage]}
""")
    a, b = tpl.load_mcp_config().to_specs()
    assert a.params == {"command": "agenda-mcp", "args": []} and b.params == {"url": "http://127.0.0.1:9/sse"}
    assert [r.getMessage() for r in caplog.records] == [
        f"{path}: unknown key(s) ['servers[0].url', 'servers[1].env'] ignored"]


@pytest.mark.parametrize("client", ["..", ".", "", "a/b", "/etc", "a\\b", "x\0y", "../acme", "acme\udcff", "\ud800"])
def test_client_keys_must_be_one_plain_folder_name(root, client):
    for name in LOADERS:
        with pytest.raises(ValueError, match="one plain folder name"):
            loader(name)(client)
    with pytest.raises(ValueError):
        tpl.configure_template_manager(root, default_client=client)


def test_argument_types(root):
    with pytest.raises(TypeError, match="client must be str, not bytes"):
        tpl.load_flow_config(b"acme")
    with pytest.raises(TypeError, match="root"):
        tpl.configure_template_manager(None)

    class Key(str):
        pass

    with pytest.raises(TypeError):
        tpl.load_flow_config(Key("acme"))


def test_an_edited_file_is_read_again(root):
    path = write(root, "triage", "custom_prompt: primeira\n")
    assert tpl.load_triage_config().custom_prompt == "primeira"
    path.write_text("custom_prompt: segunda\n", encoding="utf-8")  # in place, same size
    assert tpl.load_triage_config().custom_prompt == "segunda"
    tmp = path.with_name("triage_config.yaml.tmp")  # the tuning pipeline's way: replace
    tmp.write_text("custom_prompt: terceira\n", encoding="utf-8")
    st = path.stat()
    os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(tmp, path)
    assert tpl.load_triage_config().custom_prompt == "terceira"
    path.unlink()
    with pytest.raises(FileNotFoundError):
        tpl.load_triage_config()


def test_records_never_share_cached_data(root):
    write(root, "escalation", "triggers: {explicit_request: [humano]}\nbusiness_hours: {days: [0, 1]}\n")
    first = tpl.load_escalation_config()
    first.triggers["explicit_request"].append("pessoa")
    first.business_hours["days"].clear()
    again = tpl.load_escalation_config()
    assert again.triggers == {"explicit_request": ["humano"]} and again.business_hours == {"days": [0, 1]}


def test_switching_root_and_default_client(tmp_path):
    for client, prompt in [("a", "A"), ("b", "B")]:
        (tmp_path / client).mkdir()
        (tmp_path / client / "triage_config.yaml").write_text(f"custom_prompt: {prompt}\n")
    tpl.configure_template_manager(str(tmp_path), default_client="b")
    assert tpl.load_triage_config().custom_prompt == "B"
    assert tpl.load_triage_config("a").custom_prompt == "A"
    tpl.configure_template_manager(tmp_path / "a")
    with pytest.raises(FileNotFoundError):
        tpl.load_triage_config()  # default client "standard" under the new root


def test_triage_keywords_accept_the_shapes_tuning_writes(root):
    write(
        root,
        "triage",
        "keywords:\n  Triage Agent: {keywords: [boleto], peso: 2}\n  Flow Agent: [pedido, compra]\n"
        "  Usage Agent: ajuda\n",
    )
    cfg = tpl.load_triage_config()
    assert cfg.keywords == {"Triage Agent": ["boleto"], "Flow Agent": ["pedido", "compra"], "Usage Agent": ["ajuda"]}
    assert cfg.get_keywords_text() == "- Triage Agent: boleto\n- Flow Agent: pedido, compra\n- Usage Agent: ajuda\n"


def test_provider_template_gives_provider_configs_with_keys_from_the_environment(root, monkeypatch):
    monkeypatch.setenv("ACME_AZURE_KEY", "az-secret")
    write(
        root,
        "provider",
        "agents:\n  knowledge: {provider: azure, model: gpt-4.1-mini, base_url: 'https://x.example', "
        "api_key_env: ACME_AZURE_KEY, api_version: '2024-10-21'}\n  flow: {model: gpt-4.1}\n"
        "agent_models: {triage: gpt-4.1-nano}\n"
        "failover:\n  providers:\n    - {provider: openai, model: gpt-4.1-mini}\n    - {provider: custom, model: m, "
        "base_url: 'http://127.0.0.1:9'}\n",
    )
    cfg = tpl.load_provider_config()
    assert cfg.agent_models == {"triage": "gpt-4.1-nano"}
    configs = cfg.to_provider_configs()
    assert configs == {
        "knowledge": ProviderConfig(provider="azure", model="gpt-4.1-mini", api_key="az-secret",
                                    base_url="https://x.example", api_version="2024-10-21"),
        "flow": ProviderConfig(provider="openai", model="gpt-4.1"),
    }
    assert "az-secret" not in repr(cfg)  # the template names the variable, never the key
    failover = cfg.to_failover_config()
    assert type(failover) is FailoverConfig and failover.enabled is True  # a written section is on
    assert failover.providers == [ProviderConfig(provider="openai", model="gpt-4.1-mini"),
                                  ProviderConfig(provider="custom", model="m", base_url="http://127.0.0.1:9")]
    assert failover.retry_statuses == FailoverConfig().retry_statuses


@pytest.mark.parametrize(
    "section",
    ["failover: {enabled: true, providers: []}\n", "failover: {enabled: yes-please}\n",
     "failover: {providers: [{provider: 3}]}\n", "failover: [openai]\n",
     "failover: {providers: [{model: m, api_key: sk-in-the-clear}]}\n"],
)
def test_an_invalid_failover_section_raises_the_failover_error(root, section):
    write(root, "provider", section)
    with pytest.raises(FailoverConfigError, match="provider_config.yaml: failover") as err:
        tpl.load_provider_config()
    assert type(err.value.__cause__) is FailoverConfigError
    assert "sk-in-the-clear" not in str(err.value)
    with pytest.raises(FailoverConfigError):  # a record filled by hand is read the same way
        tpl.ProviderTemplateConfig(failover=yaml.safe_load(section)["failover"]).to_failover_config()


def test_other_provider_errors_stay_template_errors(root):
    write(root, "provider", "agent_models: [a]\n")
    with pytest.raises(tpl.TemplateConfigError):
        tpl.load_provider_config()


def test_multiagent_registry_and_in_place_entries(root):
    write(
        root,
        "multiagent",
        "network_type: parallel\nagents:\n  risk: {output_schema: pkg.Risk}\n  boss: {builtin_tools: [call_agent]}\n"
        "fanout: [risk]\ncoordinator: boss\nparallel_timeout_s: 5\nparallel_per_agent_roundcap: 4\n",
    )
    cfg = tpl.load_multiagent_config()
    assert (cfg.fanout, cfg.coordinator, cfg.parallel_timeout_s, cfg.parallel_per_agent_roundcap) == (
        ["risk"], "boss", 5.0, 4)
    cfg.agents["risk"].exposed_to_user = False  # the parallel factory changes entries in place
    registry = cfg.to_metadata_registry()
    assert registry == {
        "risk": AgentMetadata(output_schema="pkg.Risk", exposed_to_user=False),
        "boss": AgentMetadata(builtin_tools=["call_agent"]),
    }
    assert registry["boss"].builtin_tools is not cfg.agents["boss"].builtin_tools


def test_mcp_specs(root):
    write(
        root,
        "mcp",
        "servers:\n  - name: agenda\n    command: python\n    args: [-m, agenda]\n    env: {TZ: America/Sao_Paulo}\n"
        "    agents: [scheduling, triage]\n  - {name: docs, transport: streamable_http, url: 'http://127.0.0.1:8000/mcp',"
        " agents: [knowledge], timeout_s: 5}\n",
    )
    specs = tpl.load_mcp_config().to_specs()
    assert specs == [
        MCPServerSpec(name="agenda", agents=["scheduling", "triage"], transport="stdio",
                      params={"command": "python", "args": ["-m", "agenda"], "env": {"TZ": "America/Sao_Paulo"}}),
        MCPServerSpec(name="docs", agents=["knowledge"], transport="streamable_http",
                      params={"url": "http://127.0.0.1:8000/mcp"}, client_session_timeout_seconds=5.0),
    ]


def test_usage_and_knowledge_texts(root):
    write(root, "usage", "contact_channels: ['(11) 3000-1234', {name: E-mail, value: a@b.c}]\n"
          "faq: [{question: Q1, answer: R1}, {question: Q2, answer: R2}]\n")
    usage = tpl.load_usage_config()
    assert usage.get_contact_channels_text() == "- (11) 3000-1234\n- E-mail: a@b.c"
    assert usage.get_faq_text() == "P: Q1\nR: R1\n\nP: Q2\nR: R2"
    write(root, "knowledge", "data_sources: [Estoque, {name: Pedidos, description: status por número}]\n"
          "documents: [docs/a.md]\n")
    (root / "acme" / "docs").mkdir()
    knowledge = tpl.load_knowledge_config()
    assert knowledge.get_data_source_description() == "- Estoque\n- Pedidos: status por número"
    assert knowledge.documents == [tpl.DocumentConfig(path="docs/a.md")]
    assert knowledge.has_documents() is True


@pytest.mark.parametrize(
    "record,method",
    [
        (tpl.UsageConfig(contact_channels=None), "get_contact_channels_text"),
        (tpl.UsageConfig(faq=5), "get_faq_text"),
        (tpl.KnowledgeConfig(data_sources=object()), "get_data_source_description"),
        (tpl.FeedbackConfig(ticket_types=None), "get_ticket_type_names"),
        (tpl.TriageConfig(keywords={"Flow Agent": 3}), "get_keywords_text"),
        (tpl.MCPConfig(servers=None), "to_specs"),
        (tpl.ProviderTemplateConfig(agents={"flow": 1}), "to_provider_configs"),
    ],
)
def test_operations_on_records_filled_by_hand_raise_instead_of_crashing(record, method):
    with pytest.raises((TypeError, AttributeError)):
        getattr(record, method)()


def test_example_values_are_accepted_by_the_agent_factories(example):
    """What the network builder hands on from the example client's records, the factories take as it is."""
    from corvexa.agents import (
        create_answer_agent,
        create_confirmation_agent,
        create_escalation_agent,
        create_flow_agent,
        create_interview_agent,
        create_onboarding_agent,
        create_scheduling_agent,
        create_triage_agent,
        create_usage_agent,
    )
    from corvexa.agents.escalation import _normalize_business_hours
    from corvexa.prompts.escalation import format_escalation_channels, format_escalation_triggers
    from corvexa.prompts.feedback import get_feedback_prompt
    from corvexa.prompts.onboarding import OnboardingField

    triage = tpl.load_triage_config()
    create_triage_agent(keywords_text=triage.get_keywords_text(), custom_prompt_prefix=triage.custom_prompt_prefix)
    flow = tpl.load_flow_config()
    create_flow_agent(flow_template=flow.get_flow_template(), flow_keywords=flow.get_flow_keywords())
    create_interview_agent(interview_template=flow.get_flow_template(),
                           interview_questions=tpl.load_interview_config().interview_questions)
    answer = tpl.load_answer_config()
    agent = create_answer_agent(answer_template=answer.get_answer_template(),
                                context_defaults_values=dict(answer.context_defaults.values),
                                context_defaults_announce_template=answer.context_defaults.announce_template)
    assert "Centro" in agent.instructions
    conf = tpl.load_confirmation_config()
    create_confirmation_agent(confirmation_about=conf.about, confirmation_template=conf.template,
                              confirmation_format=conf.format)
    usage = tpl.load_usage_config()
    create_usage_agent(usage_description=usage.description, contact_channels_text=usage.get_contact_channels_text(),
                       faq_text=usage.get_faq_text(), how_to_order=usage.how_to_order,
                       system_context=usage.system_context, yaml_instructions=usage.instructions)
    sched = tpl.load_scheduling_config()
    agent = create_scheduling_agent(scheduling_about=sched.about, scheduling_template=sched.template,
                                    scheduling_format=sched.format, allow_create=sched.allow_create,
                                    allow_reschedule=sched.allow_reschedule, allow_cancel=sched.allow_cancel,
                                    locations=list(sched.locations))
    assert "Unidade Moema" in agent.instructions
    esc = tpl.load_escalation_config()
    assert _normalize_business_hours(esc.business_hours)["days"] == [0, 1, 2, 3, 4, 5]
    agent = create_escalation_agent(
        escalation_triggers=format_escalation_triggers(esc.triggers),
        escalation_channels=format_escalation_channels(esc.channels, ""),
        business_hours=esc.business_hours,
        priority_keywords_urgent=esc.priority.get("urgent"),
        priority_keywords_high=esc.priority.get("high"),
        yaml_instructions=esc.instructions,
    )
    assert "quero um humano" in agent.instructions and "(11) 3000-1234" in agent.instructions
    fb = tpl.load_feedback_config()
    prompt = get_feedback_prompt(fb.get_ticket_type_names(), fb.protocol_prefix, fb.email["brand_name"],
                                 fb.email["sla_message"])
    assert "📢 **Reclamação**" in prompt and "JAC-YYYYMMDD-XXXXXX" in prompt
    fields = [OnboardingField(name=f.name, prompt=f.prompt, priority=f.priority)
              for f in tpl.load_onboarding_config().required_fields]
    assert "Qual é o seu nome completo?" in create_onboarding_agent(required_fields=fields).instructions
