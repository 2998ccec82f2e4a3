"""Utilities shared by the agent network: turn ceiling, model clients, tracing."""
