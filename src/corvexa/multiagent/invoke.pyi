# hand-written: exception class made at import
"""One-shot invocation of a sub-agent with schema-validated output."""

import logging
import types
from typing import Any, Mapping, Protocol

from pydantic import BaseModel

from corvexa.multiagent.metadata import AgentMetadata
from corvexa.multiagent.state import MultiAgentState

class _HasAgentMetadata(Protocol):
    @property
    def agent_metadata(self) -> Mapping[str, AgentMetadata]: ...

logger: logging.Logger
_kestova_trace: types.ModuleType | None

class AgentOutputSchemaError(Exception):
    agent_name: str
    schema_path: str
    last_error: BaseException | None
    def __init__(
        self, message: str, *, agent_name: str = "", schema_path: str = "", last_error: BaseException | None = None
    ) -> None: ...

async def invoke_agent(
    agent: Any,
    payload: dict[str, Any],
    *,
    parent_state: MultiAgentState,
    network: _HasAgentMetadata,
    roundcap: int | None = None,
) -> Any: ...
async def _runner_run(agent: Any, messages: list[Any], roundcap: int | None = None) -> Any: ...
def _coerce_to_schema(raw: Any, schema_cls: type[BaseModel]) -> BaseModel: ...
