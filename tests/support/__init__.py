"""Reusable test tooling: the scripted OpenAI-compatible server and scripted SDK runs."""

from .openai_server import (
    EndpointScript,
    RecordedRequest,
    Reply,
    ScriptedOpenAIServer,
    chat_reply,
    embeddings_reply,
    error_reply,
    responses_reply,
)

__all__ = [
    "EndpointScript",
    "RecordedRequest",
    "Reply",
    "ScriptedOpenAIServer",
    "chat_reply",
    "embeddings_reply",
    "error_reply",
    "responses_reply",
]
