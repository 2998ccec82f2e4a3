# hand-written: dataclasses made at import
"""The user profile of a run and the access rules that filter agents, prompt sections and tools."""

import dataclasses
from typing import Any, Optional

@dataclasses.dataclass
class UserContext:
    user_id: str
    role: Optional[str] = None
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)
    def __post_init__(self) -> None: ...

@dataclasses.dataclass
class AccessFilter:
    roles: list[str] = dataclasses.field(default_factory=list)
    user_ids: list[str] = dataclasses.field(default_factory=list)
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)
    def __post_init__(self) -> None: ...
    def allows(self, user_context: UserContext | None) -> bool: ...

@dataclasses.dataclass
class FilteredPromptSection:
    content: str
    filter: AccessFilter

@dataclasses.dataclass
class FilteredTool:
    tool: Any
    filter: AccessFilter

@dataclasses.dataclass
class AccessFilterResolver:
    user_context: Optional[UserContext] = None
    agent_filters: Optional[dict[str, AccessFilter]] = None
    conditional_prompts: Optional[dict[str, list[FilteredPromptSection]]] = None
    filtered_tools: Optional[dict[str, list[FilteredTool]]] = None
    yaml_access_config: Any = None
    def __post_init__(self) -> None: ...
    def is_agent_allowed(self, agent_name: str) -> bool: ...
    def get_conditional_content(self, agent_name: str) -> str | None: ...
    def get_filtered_tools(self, agent_name: str, base_tools: list[Any]) -> list[Any]: ...
