"""Process settings, per-agent provider choice and the handoff prompt prefix."""
from typing import TYPE_CHECKING

from corvexa.config.settings import (  # noqa: F401
    ProviderConfig,
    Settings,
    __getattr__,
    _register_network_built,
    get_config,
    reload_config,
)
from corvexa.config.production import is_production_mode

if TYPE_CHECKING:  # read from the SDK on first use (the module's __getattr__)
    from corvexa.config.settings import RECOMMENDED_PROMPT_PREFIX

__all__ = [
    "ProviderConfig",
    "RECOMMENDED_PROMPT_PREFIX",
    "Settings",
    "get_config",
    "is_production_mode",
    "reload_config",
]
