# hand-written: dataclass made at import
"""Per-agent metadata of a network: declared output schemas and built-in tools."""

from dataclasses import dataclass, field
from typing import List, Optional

from pydantic import BaseModel

@dataclass
class AgentMetadata:
    output_schema: Optional[str] = None
    exposed_to_user: bool = True
    builtin_tools: List[str] = field(default_factory=list)

def resolve_output_schema(path: str | None) -> type[BaseModel] | None: ...
