# hand-written: dataclasses and a class made at import, methods bound from C++
"""Agent networks: built from a client's YAML templates, run turn by turn."""

import dataclasses as dataclasses
import logging as logging
import os as os
import pathlib as pathlib
import typing as typing
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, AsyncIterator, Awaitable, Callable, Dict, FrozenSet, List, Optional, Union

from agents import Agent, InputGuardrail

from corvexa._history import HistoryWindow as HistoryWindow
from corvexa._history import apply_pre_run_hook as apply_pre_run_hook
from corvexa.agents import AnswerAgent as AnswerAgent
from corvexa.agents import ConfirmationAgent as ConfirmationAgent
from corvexa.agents import EscalationAgent as EscalationAgent
from corvexa.agents import FarewellAgent as FarewellAgent
from corvexa.agents import FeedbackAgent as FeedbackAgent
from corvexa.agents import FlowAgent as FlowAgent
from corvexa.agents import InterviewAgent as InterviewAgent
from corvexa.agents import KnowledgeAgent as KnowledgeAgent
from corvexa.agents import OnboardingAgent as OnboardingAgent
from corvexa.agents import SchedulingAgent as SchedulingAgent
from corvexa.agents import TriageAgent as TriageAgent
from corvexa.agents import UsageAgent as UsageAgent
from corvexa.agents import configure_feedback_storage as configure_feedback_storage
from corvexa.agents import create_answer_agent as create_answer_agent
from corvexa.agents import create_confirmation_agent as create_confirmation_agent
from corvexa.agents import create_escalation_agent as create_escalation_agent
from corvexa.agents import create_farewell_agent as create_farewell_agent
from corvexa.agents import create_feedback_agent as create_feedback_agent
from corvexa.agents import create_flow_agent as create_flow_agent
from corvexa.agents import create_interview_agent as create_interview_agent
from corvexa.agents import create_knowledge_agent as create_knowledge_agent
from corvexa.agents import create_onboarding_agent as create_onboarding_agent
from corvexa.agents import create_scheduling_agent as create_scheduling_agent
from corvexa.agents import create_triage_agent as create_triage_agent
from corvexa.agents import create_usage_agent as create_usage_agent
from corvexa.config import get_config as get_config
from corvexa.guardrails import get_guardrails_for_agent as get_guardrails_for_agent
from corvexa.guardrails import load_guardrail_config as load_guardrail_config
from corvexa.guardrails import set_guardrails_client as set_guardrails_client
from corvexa.memory.backend import MemoryBackend
from corvexa.models import AccessFilter as AccessFilter
from corvexa.models import AccessFilterResolver as AccessFilterResolver
from corvexa.models import FilteredPromptSection as FilteredPromptSection
from corvexa.models import FilteredTool as FilteredTool
from corvexa.models import UserContext as UserContext
from corvexa.multiagent.metadata import AgentMetadata as AgentMetadata
from corvexa.multiagent.parallel import ParallelNetwork
from corvexa.prompts.escalation import format_escalation_channels as format_escalation_channels
from corvexa.prompts.escalation import format_escalation_triggers as format_escalation_triggers
from corvexa.streaming import ChatStreamEvent
from corvexa.templates import AgentStyleConfig as AgentStyleConfig
from corvexa.templates import configure_template_manager as configure_template_manager
from corvexa.templates import load_access_config as load_access_config
from corvexa.templates import load_answer_config as load_answer_config
from corvexa.templates import load_confirmation_config as load_confirmation_config
from corvexa.templates import load_escalation_config as load_escalation_config
from corvexa.templates import load_feedback_config as load_feedback_config
from corvexa.templates import load_flow_config as load_flow_config
from corvexa.templates import load_interview_config as load_interview_config
from corvexa.templates import load_knowledge_config as load_knowledge_config
from corvexa.templates import load_mcp_config as load_mcp_config
from corvexa.templates import load_multiagent_config as load_multiagent_config
from corvexa.templates import load_onboarding_config as load_onboarding_config
from corvexa.templates import load_provider_config as load_provider_config
from corvexa.templates import load_scheduling_config as load_scheduling_config
from corvexa.templates import load_style_config as load_style_config
from corvexa.templates import load_triage_config as load_triage_config
from corvexa.templates import load_usage_config as load_usage_config

TYPE_CHECKING: bool
cast = typing.cast

_CUSTOM_TOOLS_AGENT_KEYS: FrozenSet[str]
_STANDARD_HANDOFF_GRAPH: Dict[str, List[str]]
_MEMORY_CONTEXT_BLOCK_TEMPLATE: str

