# hand-written: Suggestion is a pydantic model made at import
"""A Suggestion describes a single change to apply to a client YAML file."""

from typing import Any

from pydantic import BaseModel

class Suggestion(BaseModel):
    """A suggested change to a client YAML config file."""

    yaml_file: str
    agent_name: str = ""
    change_type: str
    payload: dict[str, Any] = ...
    reason: str = ""
