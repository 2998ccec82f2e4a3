"""A scripted job router on 127.0.0.1: answers queued replies and records each raw request."""

import http.server
import json
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 200
    body: bytes = b"{}"
    headers: list = field(default_factory=list)
    delay: float = 0.0  # seconds before the answer is sent
    body_from: object = None  # callable(Recorded) -> bytes: a body made from the request (echoes)


@dataclass
class Recorded:
    request_line: str
    headers: list  # (name, value) pairs in the order they arrived
    body: bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


class JobRouter:
    def __init__(self):
        self.requests = []
        self._replies = deque()
        self._server = None
        self._thread = None

    def reply(self, status=200, body=b"{}", headers=(), delay=0.0, json_body=None, body_from=None):
        if json_body is not None:
            body = json.dumps(json_body).encode()
            headers = [("Content-Type", "application/json"), *headers]
        self._replies.append(Reply(status, body, list(headers), delay, body_from))

    @property
    def url(self):
        host, port = self._server.server_address
        return f"http://{host}:{port}"

    def start(self):
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.requestline, list(self.headers.items()), body)
                router.requests.append(recorded)
                reply = router._replies.popleft() if router._replies else Reply()
                if reply.body_from is not None:
                    reply.body = reply.body_from(recorded)
                if reply.delay:
                    time.sleep(reply.delay)
                try:
                    self.send_response(reply.status)
                    for name, value in reply.headers:
                        self.send_header(name, value)
                    if reply.status not in (204, 304):
                        self.send_header("Content-Length", str(len(reply.body)))
                    self.end_headers()
                    if reply.status not in (204, 304):
                        self.wfile.write(reply.body)
                except OSError:
                    pass  # the client gave up waiting

            do_GET = do_POST = do_PUT = do_DELETE = _serve

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


def closed_port_url():
    """A loopback URL on which nothing listens (connections are refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"
