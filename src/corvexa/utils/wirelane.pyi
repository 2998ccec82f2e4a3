"""
Model clients: the process-wide client of the configured back-end, per-agent provider clients and models, the tracing policy for non-OpenAI back-ends.
"""

import logging
from typing import Literal, TypeAlias

import agents
import openai
import openai.lib.azure

from corvexa.config.settings import get_config as get_config


logger: logging.Logger = ...

Provider: TypeAlias = Literal['azure', 'openai', 'custom']

AsyncClient: TypeAlias = openai.lib.azure.AsyncAzureOpenAI | openai.AsyncOpenAI

def get_provider() -> Provider:
    """
    The configured back-end: the settings' provider when it is "azure", "openai" or "custom", else "openai".
    """

def get_async_client() -> AsyncClient:
    """The process-wide model client of the running event loop (each loop has its own; calls outside any loop share one), built on the first call there and memoised; `get_async_client.cache_clear()` forgets every loop's."""

def clear_client_cache() -> None:
    """
    Forget the process-wide client of every event loop; the next call rebuilds it and re-evaluates the tracing policy. A running loop closes its old client when it shuts down, so requests in flight on it finish.
    """

def rotate_credentials(**kwargs: str | None) -> None:
    """
    Assign settings by name (e.g. openai_api_key=...) and force the next client build. Every name and value is checked first: a refused call changes nothing.
    """

def build_model_for_agent(provider_config: object) -> agents.Model:
    """
    An agent SDK model for a per-agent provider configuration, on a cached client.
    """

def clear_provider_clients() -> None:
    """Forget every cached per-agent provider client."""
