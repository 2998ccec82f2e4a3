"""corvexa: networks of cooperating LLM agents for multi-tenant customer service."""

import typing

# The native runtime (coroutine types, error translation) is loaded before any other module.
from corvexa import _core as _core

if typing.TYPE_CHECKING:
    from corvexa.taskferry import TASKFERRY_TOOLS as TASKFERRY_TOOLS

__all__ = ["TASKFERRY_TOOLS"]

# Re-exports that pull in the agents SDK load on first use, so importing any one module of the
# package stays light.
_LAZY = {"TASKFERRY_TOOLS": "corvexa.taskferry"}


def __getattr__(name: str) -> object:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'corvexa' has no attribute {name!r}")
