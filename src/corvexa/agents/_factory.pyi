"""Shared agent-building routine and agent type of the agent factories."""

from typing import TypeAlias

from agents import Agent


AgentT: TypeAlias = Agent

SINGLE_REPLY_SUFFIX: str = ...
