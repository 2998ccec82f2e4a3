# hand-written: the prefix is served by the module's __getattr__
"""
Process settings (read from the environment on first use), per-agent provider choice, the handoff prompt prefix and the network-built notice.
"""

from dataclasses import dataclass


@dataclass
class Settings:
    """Process-wide settings; attributes may be reassigned at run time."""

    provider: str | None = None
    default_model: str | None = None
    embedding_model: str | None = None
    openai_api_key: str | None = None
    azure_api_key: str | None = None
    azure_api_endpoint: str | None = None
    azure_api_version: str | None = None
    azure_deployment_name: str | None = None
    custom_base_url: str | None = None
    custom_api_key: str | None = None
    application_insights_connection_string: str | None = None

@dataclass
class ProviderConfig:
    """
    Per-agent model back-end: provider name, model, and optional key, base URL and API version (the key falls back to <PROVIDER>_API_KEY, the base URL to <PROVIDER>_BASE_URL).
    """

    provider: str = 'openai'
    model: str | None = None
    api_key: str | None = None
    base_url: str | None = None
    api_version: str | None = None

    def __post_init__(self) -> None: ...
    def get_api_key(self) -> str | None:
        """The configured key, else the <PROVIDER>_API_KEY variable, else None."""

    def get_base_url(self) -> str | None:
        """
        The configured base URL, else the <PROVIDER>_BASE_URL variable (AZURE_API_ENDPOINT for azure), else None.
        """

def get_config() -> Settings:
    """
    The one settings object of the process (read from the environment on first use).
    """

def reload_config() -> Settings:
    """Re-read the environment into the settings object and return it."""

def _register_network_built() -> None:
    """Notice that a network was built."""

RECOMMENDED_PROMPT_PREFIX: str
