"""corvexa: networks of cooperating LLM agents for multi-tenant customer service."""

__all__: list[str] = []
