"""Utilities shared by the agent network: turn ceiling, model clients, tracing."""

from corvexa.utils.wirelane import (
    build_model_for_agent,
    clear_client_cache,
    clear_provider_clients,
    get_async_client,
    get_provider,
    rotate_credentials,
)

__all__ = [
    "build_model_for_agent",
    "clear_client_cache",
    "clear_provider_clients",
    "get_async_client",
    "get_provider",
    "rotate_credentials",
]
