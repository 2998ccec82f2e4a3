"""Groundedness verification signals."""
