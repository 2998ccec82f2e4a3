# hand-written: the configuration records are dataclasses made at import
"""Client templates: per-client YAML files read into typed configuration records."""

import dataclasses
import os
import typing
from typing import TypedDict

import corvexa.config.settings
import corvexa.mcp
import corvexa.models.access
import corvexa.multiagent.metadata
import corvexa.providers.failover

class TemplateConfigError(ValueError):
    """
    A client template that cannot be used: invalid YAML, or a value of the wrong type or out of range. `path` names the file and `key` the key path (None for the file as a whole).
    """

    path: str | None
    key: str | None

@dataclasses.dataclass
class AgentStyleConfig:
    """Communication style of one agent (or of every agent) in a style template."""

    tone: str = ''
    language_style: str = ''
    response_length: str = ''
    custom_rules: str = ''

@dataclasses.dataclass
class StyleConfig:
    """style_config.yaml: the global style and per-agent styles."""

    global_style: AgentStyleConfig = ...
    agents: dict[str, AgentStyleConfig] = ...

@dataclasses.dataclass
class AccessConfig:
    """access_config.yaml: per-agent access rules, conditional prompt sections and per-tool access rules."""

    agent_filters: dict[str, corvexa.models.access.AccessFilter] = ...
    conditional_prompts: dict[str, list[corvexa.models.access.FilteredPromptSection]] = ...
    tool_access: dict[str, dict[str, corvexa.models.access.AccessFilter]] = ...

@dataclasses.dataclass
class AgentProviderConfig:
    """A model back-end named in a provider template; the API key is read from the variable named by api_key_env."""

    provider: str = 'openai'
    model: str | None = None
    base_url: str | None = None
    api_key_env: str | None = None
    api_version: str | None = None

@dataclasses.dataclass
class ProviderTemplateConfig:
    """
    provider_config.yaml: per-agent back-ends and models, and the provider failover section as written (read by corvexa.providers.failover).
    """

    agents: dict[str, AgentProviderConfig] = ...
    agent_models: dict[str, str] = ...
    failover: typing.Any = None

    def to_provider_configs(self) -> dict[str, corvexa.config.settings.ProviderConfig]:
        """A new ProviderConfig per agent key (API keys read now from the named variables)."""

    def to_failover_config(self) -> corvexa.providers.failover.FailoverConfig | None:
        """
        The failover chain read from the failover section by corvexa.providers.failover (API keys read now from the named variables), or None when the template has no failover section. FailoverConfigError for a section that cannot work.
        """

@dataclasses.dataclass
class MCPConfig:
    """mcp_config.yaml: the client's MCP servers."""

    servers: list[corvexa.mcp.MCPServerSpec] = ...

    def to_specs(self) -> list[corvexa.mcp.MCPServerSpec]:
        """A new list of the server specifications, as corvexa.mcp.instantiate_mcp_servers takes them."""

@dataclasses.dataclass
class RoutingRules:
    """Deterministic routing hints of the triage agent."""

    priority_order: list[str] = ...
    default_agent: str | None = None
    deterministic_agents: list[str] = ...

@dataclasses.dataclass
class TriageConfig:
    """triage_config.yaml: routing keywords per agent, prompt overrides and routing rules."""

    keywords: dict[str, typing.Any] = ...
    custom_prompt: str | None = None
    custom_prompt_prefix: str | None = None
    custom_prompt_suffix: str | None = None
    routing_rules: RoutingRules | None = None

    def get_keywords_text(self) -> str:
        """The routing keywords per agent and the routing rules as lines for the triage prompt."""

@dataclasses.dataclass
class Location:
    """One place where appointments are scheduled."""

    id: str | None = None
    name: str | None = None
    city: str | None = None
    window_start: str | None = None
    window_end: str | None = None
    address_full: str | None = None
    maps_url: str | None = None

@dataclasses.dataclass
class SchedulingConfig:
    """scheduling_config.yaml: the scheduling texts, the allowed write actions and the locations."""

    about: str = ''
    template: str = ''
    format: str = ''
    allow_create: bool = True
    allow_reschedule: bool = True
    allow_cancel: bool = True
    locations: list[Location] = ...

