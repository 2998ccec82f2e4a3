# hand-written: a dataclass made at import
"""The run context of one conversation turn: the tenant it belongs to and free metadata."""

import dataclasses
from typing import Any, Optional

DEFAULT_TENANT: str

@dataclasses.dataclass
class ContextNote:
    tenant_id: Optional[str] = None
    user_id: Optional[str] = None
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)
