# hand-written: module state made at import
"""Input guardrails per agent of a client, from its guardrails_config.yaml."""

import os
from typing import Any

import agents

GUARDRAILS_CONFIG_FILE: str
_selected_client: tuple[str, str | os.PathLike[str] | None] | None

def load_guardrail_config(templates_root: str | os.PathLike[str] | None, client: str) -> dict[str, Any]: ...
def set_guardrails_client(client: str, *, templates_root: str | os.PathLike[str] | None = None) -> None: ...
def get_guardrails_for_agent(
    agent_display_name: str,
    templates_root: str | os.PathLike[str] | None = None,
    *,
    template_name: str | None = None,
    provider_name: str | None = None,
) -> list[agents.InputGuardrail[Any]]: ...
