"""corvexa: networks of cooperating LLM agents for multi-tenant customer service."""

# The native runtime (coroutine types, error translation) is loaded before any other module.
from corvexa import _core as _core  # noqa: E402

__all__: list[str] = []
