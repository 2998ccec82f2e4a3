# hand-written: dataclass and exception classes made at import
"""Parallel multi-agent network: concurrent fan-out, typed signals, one coordinator."""

import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Coroutine, Dict, List, Optional

from corvexa.multiagent.invoke import invoke_agent as invoke_agent
from corvexa.multiagent.metadata import AgentMetadata

logger: logging.Logger

class ParallelNetworkConfigError(Exception):
    missing_schema: List[str]
    missing_agents: List[str]
    def __init__(
        self, message: str, *, missing_schema: Optional[List[str]] = None, missing_agents: Optional[List[str]] = None
    ) -> None: ...

class ParallelFanoutError(Exception):
    failures: Dict[str, BaseException]
    successes: Dict[str, Any]
    def __init__(
        self,
        message: str,
        *,
        failures: Optional[Dict[str, BaseException]] = None,
        successes: Optional[Dict[str, Any]] = None,
    ) -> None: ...

class CoordinatorError(Exception):
    signals: Dict[str, Any]
    cause: Optional[BaseException]
    def __init__(
        self, message: str, *, signals: Optional[Dict[str, Any]] = None, cause: Optional[BaseException] = None
    ) -> None: ...

@dataclass
class ParallelNetwork:
    agents: Dict[str, Any]
    fanout: List[str]
    coordinator: str
    agent_metadata: Dict[str, AgentMetadata]
    timeout_s: float = 30.0
    max_concurrency: int = 10
    partial_ok: bool = False
    per_agent_roundcap: Optional[int] = None
    kinfetch: Optional[Callable[..., Any]] = None
    history_window: Optional[Any] = None
    last_agent_name: Optional[str] = None
    _validated: bool = field(default=False, init=False, repr=False)
    def __post_init__(self) -> None: ...
    def run(self, messages: list[Any], *, run_config: Any = None, **kwargs: Any) -> Coroutine[Any, Any, str]: ...
    def _log_cost(self, started: float, success_count: int, failure_count: int) -> None: ...

def _serialise_signals(successes: dict[str, Any]) -> dict[str, Any]: ...
