"""Portuguese instructions of the agents."""

from ._getters import get_farewell_prompt, get_triage_prompt