@dataclasses.dataclass
class EscalationConfig:
    """escalation_config.yaml: business hours, priority keywords, triggers, contact channels and extra instructions."""

    business_hours: typing.Any = None
    priority: dict[str, typing.Any] = ...
    triggers: dict[str, typing.Any] = ...
    channels: typing.Any = None
    instructions: str = ''

@dataclasses.dataclass
class AgentMetadataConfig:
    """One agent declared in a multi-agent template."""

    output_schema: str | None = None
    exposed_to_user: bool = True
    builtin_tools: list[str] = ...
    description: str = ''

@dataclasses.dataclass
class MultiAgentConfig:
    """multiagent_config.yaml: the network type, declared agents and the parallel ensemble settings."""

    network_type: str = 'sequential'
    agents: dict[str, AgentMetadataConfig] = ...
    fanout: list[str] = ...
    coordinator: str = ''
    parallel_timeout_s: float = 30.0
    parallel_max_concurrency: int = 10
    parallel_partial_ok: bool = False
    parallel_per_agent_roundcap: int | None = None

    def to_metadata_registry(self) -> dict[str, corvexa.multiagent.metadata.AgentMetadata]:
        """A new dict from declared agent name to AgentMetadata (corvexa.multiagent.metadata)."""

@dataclasses.dataclass
class FlowConfig:
    """flow_config.yaml: the topic list and the routing keywords of the flow agent."""

    template: str = ''
    keywords: str = ''

    def get_flow_template(self) -> str:
        """The topic list shown by the flow agent."""

    def get_flow_keywords(self) -> str:
        """The flow agent's routing keywords."""

@dataclasses.dataclass
class InterviewConfig:
    """interview_config.yaml: the questions of the interview agent."""

    interview_questions: str = ''

@dataclasses.dataclass
class ConfirmationConfig:
    """confirmation_config.yaml: what is confirmed, its template and format."""

    about: str = ''
    template: str = ''
    format: str = ''

@dataclasses.dataclass
class ContextDefaults:
    """Values the answer agent assumes when the user gives none, and the sentence announcing them."""

    values: dict[str, typing.Any] = ...
    announce_template: str | None = None

@dataclasses.dataclass
class AnswerConfig:
    """answer_config.yaml: the answer template and context defaults."""

    template: str = ''
    context_defaults: ContextDefaults | None = None

    def get_answer_template(self) -> str:
        """The answer template."""

@dataclasses.dataclass
class ContactChannel:
    """One way to reach the company."""

    name: str = ''
    value: str = ''

@dataclasses.dataclass
class FaqEntry:
    """One frequently asked question and its answer."""

    question: str = ''
    answer: str = ''

@dataclasses.dataclass
class UsageConfig:
    """usage_config.yaml: how to use the service: description, channels, FAQ, ordering."""

    description: str = ''
    contact_channels: list[ContactChannel] = ...
    faq: list[FaqEntry] = ...
    how_to_order: str = ''
    system_context: str = ''
    instructions: str = ''

    def get_contact_channels_text(self) -> str:
        """The contact channels as "- name: value" lines."""

    def get_faq_text(self) -> str:
        """The FAQ as question and answer pairs."""

@dataclasses.dataclass
class RagConfig:
    """Document-search settings: result count and minimum cosine similarity."""

    max_results: int | None = None
    similarity_threshold: float | None = None

@dataclasses.dataclass
class DocumentConfig:
    """One document of the knowledge agent, its path relative to the client folder."""

    name: str = ''
    path: str = ''
    description: str = ''

@dataclasses.dataclass
class DataSource:
    """A structured data source the knowledge agent may mention."""

    name: str = ''
    description: str = ''

