"""Fixtures shared by the knowledge-retrieval tests: a model back-end on the loopback server and
clean module-level retrieval settings."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

import pytest

from tests.support.clients import isolated_model_settings

_FIELDS = ("provider", "default_model", "embedding_model", "custom_base_url", "custom_api_key", "openai_api_key")


@pytest.fixture
async def rag_backend(openai_server, monkeypatch):
    """The process-wide model client points at the scripted server as a "custom" provider; the
    clients built during the test are closed on its loop."""
    async with isolated_model_settings(monkeypatch, _FIELDS) as cfg:
        cfg.provider = "custom"
        cfg.custom_base_url = openai_server.root_url + "/custom/v1"
        cfg.custom_api_key = "sk-test-rag"
        cfg.default_model = "gpt-test"
        cfg.embedding_model = "text-embedding-test"
        yield openai_server


@pytest.fixture
def knowledge():
    """The module with its deprecated module-level settings reset around the test."""
    from corvexa.agents import knowledge as k

    def reset():
        k._EMBEDDINGS_PATH = None
        k._RAG_TOP_K = None
        k._RAG_MIN_SIMILARITY = None

    reset()
    try:
        yield k
    finally:
        reset()


def archives_through_zlib() -> bool:
    """Whether the installed build streams archives through zlib (a build without zlib's headers
    writes them with numpy and reads them with zipfile, whose failures are zipfile's own)."""
    from corvexa.agents import knowledge as k

    with open(k.__file__, "rb") as f:
        return b"libz.so" in f.read()


@dataclass
class Doc:
    name: Any = None
    path: Any = None


def chunk_text_port(text: str, chunk_size: int = 1000) -> list[str]:
    """Line-by-line reference of the chunking rules."""
    chunks: list[str] = []
    for para in re.split(r"\n\s*\n", text):
        para = para.strip()
        if not para:
            continue
        if len(para) <= chunk_size:
            chunks.append(para)
            continue
        current = ""
        for sentence in re.split(r"(?<=[.!?])\s+", para):
            sentence = sentence.strip()
            if not sentence:
                continue
            if len(sentence) > chunk_size:
                if current:
                    chunks.append(current)
                    current = ""
                for i in range(0, len(sentence), chunk_size):
                    chunks.append(sentence[i:i + chunk_size])
                continue
            if not current:
                current = sentence
            elif len(current) + 1 + len(sentence) <= chunk_size:
                current += " " + sentence
            else:
                chunks.append(current)
                current = sentence
        if current:
            chunks.append(current)
    return chunks
