# hand-written: module state made at import
"""The built-in tools a network gives its agents on request: the call-agent tool."""

import contextvars
from typing import Any

import agents

CALL_AGENT_TOOL_NAME: str
_call_chain: contextvars.ContextVar[tuple[str, ...]]

def build_call_agent_tool(network: Any, agent_key: str) -> agents.FunctionTool: ...
