"""Optimiser support: model-spec strings."""
