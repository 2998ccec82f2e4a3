"""Shared agent-building routine and agent type of the agent factories."""



SINGLE_REPLY_SUFFIX: str = ...
