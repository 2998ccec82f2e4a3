"""Process settings, per-agent provider choice and the handoff prompt prefix."""

import typing

from corvexa.config.production import is_production_mode
from corvexa.config.settings import (
    ProviderConfig,
    Settings,
    _register_network_built,
    get_config,
    reload_config,
)

if typing.TYPE_CHECKING:
    from corvexa.config.settings import RECOMMENDED_PROMPT_PREFIX
else:
    # Serves RECOMMENDED_PROMPT_PREFIX on first use, so importing the settings stays light.
    from corvexa.config.settings import __getattr__

__all__ = [
    "RECOMMENDED_PROMPT_PREFIX",
    "ProviderConfig",
    "Settings",
    "get_config",
    "is_production_mode",
    "reload_config",
]
