# hand-written: the agent type is the SDK's Agent
"""The feedback agent and its ticket tools."""

import os
from typing import Any

import agents

from corvexa.prompts.feedback import (
    get_feedback_prompt as get_feedback_prompt
)

AgentT = agents.Agent
FeedbackAgent = agents.Agent

def _build_agent(*, name: str, instructions: str, handoff_description: str | None = None, handoffs: list | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent: ...


def make_feedback_tools(protocol_prefix: str | None = None, email_config: dict[str, Any] | None = None, allowed_ticket_types: list[str] | None = None, storage_path: str | os.PathLike[str] | None = None, *, default_tenant: str | None = None) -> list[agents.FunctionTool]:
    """
    The tools criar_ticket and enviar_email_confirmacao, bound to this protocol prefix, e-mail branding, ticket types and ticket file; each left as None follows the process-wide settings of configure_feedback_storage (for the ticket types: its list, else every known type). `default_tenant` (a network passes its client key) is the tenant of turns whose context names none; without it they use the default bucket.
    """

def create_feedback_agent(*, protocol_prefix: str = 'TKT', email_brand_color: str = '#4A90D9', email_brand_name: str = 'Atendimento', email_sla_message: str = 'Retornaremos em até 24h úteis.', ticket_types: list[str] | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, yaml_instructions: str = '', style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None, storage_path: str | os.PathLike[str] | None = None, default_tenant: str | None = None) -> agents.Agent:
    """
    The feedback agent: the feedback prompt for the client's ticket types, prefix, brand and response time, and the ticket tools bound to that prefix, branding, ticket types (None: every known type) and ticket file. Without a storage_path the tools take the file of the next configure_feedback_storage call (the network builder makes it right after building the agent), until then the process-wide file.
    """
