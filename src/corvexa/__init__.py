"""corvexa: networks of cooperating LLM agents for multi-tenant customer service."""

from corvexa.taskferry import TASKFERRY_TOOLS

__all__ = ["TASKFERRY_TOOLS"]
