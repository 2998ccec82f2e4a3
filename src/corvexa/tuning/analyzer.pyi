# hand-written: the module's internal helpers are typed too
"""
Heuristic analysis of user feedback, the first phase of tuning: extracts terms from the feedback description and from the user's last message and proposes routing keywords for the triage configuration, trigger phrases for the escalation configuration and a complaint marker for the feedback configuration.
"""

from collections.abc import Mapping
from typing import Any

from corvexa.tuning.mapping import get_yaml_for_agent as get_yaml_for_agent
from corvexa.tuning.suggestions import Suggestion as Suggestion

def _extract_words(text: str, min_len: int = 2) -> list[str]:
    """Extract normalized words from text for keyword suggestions."""

def _last_user_message(record: Mapping[str, Any]) -> str:
    """Get last user message content from record messages."""

def run_analysis(enriched_records: list[dict[str, Any]], deduplicate: object = True) -> list[Suggestion]:
    """
    Run heuristic analysis on enriched records and return list of Suggestion.

    enriched_records: List from merge_feedback_with_records.
    deduplicate: drop a suggestion whose file, change type and value were already suggested in this call.
    """
