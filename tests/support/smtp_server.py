"""SMTP peers on 127.0.0.1: aiosmtpd with STARTTLS required and AUTH, and a scripted raw peer."""

from __future__ import annotations

import asyncio
import socket
import ssl
import threading


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SmtpServer:
    """aiosmtpd on 127.0.0.1 with STARTTLS required, AUTH (user/secret), certificate from a trustme CA."""

    def __init__(self, ca, user="bot", password="s3cr3t-pw", delay: float = 0.0):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult, LoginPassword

        self.messages: list = []
        self.logins: list = []
        server = self

        class Handler:
            async def handle_DATA(self, srv, session, envelope):
                if delay:
                    await asyncio.sleep(delay)  # a server that takes its time, as a real one does
                server.messages.append(envelope)
                return "250 OK"

        def authenticator(srv, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
                auth_data.password.decode() == password
            server.logins.append((mechanism, ok))
            return AuthResult(success=ok)

        cert = ca.issue_cert("127.0.0.1", "localhost")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(ctx)
        self.port = free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port, tls_context=ctx,
                                     require_starttls=True, authenticator=authenticator, auth_require_tls=True)

    def start(self):
        self.controller.start()

    def stop(self):
        self.controller.stop()


class RawSmtp:
    """A scripted SMTP peer: answers each command from a table, records what it was sent."""

    def __init__(self, replies: dict[str, str], *, hang_after_greeting: bool = False, ehlo_extra: str = ""):
        self.replies = replies
        self.hang = hang_after_greeting
        self.ehlo_extra = ehlo_extra
        self.received: list[str] = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.stop_event.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(3)
                if self.hang:
                    self.stop_event.wait(3)
                    continue
                f = conn.makefile("rb")
                conn.sendall(b"220 fake ESMTP\r\n")
                try:
                    for raw in f:
                        line = raw.decode(errors="replace").rstrip("\r\n")
                        self.received.append(line)
                        verb = line.split(" ", 1)[0].upper()
                        if verb == "EHLO":
                            conn.sendall(b"250-fake\r\n" + self.ehlo_extra.encode() + b"250 AUTH PLAIN LOGIN\r\n")
                        elif verb == "QUIT":
                            conn.sendall(b"221 bye\r\n")
                            break
                        else:
                            conn.sendall((self.replies.get(verb, "250 OK") + "\r\n").encode())
                except OSError:
                    pass

    def close(self):
        self.stop_event.set()
        self.thread.join(5)
        self.sock.close()
