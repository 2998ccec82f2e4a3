"""Optimiser support: model-spec strings."""

__all__: list[str] = []