@dataclass
class AgentStyle:
    tone: str = ""
    language_style: str = ""
    response_length: str = ""
    custom_rules: str = ""
    def build_style_prompt(self) -> str: ...

def _agent_style_config_to_agent_style(cfg: AgentStyleConfig) -> AgentStyle: ...

@dataclass
class NetworkConfig:
    templates_root: Path = field(default_factory=Path)
    client: str = "standard"
    include_flow: bool = True
    include_interview: bool = True
    include_answer: bool = True
    include_knowledge: bool = True
    include_confirmation: bool = True
    include_usage: bool = True
    include_onboarding: bool = False
    include_escalation: bool = True
    include_feedback: bool = True
    include_scheduling: bool = False
    include_farewell: bool = True
    escalation_channels: str = ""
    feedback_protocol_prefix: str = "TKT"
    feedback_brand_color: str = "#4A90D9"
    feedback_brand_name: str = "Atendimento"
    feedback_storage_path: Optional[Path] = None
    custom_tools: Optional[Dict[str, List[Any]]] = None
    global_style: Optional[AgentStyle] = None
    agent_styles: Optional[Dict[str, AgentStyle]] = None
    load_style_from_template: bool = True
    triage_custom_instructions: Optional[str] = None
    triage_custom_prompt_prefix: Optional[str] = None
    triage_custom_prompt_suffix: Optional[str] = None
    global_single_reply: bool = False
    single_reply_agents: Optional[Dict[str, bool]] = None
    user_context: Optional[UserContext] = None
    agent_filters: Optional[Dict[str, AccessFilter]] = None
    conditional_prompts: Optional[Dict[str, List[FilteredPromptSection]]] = None
    filtered_tools: Optional[Dict[str, List[FilteredTool]]] = None
    require_user_context_when_filtered: Optional[bool] = None
    require_guardrails_config: Optional[bool] = None
    kinfetch: Optional[Callable[[List[Any]], Optional[UserContext]]] = None
    auto_load_user: bool = False
    agent_models: Optional[Dict[str, str]] = None
    agent_providers: Optional[Dict[str, Any]] = None

@dataclass
class AgentNetwork:
    triage: Optional[Agent[Any]] = None
    flow: Optional[Agent[Any]] = None
    interview: Optional[Agent[Any]] = None
    answer: Optional[Agent[Any]] = None
    knowledge: Optional[Agent[Any]] = None
    confirmation: Optional[Agent[Any]] = None
    usage: Optional[Agent[Any]] = None
    onboarding: Optional[Agent[Any]] = None
    escalation: Optional[Agent[Any]] = None
    feedback: Optional[Agent[Any]] = None
    scheduling: Optional[Agent[Any]] = None
    farewell: Optional[Agent[Any]] = None
    templates_root: Optional[Path] = None
    current_client: str = "standard"
    kinfetch: Optional[Callable[[List[Dict[str, Any]]], Optional[UserContext]]] = None
    loaded_user_context: Optional[UserContext] = None
    history_window: Optional[HistoryWindow] = None
    last_agent_name: Optional[str] = None
    sticky_agent_hint: bool = False
    agent_metadata: Dict[str, AgentMetadata] = field(default_factory=dict)
    memory_backend: Optional[MemoryBackend] = None
    pre_run_hook: Optional[Callable[[List[Dict[str, Any]]], Awaitable[List[Dict[str, Any]]]]] = None
    memory_context_block_tag: Optional[str] = None
    provider_failover: Optional[Any] = None
    mcp_runtime: List[Any] = field(default_factory=list)
    _mcp_connected: bool = False
    _warned_memory_block_missing: bool = False
    def __post_init__(self) -> None: ...
    def get_all_agents(self) -> List[Agent[Any]]: ...
    def add_escalation_to_all(self) -> None: ...
    def add_feedback_to_all(self) -> None: ...
    async def run(
        self,
        messages: List[Any],
        *,
        run_config: Any = None,
        context_injection: Optional[List[Any]] = None,
        context: Any = None,
        hooks: Any = None,
        **kw: Any,
    ) -> str: ...
    def run_streamed(
        self,
        messages: List[Any],
        *,
        run_config: Any = None,
        context_injection: Optional[List[Any]] = None,
        context: Any = None,
        hooks: Any = None,
        **kw: Any,
    ) -> AsyncIterator[ChatStreamEvent]: ...
    async def connect_mcp(self) -> None: ...
    async def cleanup_mcp(self) -> None: ...
    async def warm_rag_corpora(self) -> int: ...

