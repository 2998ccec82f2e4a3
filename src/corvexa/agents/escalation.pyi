# hand-written: a dataclass and tools made at import
"""
Escalation to a human: tenant-scoped records with protocol numbers, their JSON store, business hours, priority, the signed webhook to the support team, the tools and the escalation agent.
"""

import dataclasses
import datetime
import logging
import threading
from typing import Any, Callable, Optional

import agents
from agents import Agent as Agent
from agents import FunctionTool
from agents import RunContextWrapper as RunContextWrapper
from agents import function_tool as function_tool

from corvexa.models.context import ContextNote as ContextNote
from corvexa.prompts.escalation import DEFAULT_ESCALATION_TRIGGERS as DEFAULT_ESCALATION_TRIGGERS
from corvexa.prompts.escalation import ESCALATION_INTRO as ESCALATION_INTRO
from corvexa.prompts.escalation import EscalationPromptBuilder as EscalationPromptBuilder
from corvexa.prompts.escalation import get_escalation_prompt as get_escalation_prompt

EscalationAgent = Agent
RECOMMENDED_PROMPT_PREFIX: str
_is_production_mode: Callable[[], bool]
logger: logging.Logger

DEFAULT_BUSINESS_HOURS: dict[str, Any]
_configured_business_hours: Optional[dict[str, Any]]
_priority_keywords_urgent: Optional[list[str]]
_priority_keywords_high: Optional[list[str]]

@dataclasses.dataclass
class Escalation:
    protocolo: str
    motivo: str
    categoria: str
    nome_usuario: str
    contato: str
    tipo_contato: str
    resumo_conversa: str
    prioridade: str
    status: str
    data_criacao: datetime.datetime = ...
    data_atualizacao: datetime.datetime = ...
    atendente: Optional[str] = None
    observacoes: Optional[str] = None

_escalations_storage: dict[str, Escalation]
_tenants_escalations: dict[str, dict[str, Escalation]]
_DEFAULT_TENANT_KEY: str
_ESCALATION_STORAGE_PATH: Optional[str]
_ESCALATION_LOCK: threading.RLock

def _now() -> datetime.datetime: ...
def _tenant_id_from(wrapper: RunContextWrapper[Any] | None) -> str | None: ...
def _bucket_for_escalations(tenant_id: str | None) -> dict[str, Escalation]: ...
def _all_escalation_buckets() -> dict[str, dict[str, Escalation]]: ...
def _gerar_protocolo_escalacao() -> str: ...
def _salvar_escalacao(escalation: Escalation, *, tenant_id: str | None = None) -> None: ...
def _buscar_escalacao(protocolo: str, *, tenant_id: str | None = None) -> Escalation | None: ...
def _listar_escalacoes_pendentes(*, tenant_id: str | None = None) -> list[Escalation]: ...
def _escalation_to_dict(e: Escalation) -> dict[str, Any]: ...
def _escalation_from_dict(v: dict[str, Any]) -> Escalation: ...
def _persist_escalations() -> None: ...
def _load_escalations() -> None: ...
def _normalize_business_hours(business_hours: dict[str, Any] | None) -> dict[str, Any] | None: ...
def _verificar_disponibilidade(business_hours: dict[str, Any] | None = None) -> dict[str, Any]: ...
def _verificar_horario_atendimento_impl(business_hours: dict[str, Any] | None = None) -> str: ...
def _classificar_prioridade(
    motivo: str, categoria: str, urgent_keywords: list[str] | None = None, high_keywords: list[str] | None = None
) -> str: ...
def _notificar_equipe(escalation: Escalation) -> bool: ...
def _registrar_escalacao_impl(
    wrapper: RunContextWrapper[Any] | None,
    motivo: str,
    nome_usuario: str,
    contato: str,
    tipo_contato: str = 'telefone',
    resumo_conversa: str = '',
    categoria: str = 'solicitacao',
    *,
    business_hours: dict[str, Any] | None = None,
    urgent_keywords: list[str] | None = None,
    high_keywords: list[str] | None = None,
) -> str: ...

verificar_horario_atendimento: FunctionTool
registrar_escalacao: FunctionTool
consultar_escalacao: FunctionTool
ESCALATION_TOOLS: list[FunctionTool]

def make_escalation_tools(
    business_hours: dict[str, Any] | None = None,
    priority_keywords_urgent: list[str] | None = None,
    priority_keywords_high: list[str] | None = None,
    *,
    default_tenant: str | None = None,
) -> list[Any]: ...
def create_escalation_agent(
    escalation_triggers: str = '',
    escalation_channels: str = '',
    business_hours: dict[str, Any] | None = None,
    priority_keywords_urgent: list[str] | None = None,
    priority_keywords_high: list[str] | None = None,
    handoffs: list[Any] | None = None,
    tools: list[Any] | None = None,
    guardrails: list[Any] | None = None,
    name: str = 'Escalation Agent',
    custom_instructions: str | None = None,
    yaml_instructions: str = '',
    style_instructions: str = '',
    single_reply: bool = False,
    model: Any = None,
    default_tenant: str | None = None,
) -> Agent[Any]: ...
