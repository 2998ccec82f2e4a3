"""
Trace hooks for the Kestova trace service, composite run hooks and Application Insights export.
"""

from collections.abc import Coroutine
import logging
from typing import Any

import agents

from corvexa.config.settings import get_config as get_config


logger: logging.Logger = ...

def configure_kestova_trace(tracer_token: object | None = None, namespace: object | None = None, inactivity_timeout: object | None = 120, batch_size: object | None = 1) -> bool:
    """
    Configures the process-wide Kestova Trace hooks. The token falls back to KESTOVA_TRACER_TOKEN, the namespace to "corvexa". Returns True when the hooks were built.
    """

def get_kestova_hooks() -> agents.RunHooks[Any] | None:
    """The process-wide Kestova Trace hooks, or None when not configured."""

def set_kestova_user(user_id: object | None) -> None:
    """Sets the end user's id on the process-wide hooks, when configured."""

def set_kestova_input(user_input: object | None) -> None:
    """Sets the user's message on the process-wide hooks, when configured."""

def run_with_kestova_tracking(agent: agents.Agent[Any], user_input: str, user_id: str | None = None) -> Coroutine[Any, Any, agents.RunResult]:
    """
    Runs an agent with full Kestova tracking when the process-wide hooks are configured, else with the plain runner; awaiting it gives the run result.
    """

def build_turn_hooks(user_id: str | None = None, user_input: str | None = None, metadata: dict[str, object] | None = None) -> agents.RunHooks[Any] | None:
    """
    Fresh Kestova Trace hooks for one turn (user id, this turn's message and the request's experiment label), or None when tracing is off or the hooks could not be built.
    """

def trace_label(metadata: dict[str, object] | None) -> dict[str, str] | None:
    """
    The experiment tag of a chat request's metadata: its text "label" and/or "variant", or None.
    """

def flush_turn_hooks_in_background(hooks: object | None) -> None:
    """
    Uploads a turn's buffered trace records in a worker thread without waiting for it. Call from code running on the event loop.
    """

def compose_run_hooks(*hooks: agents.RunHooks[Any] | None) -> agents.RunHooks[Any] | None:
    """
    Merges run hooks into one, because the SDK takes a single hooks argument; None entries are dropped and the result is None when there are none.
    """

def configure_application_insights(connection_string: object | None = None) -> bool:
    """
    Configures Application Insights tracing when a connection string is available; without an argument the value comes from the configuration. Returns True when the export is installed.
    """

def configure_tracing(connection_string: object | None = None) -> bool:
    """
    Legacy alias of configure_application_insights; deprecated in favour of configure_kestova_trace and configure_application_insights.
    """
