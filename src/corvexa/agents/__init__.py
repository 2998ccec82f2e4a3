"""Agent factories of the conversation network and the scheduling tools."""

from ._factory import AgentT
from .farewell import FarewellAgent, create_farewell_agent
from .triage import TriageAgent, create_triage_agent
from .usage import UsageAgent, create_usage_agent
