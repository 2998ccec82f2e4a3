# hand-written: dataclass made at import
"""Side-car state of one multi-agent run."""

from dataclasses import dataclass, field
from typing import Any, Dict, Optional

@dataclass
class MultiAgentState:
    agent_calls: Dict[str, Any] = field(default_factory=dict)
    parent_call_id: Optional[str] = None
