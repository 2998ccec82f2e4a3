"""A scripted typed decision service on 127.0.0.1 for tests.

Runs `http.server` in a daemon thread and answers POSTs from a queue of scripted replies:

    service.reply({"model": "jev-1.13.0", "answers": {...}})    # 200 with a JSON body
    service.reply(raw=b"not json")                               # 200 with a raw body
    service.reply({"error": "nope"}, status=401)                 # an error status
    service.reply({...}, delay=0.5)                              # answer after a delay

Every request is recorded (`service.requests`) with its path, lower-cased headers and JSON body.
A request with nothing queued gets a 500, so a missing script fails loudly.
"""

from __future__ import annotations

import http.server
import json
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any


@dataclass
class TypedRequest:
    path: str
    headers: dict[str, str]
    body: Any


@dataclass
class _Reply:
    status: int
    payload: bytes
    delay: float


class TypedService:
    def __init__(self) -> None:
        self.requests: list[TypedRequest] = []
        self._replies: deque[_Reply] = deque()
        self._lock = threading.Lock()
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        assert self._server is not None
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/v1/zaderadaz"

    def reply(self, body: Any = None, *, status: int = 200, raw: bytes | None = None, delay: float = 0.0) -> None:
        payload = raw if raw is not None else json.dumps(body).encode()
        with self._lock:
            self._replies.append(_Reply(status, payload, delay))

    def start(self) -> None:
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:  # noqa: N802 (http.server's name)
                length = int(self.headers.get("content-length", "0"))
                raw = self.rfile.read(length)
                body = json.loads(raw) if raw else None
                with service._lock:
                    service.requests.append(
                        TypedRequest(self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                    )
                    reply = service._replies.popleft() if service._replies else _Reply(500, b'{"error": "unscripted"}', 0.0)
                if reply.delay:
                    time.sleep(reply.delay)
                try:
                    self.send_response(reply.status)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(reply.payload)))
                    self.end_headers()
                    self.wfile.write(reply.payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (a time-out test)

            def log_message(self, *args: Any) -> None:
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
