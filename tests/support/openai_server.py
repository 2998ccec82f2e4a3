"""A scripted OpenAI-compatible HTTP server on 127.0.0.1 for tests.

The server runs in a daemon thread (so sync clients and worker threads can reach it while a
test's event loop is busy) and answers from per-endpoint queues of scripted replies:

    server.chat.add_text("Olá!")                     # plain or streamed, as the request asks
    server.chat.add_tool_calls(("send_email", {"to": "a@b.c"}))
    server.responses.add_text("Oi", chunks=["O", "i"])
    server.embeddings.add_vectors([[0.1, 0.2]])      # unscripted embeddings get stable vectors
    server.chat.add_error(429, "Rate limit reached", type="rate_limit_error")

Every request is recorded (`server.requests`, or per endpoint `server.chat.requests`) with its
method, path, query (`query` keeps the last value of a name, `query_all` every value), lower-cased
headers and JSON body. Paths are accepted with the prefixes the clients use: `/v1/...`, a custom
base URL ending in `/v1` (`/tenant/v1/...`), Azure's `/openai/deployments/{name}/...?api-version=...`
and `/openai/...` (the deployment name is recorded). A request with nothing queued gets the
endpoint's `default` reply if one is set (`server.chat.default = chat_reply("ok")`), else a 400
with an OpenAI-style error body naming the endpoint, so a missing script fails fast (the `openai`
client retries 429 and 5xx: pass `max_retries=0` when scripting those). Requests that come at no
fixed place in the order (a guardrail agent running beside the agent it guards) are answered
outside the queues: `server.chat.answer_when(lambda request: ..., reply)`.
"""

from __future__ import annotations

import base64
import hashlib
import http.server
import json
import re
import struct
import threading
import time
import urllib.parse
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence

ENDPOINTS = ("chat", "responses", "embeddings")
_ROUTES = {"/chat/completions": "chat", "/responses": "responses", "/embeddings": "embeddings"}
# Tried in order: an Azure deployment, any base path ending in /v1 (OpenAI's own, Azure's /openai/v1
# and custom OpenAI-compatible back-ends), then Azure's bare /openai.
_PREFIX = re.compile(r"^(?:/openai/deployments/(?P<deployment>[^/]+)|(?:/[^/]+)*?/v1|/openai)?(?P<rest>/.*)$")


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]
    body: Any
    endpoint: str | None
    deployment: str | None = None
    query_string: str = ""

    @property
    def json(self) -> Any:
        return self.body

    @property
    def query_all(self) -> dict[str, list[str]]:
        """Every value of every query name, in order (a repeated name shows up here, not in `query`)."""
        return urllib.parse.parse_qs(self.query_string, keep_blank_values=True)

    @property
    def streamed(self) -> bool:
        return isinstance(self.body, dict) and bool(self.body.get("stream"))


@dataclass
class Reply:
    """A literal reply: a JSON body, or server-sent events when `events` is given.

    `events` items are JSON-able data (one `data:` line each), `(event_name, data)` pairs, or
    the text "[DONE]". `delay` (seconds) holds the reply back; `hold`, an event, holds it until the
    test sets the event (at most a minute), so that a client's time-out comes first under any load.
    """

    status: int = 200
    body: Any = None
    events: Sequence[Any] | None = None
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    hold: threading.Event | None = None


ReplyLike = Reply | Callable[[RecordedRequest], Reply]


# ----------------------------------------------------------------------- builders


def error_reply(status: int, message: str, *, type: str | None = None, code: str | None = None,
                param: str | None = None, headers: dict[str, str] | None = None) -> Reply:
    """An OpenAI-style error: {"error": {"message", "type", "param", "code"}}."""
    default_type = {400: "invalid_request_error", 401: "invalid_request_error",
                    429: "rate_limit_error"}.get(status, "server_error")
    body = {"error": {"message": message, "type": type or default_type, "param": param, "code": code}}
    return Reply(status=status, body=body, headers=dict(headers or {}))


def _split_text(text: str, chunks: Sequence[str] | None) -> list[str]:
    if chunks is not None:
        assert "".join(chunks) == text, "chunks must join to the text"
        return list(chunks)
    return [m.group(0) for m in re.finditer(r"\S+\s*|\s+", text)] or [text]


