"""
Native clients for providers that the generic OpenAI-compatible client cannot serve.
"""

from openai import AsyncAzureOpenAI


def resolve_client_for_provider(provider_config: object) -> AsyncAzureOpenAI | None:
    """
    A native client for the configuration's provider (Azure OpenAI), or None when the generic OpenAI-compatible client serves it.
    """
