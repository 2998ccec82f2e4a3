"""Groundedness verification signals."""

__all__: list[str] = []