@dataclass(frozen=True)
class _AgentConfigs:
    flow_template: str = ""
    flow_keywords: str = ""
    interview_questions: str = ""
    confirmation_about: str = ""
    confirmation_template: str = ""
    confirmation_format: str = ""
    answer_template: str = ""
    answer_context_defaults: Optional[Any] = None
    usage_description: str = ""
    usage_contact_channels_text: str = ""
    usage_faq_text: str = ""
    usage_how_to_order: str = ""
    usage_system_context: str = ""
    usage_yaml_instructions: str = ""
    knowledge_about: str = ""
    knowledge_template: str = ""
    knowledge_format: str = ""
    knowledge_instructions: str = ""
    rag_max_results: Optional[int] = None
    rag_similarity_threshold: Optional[float] = None
    embeddings_path: Optional[Path] = None
    data_sources_description: str = ""
    has_embeddings: bool = False
    knowledge_documents: List[Any] = field(default_factory=list)
    feedback_protocol_prefix: str = "TKT"
    feedback_email_config: Dict[str, Any] = field(default_factory=dict)
    feedback_ticket_types: Optional[List[str]] = None
    feedback_yaml_instructions: str = ""

@dataclass(frozen=True)
class _AgentBuildInputs:
    templates_root: Path
    client: str
    include_flow: bool
    include_interview: bool
    include_answer: bool
    include_knowledge: bool
    include_confirmation: bool
    include_usage: bool
    include_onboarding: bool
    include_escalation: bool
    include_feedback: bool
    include_scheduling: bool
    include_farewell: bool
    agent_configs: _AgentConfigs
    triage_keywords: str
    triage_custom_instructions: Optional[str]
    triage_custom_prompt_prefix: Optional[str]
    triage_custom_prompt_suffix: Optional[str]
    escalation_config_loaded: bool
    escalation_triggers: Any
    escalation_channels_config: Any
    escalation_channels: Any
    escalation_business_hours: Any
    escalation_priority_keywords: Dict[str, Any]
    escalation_yaml_instructions: str
    scheduling_about: str
    scheduling_template: str
    scheduling_format: str
    scheduling_allow_create: bool
    scheduling_allow_reschedule: bool
    scheduling_allow_cancel: bool
    scheduling_locations: List[Any]
    feedback_brand_color: Any
    feedback_brand_name: Any
    feedback_storage_path: Optional[Path]
    custom_tools: Optional[Dict[str, List[Any]]]

def _load_agent_configs(client: str, *, feedback_protocol_prefix: str = "TKT") -> _AgentConfigs: ...
def _reconcile_config_into_kwargs(
    config: Any,
    *,
    templates_root: Any,
    client: Any,
    include_flow: Any,
    include_interview: Any,
    include_answer: Any,
    include_knowledge: Any,
    include_confirmation: Any,
    include_usage: Any,
    include_onboarding: Any,
    include_escalation: Any,
    include_feedback: Any,
    include_scheduling: Any,
    include_farewell: Any,
    escalation_channels: Any,
    feedback_protocol_prefix: Any,
    feedback_brand_color: Any,
    feedback_brand_name: Any,
    feedback_storage_path: Any,
    custom_tools: Any,
    global_style: Any,
    agent_styles: Any,
    load_style_from_template: Any,
    triage_custom_instructions: Any,
    triage_custom_prompt_prefix: Any,
    triage_custom_prompt_suffix: Any,
    global_single_reply: Any,
    single_reply_agents: Any,
    user_context: Any,
    agent_filters: Any,
    conditional_prompts: Any,
    filtered_tools: Any,
    require_user_context_when_filtered: Any,
    require_guardrails_config: Any,
    kinfetch: Any,
    auto_load_user: Any,
    agent_models: Any,
    agent_providers: Any,
) -> Dict[str, Any]: ...

