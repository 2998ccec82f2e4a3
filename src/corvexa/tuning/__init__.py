"""Configuration tuning: feedback becomes suggested edits of a client's YAML templates."""

from corvexa.tuning.analyzer import run_analysis
from corvexa.tuning.applier import (
    REPORT_FILENAME,
    apply_suggestions,
    replace_originals_with_suggested,
    write_suggestions_to_folder,
)
from corvexa.tuning.mapping import AGENT_TO_YAML, CUSTOMIZABLE_YAML_FILES, get_yaml_for_agent
from corvexa.tuning.suggestions import Suggestion

__all__ = [
    "AGENT_TO_YAML",
    "CUSTOMIZABLE_YAML_FILES",
    "REPORT_FILENAME",
    "Suggestion",
    "apply_suggestions",
    "get_yaml_for_agent",
    "replace_originals_with_suggested",
    "run_analysis",
    "write_suggestions_to_folder",
]
