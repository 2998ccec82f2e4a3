"""corvexa: networks of cooperating LLM agents for multi-tenant customer service."""

import typing

# The native runtime (coroutine types, error translation) is loaded before any other module.
from corvexa import _core as _core
from corvexa._core import __version__ as __version__

if typing.TYPE_CHECKING:
    from corvexa.taskferry import TASKFERRY_TOOLS as TASKFERRY_TOOLS
    from corvexa.utils.spendwell import SpendwellExceededError as SpendwellExceededError
    from corvexa.utils.spendwell import SpendwellLimiter as SpendwellLimiter

__all__ = ["SpendwellExceededError", "SpendwellLimiter", "TASKFERRY_TOOLS"]

# Re-exports that pull in the agents SDK load on first use, so importing any one module of the
# package stays light.
_LAZY = {
    "TASKFERRY_TOOLS": "corvexa.taskferry",
    "SpendwellLimiter": "corvexa.utils.spendwell",
    "SpendwellExceededError": "corvexa.utils.spendwell",
}


def __getattr__(name: str) -> object:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'corvexa' has no attribute {name!r}")
