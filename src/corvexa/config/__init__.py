"""Process settings, per-agent provider choice and the handoff prompt prefix."""
from corvexa.config.settings import (  # noqa: F401
    ProviderConfig,
    Settings,
    __getattr__,
    _register_network_built,
    get_config,
    reload_config,
)
from corvexa.config.production import is_production_mode  # noqa: F401
