# hand-written: typed tables
"""
Mapping from the agent name found in feedback to the YAML configuration file of a client's setup, used by tuning to decide which file to suggest changes for.
"""

AGENT_TO_YAML: dict[str, str | None]
CUSTOMIZABLE_YAML_FILES: list[str]

def get_yaml_for_agent(agent_name: str) -> str | None:
    """Return the YAML filename for the given agent, or None if not configurable."""
