"""
The knowledge agent and its document-search tool: document chunking, embeddings corpora, embeddings archives, cosine-similarity search and answer synthesis.
"""

from collections.abc import Coroutine, Sequence
import logging
import os
from typing import Any

import agents
import agents.tool

from corvexa.config.settings import get_config as get_config
from corvexa.models.outputs import (
    KnowledgeToolResult as KnowledgeToolResult
)
from corvexa.prompts.knowledge import (
    get_knowledge_prompt as get_knowledge_prompt
)


RECOMMENDED_PROMPT_PREFIX: str = ...

logger: logging.Logger = ...

DEFAULT_CHUNK_SIZE: int = 1000

RAG_QUESTION_MAX_CHARS: int = 2000

RAG_QUESTION_START: str = '--- PERGUNTA ---'

RAG_QUESTION_END: str = '--- FIM PERGUNTA ---'

def build_embeddings_from_documents(documents: Sequence[Any] | None, base_dir: str | os.PathLike[str], *, client: Any | None = None, model: str | None = None, chunk_size: int = 1000) -> Coroutine[Any, Any, list[dict[str, Any]]]:
    """
    Builds corpus rows from document files: each read as UTF-8, chunked and embedded.
    """

def save_embeddings_npz(data: list[dict[str, Any]], path: str | os.PathLike[str]) -> None:
    """
    Writes corpus rows to a compressed archive (one JSON text per row in the member "data"), atomically.
    """

def set_embeddings_path(path: Any) -> None:
    """Deprecated: sets the module-level embeddings archive."""

def get_embeddings_path() -> Any:
    """The module-level embeddings archive path."""

def set_rag_search_params(top_k: int | None = None, min_similarity: float | None = None) -> None:
    """
    Deprecated: sets the module-level result count and similarity threshold.
    """

def load_embeddings() -> list[Any]:
    """Reads the module-level embeddings archive."""

def make_go_to_rag(override_client: Any | None = None, override_model: str | None = None, *, embeddings_path: str | os.PathLike[str] | None = None, top_k: int | None = None, min_similarity: float | None = None, documents: Sequence[Any] | None = None, base_dir: str | os.PathLike[str] | None = None) -> agents.FunctionTool:
    """
    Makes one go_to_rag document-search tool with its own settings and corpus.
    """

go_to_rag: agents.tool.FunctionTool = ...

def create_knowledge_agent(knowledge_about: str = '', knowledge_template: str = '', knowledge_format: str = '', knowledge_instructions: str = '', embeddings_path: Any = None, data_sources_description: str = '', rag_max_results: int | None = None, rag_similarity_threshold: float | None = None, include_rag_tool: bool = True, handoffs: list[Any] | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, name: str = 'Knowledge Agent', custom_instructions: str | None = None, style_instructions: str = '', single_reply: bool = False, model: Any = None, rag_override_client: Any = None, rag_override_model: str | None = None, documents: Any = None, documents_base_dir: Any = None) -> agents.Agent[Any]:
    """
    Builds the knowledge agent, with the go_to_rag tool when a corpus is available.
    """
