# hand-written: the tools are built at import and the job functions are native coroutines
"""
Agent tools that submit background jobs to the job router and read their state.
"""

from logging import Logger
from typing import Any

import httpx
from agents import FunctionTool

_AUTH_HEADER: str
_DEFAULT_TIMEOUT_S: float
_ERROR_CODES: dict[int, str]
_JOB_TYPES: tuple[str, ...]
_MAX_BODY_BYTES: int
_DETAIL_LIMIT: int
logger: Logger
TASKFERRY_TOOLS: list[FunctionTool]

def _settings() -> tuple[str, str]: ...
def _timeout() -> float: ...
def _retry_after(response: httpx.Response) -> int | None: ...
def _detail_of(response: httpx.Response) -> str: ...
def _success_fields(response: httpx.Response) -> dict[str, Any]: ...
def _ok(**fields: Any) -> str: ...
def _error(code: str, detail: str, **extras: Any) -> str: ...
async def _request(method: str, path: str, payload: dict[str, Any] | None = None) -> str: ...
async def dispatch_job(
    task: str,
    job_type: str,
    repo_url: str | None = None,
    branch: str | None = None,
    max_agents: int | None = None,
    deadline_s: int | None = None,
) -> str: ...
async def get_job(job_id: str) -> str: ...
