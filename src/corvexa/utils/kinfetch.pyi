# hand-written: the loader type and the coroutine function are made at import
"""The user's profile for a conversation: identifiers in user messages, CSV lookup, loader and run wrapper."""

from collections.abc import Callable, Mapping
from logging import Logger
from pathlib import Path as Path
from typing import Any, Optional

from typing_extensions import disjoint_base

from corvexa.models import UserContext as UserContext

logger: Logger

def _iter_user_message_contents(messages: list[Any]) -> list[str]: ...
def extract_phone_from_messages(messages: list[Any]) -> Optional[str]: ...
def extract_email_from_messages(messages: list[Any]) -> Optional[str]: ...
def extract_user_id_from_messages(messages: list[Any]) -> Optional[str]: ...
def load_user_from_csv(csv_path: Path, identifier_field: str, identifier_value: str) -> Optional[dict[Any, Any]]: ...

@disjoint_base
class _UserLoader(metaclass=type):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __call__(self, messages: list[Any]) -> Optional[UserContext]: ...

def create_kinfetch(
    loader_func: Callable[[str], Optional[Mapping[str, Any]]],
    identifier_extractor: Optional[Callable[[list[Any]], Optional[str]]] = None,
) -> _UserLoader: ...
async def run_with_user_context(
    network: Any,
    agent: Any,
    messages: list[Any],
    *,
    context: Any = None,
    run_config: Any = None,
    hooks: Any = None,
) -> Any: ...
