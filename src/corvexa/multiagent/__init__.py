"""Multi-agent ensemble: typed signals, one-shot sub-agent invocation, the parallel network."""
from corvexa.multiagent.signal import AgentSignal, FieldSpec, VerdictLiteral, signal_subclass
from corvexa.multiagent.metadata import AgentMetadata, resolve_output_schema
from corvexa.multiagent.state import MultiAgentState
from corvexa.multiagent.invoke import AgentOutputSchemaError, invoke_agent
from corvexa.multiagent.parallel import (
    CoordinatorError,
    ParallelFanoutError,
    ParallelNetwork,
    ParallelNetworkConfigError,
)

__all__ = [
    "AgentMetadata",
    "AgentOutputSchemaError",
    "AgentSignal",
    "CoordinatorError",
    "FieldSpec",
    "MultiAgentState",
    "ParallelFanoutError",
    "ParallelNetwork",
    "ParallelNetworkConfigError",
    "VerdictLiteral",
    "invoke_agent",
    "resolve_output_schema",
    "signal_subclass",
]