@dataclasses.dataclass
class KnowledgeConfig:
    """knowledge_config.yaml: the knowledge agent's texts, document-search settings, archive and documents."""

    about: str = ''
    template: str = ''
    format: str = ''
    instructions: str = ''
    rag_config: RagConfig | None = None
    embeddings_path: str | None = None
    documents: list[DocumentConfig] = ...
    data_sources: list[DataSource] = ...

    def get_data_source_description(self) -> str:
        """The structured data sources as lines."""

    def has_documents(self) -> bool:
        """Whether a retrieval corpus is configured (an embeddings archive or documents)."""

@dataclasses.dataclass
class TicketType:
    """One ticket type of the feedback agent."""

    name: str = ''
    description: str = ''
    priority: str = ''

@dataclasses.dataclass
class FeedbackConfig:
    """feedback_config.yaml: ticket protocol prefix, e-mail branding, ticket types and extra instructions."""

    protocol_prefix: str = 'TKT'
    email: dict[str, str] = ...
    ticket_types: list[TicketType] = ...
    instructions: str = ''

    def get_ticket_type_names(self) -> list[str] | None:
        """The names of the configured ticket types, or None when the template lists none."""

@dataclasses.dataclass
class OnboardingFieldConfig:
    """One field the onboarding agent must collect."""

    name: str = ''
    prompt: str = ''
    priority: int = 0

@dataclasses.dataclass
class OnboardingConfig:
    """onboarding_config.yaml: the fields to collect, most important first."""

    required_fields: list[OnboardingFieldConfig] = ...
    instructions: str = ''

class LocationDict(TypedDict, total=False):
    id: str
    name: str
    city: str
    window_start: str
    window_end: str
    address_full: str
    maps_url: str

def configure_template_manager(root: str | bytes | os.PathLike[str] | os.PathLike[bytes], default_client: str = 'standard') -> None:
    """Sets the templates root and the default client key of every loader."""

def clear_template_cache() -> None:
    """Forgets every parsed template file."""

def load_access_config(client: str | None = None) -> AccessConfig:
    """<root>/<client>/access_config.yaml."""

def load_answer_config(client: str | None = None) -> AnswerConfig:
    """<root>/<client>/answer_config.yaml."""

def load_confirmation_config(client: str | None = None) -> ConfirmationConfig:
    """<root>/<client>/confirmation_config.yaml."""

def load_escalation_config(client: str | None = None) -> EscalationConfig:
    """<root>/<client>/escalation_config.yaml."""

def load_feedback_config(client: str | None = None) -> FeedbackConfig:
    """<root>/<client>/feedback_config.yaml."""

def load_flow_config(client: str | None = None) -> FlowConfig:
    """<root>/<client>/flow_config.yaml."""

def load_interview_config(client: str | None = None) -> InterviewConfig:
    """<root>/<client>/interview_config.yaml."""

def load_knowledge_config(client: str | None = None) -> KnowledgeConfig:
    """<root>/<client>/knowledge_config.yaml; document paths must stay inside the client folder."""

def load_mcp_config(client: str | None = None) -> MCPConfig:
    """<root>/<client>/mcp_config.yaml; a missing file means no MCP servers."""

def load_multiagent_config(client: str | None = None) -> MultiAgentConfig:
    """<root>/<client>/multiagent_config.yaml; a missing file means a sequential network."""

def load_onboarding_config(client: str | None = None) -> OnboardingConfig:
    """<root>/<client>/onboarding_config.yaml."""

def load_provider_config(client: str | None = None) -> ProviderTemplateConfig:
    """<root>/<client>/provider_config.yaml; an invalid failover section raises the failover component's FailoverConfigError."""

def load_scheduling_config(client: str | None = None) -> SchedulingConfig:
    """<root>/<client>/scheduling_config.yaml; a missing file means the defaults (no locations)."""

def load_style_config(client: str | None = None) -> StyleConfig:
    """<root>/<client>/style_config.yaml."""

def load_triage_config(client: str | None = None) -> TriageConfig:
    """<root>/<client>/triage_config.yaml."""

def load_usage_config(client: str | None = None) -> UsageConfig:
    """<root>/<client>/usage_config.yaml."""
