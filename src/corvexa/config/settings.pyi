"""
Process settings (read from the environment on first use), per-agent provider choice, the handoff prompt prefix and the network-built notice.
"""

import dataclasses


class Settings:
    """Process-wide settings; attributes may be reassigned at run time."""

    provider: None = None

    default_model: None = None

    embedding_model: None = None

    openai_api_key: None = None

    azure_api_key: None = None

    azure_api_endpoint: None = None

    azure_api_version: None = None

    azure_deployment_name: None = None

    custom_base_url: None = None

    custom_api_key: None = None

    application_insights_connection_string: None = None

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ...

class ProviderConfig:
    """
    Per-agent model back-end: provider name, model, and optional key, base URL and API version (the key falls back to <PROVIDER>_API_KEY, the base URL to <PROVIDER>_BASE_URL).
    """

    provider: str = 'openai'

    model: None = None

    api_key: None = None

    base_url: None = None

    api_version: None = None

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ...

    get_api_key: instancemethod = ...

    get_base_url: instancemethod = ...

def get_config() -> object:
    """
    The one settings object of the process (read from the environment on first use).
    """

def reload_config() -> object:
    """Re-read the environment into the settings object and return it."""

def __getattr__(name: str) -> object: ...
