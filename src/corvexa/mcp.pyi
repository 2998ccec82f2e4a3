# hand-written: a dataclass made at import
"""MCP servers of a client: made from specs, grouped by agent, connected and closed."""

import dataclasses
from typing import Any, Iterable, Mapping, Optional

from agents.mcp import MCPServer

AGENT_KEYS: tuple[str, ...]

class MCPConnectionError(ConnectionError):
    """An MCP server could not connect; `server` names it and `command` says what starts it."""
    server: str
    command: str

@dataclasses.dataclass
class MCPServerSpec:
    name: str
    agents: list[str]
    transport: str = "stdio"
    params: dict[str, Any] = dataclasses.field(default_factory=dict)
    cache_tools_list: bool = False
    client_session_timeout_seconds: Optional[float] = None

def instantiate_mcp_servers(specs: Iterable[MCPServerSpec | Mapping[str, Any]]) -> list[MCPServer]: ...
def servers_by_agent(servers: Iterable[MCPServer]) -> dict[str, list[MCPServer]]: ...
async def connect_mcp_servers(servers: list[MCPServer]) -> None: ...
async def cleanup_mcp_servers(servers: list[MCPServer]) -> None: ...