class _AgentBuilderContext:
    _templates_root: Optional[Path]
    _client: str
    _access_resolver: AccessFilterResolver
    _effective_global: Optional[AgentStyle]
    _effective_agent_styles: Dict[str, AgentStyle]
    _failover: Any
    _mcp_runtime: List[Any]
    _config: Any
    _agent_models: Dict[str, Any]
    _agent_providers: Dict[str, Any]
    _provider_model_cache: Dict[str, Any]
    _global_single_reply: bool
    _single_reply_agents: Optional[Dict[str, bool]]
    def __init__(
        self,
        *,
        client: str,
        templates_root: Optional[Path],
        user_context: Optional[UserContext],
        agent_filters: Optional[Dict[str, AccessFilter]],
        conditional_prompts: Optional[Dict[str, List[FilteredPromptSection]]],
        filtered_tools: Optional[Dict[str, List[FilteredTool]]],
        yaml_access_config: Any,
        global_style: Optional[AgentStyle],
        agent_styles: Optional[Dict[str, AgentStyle]],
        load_style_from_template: Optional[bool],
        agent_models: Optional[Dict[str, str]],
        agent_providers: Optional[Dict[str, Any]],
        global_single_reply: Optional[bool],
        single_reply_agents: Optional[Dict[str, bool]],
    ) -> None: ...
    def is_agent_allowed(self, /, agent_name: str) -> bool: ...
    def conditional_prompts_for(self, /, agent_name: str) -> Optional[str]: ...
    def tools_for(self, /, agent_name: str, base_tools: List[Any]) -> Optional[List[Any]]: ...
    def style_for(self, /, agent_name: str) -> str: ...
    def model_for(self, /, agent_name: str) -> Any: ...
    def provider_for(self, /, agent_name: str) -> Optional[str]: ...
    def provider_config_for(self, /, agent_name: str) -> Any: ...
    def guardrails_for(self, /, agent_display_name: str, provider_key: str) -> Optional[List[InputGuardrail[Any]]]: ...
    def single_reply_for(self, /, agent_name: str) -> Any: ...
    def full_instructions(self, /, agent_name: str) -> str: ...
    def _build_agents(self, inputs: _AgentBuildInputs) -> Dict[str, Optional[Agent[Any]]]: ...

def _wire_handoffs(
    agents_map: Dict[str, Optional[Agent[Any]]],
    *,
    triage: Optional[Agent[Any]],
    escalation: Optional[Agent[Any]],
    feedback: Optional[Agent[Any]],
    internal_agents: List[Agent[Any]],
) -> None: ...
def _inject_memory_context_block(network: AgentNetwork, tag: str) -> None: ...
def create_standard_network(
    templates_root: Union[str, os.PathLike[str], None] = None,
    client: str = "standard",
    include_flow: Optional[bool] = None,
    include_interview: Optional[bool] = None,
    include_answer: Optional[bool] = None,
    include_knowledge: Optional[bool] = None,
    include_confirmation: Optional[bool] = None,
    include_usage: Optional[bool] = None,
    include_onboarding: Optional[bool] = None,
    include_escalation: Optional[bool] = None,
    include_feedback: Optional[bool] = None,
    include_scheduling: Optional[bool] = None,
    include_farewell: Optional[bool] = None,
    escalation_channels: Optional[str] = None,
    feedback_protocol_prefix: Optional[str] = None,
    feedback_brand_color: Optional[str] = None,
    feedback_brand_name: Optional[str] = None,
    feedback_storage_path: Union[str, os.PathLike[str], None] = None,
    custom_tools: Optional[Dict[str, List[Any]]] = None,
    global_style: Optional[AgentStyle] = None,
    agent_styles: Optional[Dict[str, AgentStyle]] = None,
    load_style_from_template: Optional[bool] = None,
    triage_custom_instructions: Optional[str] = None,
    triage_custom_prompt_prefix: Optional[str] = None,
    triage_custom_prompt_suffix: Optional[str] = None,
    global_single_reply: Optional[bool] = None,
    single_reply_agents: Optional[Dict[str, bool]] = None,
    user_context: Optional[UserContext] = None,
    agent_filters: Optional[Dict[str, AccessFilter]] = None,
    conditional_prompts: Optional[Dict[str, List[FilteredPromptSection]]] = None,
    filtered_tools: Optional[Dict[str, List[FilteredTool]]] = None,
    require_user_context_when_filtered: Optional[bool] = None,
    require_guardrails_config: Optional[bool] = None,
    kinfetch: Optional[Callable[[List[Any]], Optional[UserContext]]] = None,
    auto_load_user: Optional[bool] = None,
    agent_models: Optional[Dict[str, str]] = None,
    agent_providers: Optional[Dict[str, Any]] = None,
    memory_context_block_tag: Optional[str] = None,
    config: Optional[NetworkConfig] = None,
) -> AgentNetwork: ...
def create_custom_network(
    templates_root: Union[str, os.PathLike[str]],
    client: str,
    network_config: Dict[str, List[str]],
    custom_tools: Optional[Dict[str, List[Any]]] = None,
    **kwargs: Any,
) -> AgentNetwork: ...
def create_parallel_network(
    templates_root: Union[str, os.PathLike[str]], client: str = "standard", *, custom_agents: Optional[Dict[str, Any]] = None
) -> ParallelNetwork: ...
