"""Guardrails: each agent's input guardrails from its client's configuration, the specialist
guardrail agent, the typed decision service checks and the specialist's tools.

The typed-service modules (`polldeck`, `pollwick`, `scopeprobe`) parse the specialist policy when
they load and are imported by name where they are used.
"""

from .per_agent import get_guardrails_for_agent, load_guardrail_config, set_guardrails_client
from .specialist import (
    DEFAULT_SCOPE,
    SPECIALIST_PROMPT_TEMPLATE,
    SpecialistConfig,
    SpecialistVerdict,
    build_specialist_agent,
    make_specialist_guardrail,
)

__all__ = [
    "DEFAULT_SCOPE",
    "SPECIALIST_PROMPT_TEMPLATE",
    "SpecialistConfig",
    "SpecialistVerdict",
    "build_specialist_agent",
    "get_guardrails_for_agent",
    "load_guardrail_config",
    "make_specialist_guardrail",
    "set_guardrails_client",
]