def _tool_calls(calls: Iterable[Any]) -> list[tuple[str, str, str]]:
    """(name, arguments) or (name, arguments, call_id) → [(call_id, name, arguments_json)]."""
    out = []
    for i, call in enumerate(calls):
        name, args, *rest = call
        if not isinstance(args, str):
            args = json.dumps(args, ensure_ascii=False)
        out.append((rest[0] if rest else f"call_{i + 1}", name, args))
    return out


def _logprob_entries(logprobs: Iterable[Any]) -> list[dict]:
    """(token, logprob[, [(token, logprob), ...]]) or full dict entries."""
    entries = []
    for lp in logprobs:
        if isinstance(lp, dict):
            entries.append(lp)
            continue
        token, value, *top = lp
        entries.append({
            "token": token, "logprob": value, "bytes": list(token.encode()),
            "top_logprobs": [{"token": t, "logprob": v, "bytes": list(t.encode())} for t, v in (top[0] if top else [])],
        })
    return entries


def chat_reply(text: str | None = None, *, tool_calls: Iterable[Any] = (), logprobs: Iterable[Any] | None = None,
               usage: tuple[int, int] = (10, 5), chunks: Sequence[str] | None = None, model: str = "gpt-test",
               finish_reason: str | None = None) -> Callable[[RecordedRequest], Reply]:
    """A chat completion, streamed as chunks when the request says `stream: true`."""
    calls = _tool_calls(tool_calls)
    finish = finish_reason or ("tool_calls" if calls else "stop")
    usage_body = {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": usage[0] + usage[1]}

    def render(request: RecordedRequest) -> Reply:
        created = int(time.time())
        if not request.streamed:
            message: dict[str, Any] = {"role": "assistant", "content": text, "refusal": None}
            if calls:
                message["tool_calls"] = [
                    {"id": cid, "type": "function", "function": {"name": name, "arguments": args}}
                    for cid, name, args in calls]
            choice: dict[str, Any] = {"index": 0, "message": message, "finish_reason": finish, "logprobs": None}
            if logprobs is not None:
                choice["logprobs"] = {"content": _logprob_entries(logprobs), "refusal": None}
            return Reply(body={"id": "chatcmpl-test", "object": "chat.completion", "created": created,
                               "model": model, "choices": [choice], "usage": usage_body})

        def chunk(delta: dict, finish_reason: str | None = None) -> dict:
            return {"id": "chatcmpl-test", "object": "chat.completion.chunk", "created": created, "model": model,
                    "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason, "logprobs": None}]}

        events: list[Any] = [chunk({"role": "assistant", "content": ""})]
        if text:
            events += [chunk({"content": piece}) for piece in _split_text(text, chunks)]
        for i, (cid, name, args) in enumerate(calls):
            events.append(chunk({"tool_calls": [{"index": i, "id": cid, "type": "function",
                                                 "function": {"name": name, "arguments": ""}}]}))
            half = len(args) // 2
            for piece in (args[:half], args[half:]):
                events.append(chunk({"tool_calls": [{"index": i, "function": {"arguments": piece}}]}))
        events.append(chunk({}, finish))
        if (request.body.get("stream_options") or {}).get("include_usage", True) is not False:
            events.append({"id": "chatcmpl-test", "object": "chat.completion.chunk", "created": created,
                           "model": model, "choices": [], "usage": usage_body})
        events.append("[DONE]")
        return Reply(events=events)

    return render


def responses_reply(text: str | None = None, *, tool_calls: Iterable[Any] = (), usage: tuple[int, int] = (10, 5),
                    chunks: Sequence[str] | None = None, model: str = "gpt-test",
                    response_id: str = "resp_test") -> Callable[[RecordedRequest], Reply]:
    """A Responses API reply, streamed as typed events when the request says `stream: true`."""
    calls = _tool_calls(tool_calls)
    usage_body = {"input_tokens": usage[0], "input_tokens_details": {"cached_tokens": 0},
                  "output_tokens": usage[1], "output_tokens_details": {"reasoning_tokens": 0},
                  "total_tokens": usage[0] + usage[1]}

    def message_item(status: str, content: list) -> dict:
        return {"id": "msg_test", "type": "message", "role": "assistant", "status": status, "content": content}

    def text_part(value: str) -> dict:
        return {"type": "output_text", "text": value, "annotations": [], "logprobs": []}

    def call_item(cid: str, name: str, args: str, status: str) -> dict:
        return {"id": f"fc_{cid}", "type": "function_call", "call_id": cid, "name": name,
                "arguments": args, "status": status}

    output: list[dict] = []
    if text is not None:
        output.append(message_item("completed", [text_part(text)]))
    output += [call_item(cid, name, args, "completed") for cid, name, args in calls]

    def response(status: str, items: list, created: int, request: RecordedRequest) -> dict:
        return {"id": response_id, "object": "response", "created_at": created, "model": model, "status": status,
                "output": items, "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
                "top_p": None, "temperature": None, "error": None, "incomplete_details": None,
                "instructions": request.body.get("instructions"), "metadata": {},
                "usage": usage_body if status == "completed" else None}

    def render(request: RecordedRequest) -> Reply:
        created = int(time.time())
        if not request.streamed:
            return Reply(body=response("completed", output, created, request))
        seq = iter(range(1_000_000))
        events: list[Any] = []

        def emit(kind: str, **fields: Any) -> None:
            events.append((kind, {"type": kind, "sequence_number": next(seq), **fields}))

        emit("response.created", response=response("in_progress", [], created, request))
        emit("response.in_progress", response=response("in_progress", [], created, request))
        index = 0
        if text is not None:
            emit("response.output_item.added", output_index=index, item=message_item("in_progress", []))
            emit("response.content_part.added", item_id="msg_test", output_index=index, content_index=0,
                 part=text_part(""))
            for piece in _split_text(text, chunks):
                emit("response.output_text.delta", item_id="msg_test", output_index=index, content_index=0,
                     delta=piece, logprobs=[])
            emit("response.output_text.done", item_id="msg_test", output_index=index, content_index=0,
                 text=text, logprobs=[])
            emit("response.content_part.done", item_id="msg_test", output_index=index, content_index=0,
                 part=text_part(text))
            emit("response.output_item.done", output_index=index, item=output[index])
            index += 1
        for cid, name, args in calls:
            emit("response.output_item.added", output_index=index, item=call_item(cid, name, "", "in_progress"))
            emit("response.function_call_arguments.delta", item_id=f"fc_{cid}", output_index=index, delta=args)
            emit("response.function_call_arguments.done", item_id=f"fc_{cid}", output_index=index,
                 arguments=args, name=name)
            emit("response.output_item.done", output_index=index, item=output[index])
            index += 1
        emit("response.completed", response=response("completed", output, created, request))
        return Reply(events=events)

    return render


def _pseudo_vector(text: str, dims: int) -> list[float]:
    digest = hashlib.sha256(text.encode()).digest()
    while len(digest) < dims:
        digest += hashlib.sha256(digest).digest()
    return [round(b / 255.0 - 0.5, 6) for b in digest[:dims]]


def embeddings_reply(vectors: Sequence[Sequence[float]] | None = None, *, dims: int = 8,
                     model: str = "text-embedding-test") -> Callable[[RecordedRequest], Reply]:
    """Embeddings: the given vectors, else a stable vector per input text (base64 when asked)."""

    def render(request: RecordedRequest) -> Reply:
        inputs = request.body.get("input")
        inputs = [inputs] if isinstance(inputs, str) else list(inputs or [])
        size = int(request.body.get("dimensions") or dims)
        rows = list(vectors) if vectors is not None else [_pseudo_vector(json.dumps(x), size) for x in inputs]
        as_base64 = request.body.get("encoding_format") == "base64"
        data = []
        for i, row in enumerate(rows):
            value: Any = list(row)
            if as_base64:
                value = base64.b64encode(struct.pack(f"<{len(row)}f", *row)).decode()
            data.append({"object": "embedding", "index": i, "embedding": value})
        tokens = sum(len(str(x).split()) for x in inputs)
        return Reply(body={"object": "list", "data": data, "model": model,
                           "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})

    return render


_BUILDERS = {"chat": chat_reply, "responses": responses_reply}


# ----------------------------------------------------------------------- scripts and server


class EndpointScript:
    """The queue of scripted replies of one endpoint ("chat", "responses" or "embeddings")."""

    def __init__(self, server: ScriptedOpenAIServer, endpoint: str, default: ReplyLike | None = None):
        self._server = server
        self.endpoint = endpoint
        self.default = default
        self._queue: deque[ReplyLike] = deque()
        self._standing: list[tuple[Callable[[RecordedRequest], bool], ReplyLike]] = []

    def add(self, *replies: ReplyLike) -> EndpointScript:
        with self._server._lock:
            self._queue.extend(replies)
        return self

    def add_text(self, text: str, **options: Any) -> EndpointScript:
        return self.add(_BUILDERS[self.endpoint](text, **options))

    def answer_when(self, matches: Callable[[RecordedRequest], bool], reply: ReplyLike) -> EndpointScript:
        """Answers every request for which `matches` is true with `reply`, leaving the queue alone."""
        with self._server._lock:
            self._standing.append((matches, reply))
        return self

    def add_tool_calls(self, *calls: Any, text: str | None = None, **options: Any) -> EndpointScript:
        """Each call is (name, arguments[, call_id]); arguments a dict or JSON text."""
        return self.add(_BUILDERS[self.endpoint](text, tool_calls=calls, **options))

    def add_vectors(self, vectors: Sequence[Sequence[float]]) -> EndpointScript:
        return self.add(embeddings_reply(vectors))

    def add_error(self, status: int, message: str, **options: Any) -> EndpointScript:
        return self.add(error_reply(status, message, **options))

    @property
    def pending(self) -> int:
        return len(self._queue)

    @property
    def requests(self) -> list[RecordedRequest]:
        return [r for r in self._server.requests if r.endpoint == self.endpoint]

    def _next(self, request: RecordedRequest) -> ReplyLike | None:
        with self._server._lock:
            standing = list(self._standing)
        for matches, reply in standing:
            if matches(request):
                return reply
        with self._server._lock:
            return self._queue.popleft() if self._queue else self.default


class ScriptedOpenAIServer:
    def __init__(self, host: str = "127.0.0.1"):
        self._lock = threading.Lock()
        self._recorded = threading.Condition(self._lock)
        self.requests: list[RecordedRequest] = []
        self.chat = EndpointScript(self, "chat")
        self.responses = EndpointScript(self, "responses")
        self.embeddings = EndpointScript(self, "embeddings", default=embeddings_reply())
        self._httpd = _Server((host, 0), _Handler)
        self._httpd.scripted = self
        self._thread: threading.Thread | None = None

    @property
    def root_url(self) -> str:
        """Scheme, host and port: the `azure_endpoint` of an Azure client."""
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def base_url(self) -> str:
        return self.root_url + "/v1"

    def wait_for_requests(self, count: int, timeout: float = 60.0) -> bool:
        """Waits until the server has recorded `count` requests; false when `timeout` passed first."""
        with self._recorded:
            return self._recorded.wait_for(lambda: len(self.requests) >= count, timeout)

    def script(self, endpoint: str) -> EndpointScript:
        return {"chat": self.chat, "responses": self.responses, "embeddings": self.embeddings}[endpoint]

    def start(self) -> None:
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="scripted-openai-server", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> ScriptedOpenAIServer:
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    scripted: ScriptedOpenAIServer


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def do_GET(self) -> None:
        self._handle()

    def do_POST(self) -> None:
        self._handle()

    def do_DELETE(self) -> None:
        self._handle()

    def _handle(self) -> None:
        scripted = self.server.scripted
        url = urllib.parse.urlsplit(self.path)
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        match = _PREFIX.match(url.path)
        endpoint = _ROUTES.get(match.group("rest")) if match else None
        request = RecordedRequest(
            method=self.command, path=url.path, query=dict(urllib.parse.parse_qsl(url.query)),
            headers={k.lower(): v for k, v in self.headers.items()}, body=body, endpoint=endpoint,
            deployment=match.group("deployment") if match else None, query_string=url.query)
        with scripted._recorded:
            scripted.requests.append(request)
            scripted._recorded.notify_all()

        if endpoint is None or self.command != "POST":
            return self._send(error_reply(404, f"scripted server: no route for {self.command} {url.path}"))
        script = scripted.script(endpoint)
        reply = script._next(request)
        if reply is None:
            return self._send(error_reply(400, f"scripted server: nothing queued for {endpoint}"))
        if callable(reply):
            reply = reply(request)
        self._send(reply)

    def _send(self, reply: Reply) -> None:
        if reply.delay:
            time.sleep(reply.delay)
        if reply.hold is not None:
            reply.hold.wait(60)
        try:
            self.send_response(reply.status)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.events is None:
            data = json.dumps(reply.body, ensure_ascii=False).encode()
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):  # the client gave up (time-out tests)
                self.close_connection = True
            return
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for event in reply.events:
                if event == "[DONE]":
                    frame = "data: [DONE]\n\n"
                elif isinstance(event, tuple):
                    frame = f"event: {event[0]}\ndata: {json.dumps(event[1], ensure_ascii=False)}\n\n"
                else:
                    frame = f"data: {json.dumps(event, ensure_ascii=False)}\n\n"
                data = frame.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):  # the client stopped reading
            self.close_connection = True
