"""
Native clients for providers that the generic OpenAI-compatible client cannot serve.
"""



def resolve_client_for_provider(provider_config: object) -> object:
    """
    A native client for the configuration's provider (Azure OpenAI), or None when the generic OpenAI-compatible client serves it.
    """
