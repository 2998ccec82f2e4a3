# hand-written: the edit rules are typed too
"""
Applier: read client YAML, apply Suggestion changes, write back with optional backup and dry_run.

It can also write the edited files to a review folder with a report, and promote the reviewed copies over the client's files.
"""

import pathlib
from typing import Any

from corvexa.tuning.suggestions import Suggestion as Suggestion


REPORT_FILENAME: str

def _apply_add_triage_keyword(data: dict[str, Any], payload: dict[str, Any]) -> None:
    """File payload['keyword'] under payload['target_agent'] in the document's keywords mapping."""

def _apply_add_escalation_trigger(data: dict[str, Any], payload: dict[str, Any]) -> None:
    """Add payload['trigger_phrase'] to the document's triggers.explicit_request list."""

def _apply_suggestion_to_data(data: dict[str, Any], suggestion: Suggestion) -> bool:
    """
    Apply one suggestion to the loaded document in place; True when its change type is one this module applies.
    """

def apply_suggestions(client: str, suggestions: list[Suggestion], templates_root: pathlib.Path, dry_run: object = True, backup: object = True) -> list[tuple[Suggestion, str]]:
    """
    Apply suggestions to client YAML files under templates_root / client.

    client: Client key (folder name under templates_root).
    suggestions: List of Suggestion from run_analysis.
    templates_root: Root path containing client template folders.
    dry_run: If True, do not write files; return would-be applied list.
    backup: If True and not dry_run, copy each file to .bak before writing.

    Returns one (suggestion, status) pair per suggestion, in order; status is "applied", "dry_run", "skipped: ..." or "error: ...". A file is rewritten, and backed up once, only when its document changed.
    """

def write_suggestions_to_folder(client: str, suggestions: list[Suggestion], templates_root: pathlib.Path, suggested_subdir: str = '_suggested') -> dict[str, Any]:
    """
    Write modified YAMLs to a suggested subfolder for user review. Originals are unchanged.

    client: Client key (folder name under templates_root).
    suggestions: List of Suggestion from run_analysis.
    templates_root: Root path containing client template folders.
    suggested_subdir: name of the review subfolder under the client folder.

    Returns suggested_folder, written_files, report_path and per_suggestion.
    """

def replace_originals_with_suggested(client: str, templates_root: pathlib.Path, suggested_subdir: str = '_suggested', remove_suggested_after: object = False) -> dict[str, list[str]]:
    """
    Copy YAML files from client/suggested_subdir to client/, overwriting originals.

    Does not copy the report file. Call after user has reviewed the suggested folder.

    client: Client key (folder name under templates_root).
    templates_root: Root path containing client template folders.
    remove_suggested_after: If True, remove suggested_subdir after copying.

    Each replaced client file is first backed up beside itself (name + ".bak"); symbolic links are skipped.
    """
