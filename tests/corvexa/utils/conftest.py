"""A scripted OpenAI-compatible server on 127.0.0.1 recording every request it gets."""
import json
import os
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest


@dataclass
class Seen:
    method: str
    path: str
    query: dict
    headers: dict
    body: dict


@dataclass
class ScriptedServer:
    url: str
    requests: list = field(default_factory=list)
    # (status, payload) answered instead of the normal reply, one per request, in order.
    failures: list = field(default_factory=list)
    reply_text: str = "ok"
    logprob_tokens: tuple = ("o", "k", "!")

    def paths(self):
        return [r.path for r in self.requests]


def _chat_completion(server, body):
    choice = {
        "index": 0,
        "finish_reason": "stop",
        "message": {"role": "assistant", "content": server.reply_text},
        "logprobs": None,
    }
    if body.get("logprobs"):
        choice["logprobs"] = {
            "content": [{"token": t, "logprob": -0.1, "bytes": None, "top_logprobs": []} for t in server.logprob_tokens]
        }
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 0,
        "model": body.get("model", "m"),
        "choices": [choice],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }


def _response(server, body):
    return {
        "id": "resp_1",
        "object": "response",
        "created_at": 0,
        "model": body.get("model", "m"),
        "status": "completed",
        "output": [
            {
                "type": "message",
                "id": "msg_1",
                "role": "assistant",
                "status": "completed",
                "content": [{"type": "output_text", "text": server.reply_text, "annotations": []}],
            }
        ],
        "parallel_tool_calls": False,
        "tool_choice": "auto",
        "tools": [],
        "usage": {
            "input_tokens": 1,
            "output_tokens": 1,
            "total_tokens": 2,
            "input_tokens_details": {"cached_tokens": 0},
            "output_tokens_details": {"reasoning_tokens": 0},
        },
    }


def _embeddings(server, body):
    inputs = body.get("input")
    count = len(inputs) if isinstance(inputs, list) else 1
    return {
        "object": "list",
        "model": body.get("model", "m"),
        "data": [{"object": "embedding", "index": i, "embedding": [0.1, 0.2]} for i in range(count)],
        "usage": {"prompt_tokens": 1, "total_tokens": 1},
    }


def _make_handler(server):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):  # keep test output clean
            pass

        def do_POST(self):
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length) if length else b""
            body = json.loads(raw) if raw else {}
            parts = urlsplit(self.path)
            server.requests.append(
                Seen("POST", parts.path, parse_qs(parts.query), {k.lower(): v for k, v in self.headers.items()}, body)
            )
            if server.failures:
                status, payload = server.failures.pop(0)
                return self._send(status, payload)
            if parts.path.endswith("/chat/completions"):
                return self._send(200, _chat_completion(server, body))
            if parts.path.endswith("/responses"):
                return self._send(200, _response(server, body))
            if parts.path.endswith("/embeddings"):
                return self._send(200, _embeddings(server, body))
            return self._send(404, {"error": {"message": "no route"}})

        def _send(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Handler


@pytest.fixture
def llm_server():
    state = ScriptedServer(url="")
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _make_handler(state))
    state.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield state
    finally:
        httpd.shutdown()
        httpd.server_close()


_SETTING_FIELDS = (
    "provider",
    "default_model",
    "embedding_model",
    "openai_api_key",
    "azure_api_key",
    "azure_api_endpoint",
    "azure_api_version",
    "azure_deployment_name",
    "custom_base_url",
    "custom_api_key",
    "application_insights_connection_string",
)


@pytest.fixture
def model_env():
    """Isolates settings, environment, the module's caches and the SDK's default client."""
    from agents.models import _openai_shared
    from agents.tracing import default_exporter

    from corvexa.config import get_config
    from corvexa.utils import wirelane

    cfg = get_config()
    saved_cfg = {name: getattr(cfg, name) for name in _SETTING_FIELDS}
    saved_env = dict(os.environ)
    saved_sdk = (
        _openai_shared.get_default_openai_client(),
        _openai_shared.get_default_openai_key(),
        _openai_shared.get_use_responses_by_default(),
        default_exporter()._api_key,
    )
    for name in _SETTING_FIELDS[3:]:
        setattr(cfg, name, None)
    for name in ("CORVEXA_GENERATOR_LOGPROBS", "CORVEXA_KEEP_OPENAI_TRACING", "OPENAI_BASE_URL"):
        os.environ.pop(name, None)
    wirelane.clear_client_cache()
    wirelane.clear_provider_clients()
    wirelane._registered_client = None
    _openai_shared.set_default_openai_client(None)
    _openai_shared.set_default_openai_key(None)
    _openai_shared.set_use_responses_by_default(True)
    try:
        yield cfg
    finally:
        for name, value in saved_cfg.items():
            setattr(cfg, name, value)
        os.environ.clear()
        os.environ.update(saved_env)
        wirelane.clear_client_cache()
        wirelane.clear_provider_clients()
        wirelane._registered_client = None
        client, key, responses, export_key = saved_sdk
        _openai_shared.set_default_openai_client(client)
        _openai_shared.set_default_openai_key(key)
        _openai_shared.set_use_responses_by_default(responses)
        default_exporter()._api_key = export_key
