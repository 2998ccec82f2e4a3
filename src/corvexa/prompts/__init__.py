"""Prompt getters of the agent network's specialist agents."""
