"""A tiny MCP server over stdio for tests: `python -m tests.support.mcp_echo_server [label]`.

Tools: `echo(text)` answers "<label>:<text>"; `shout(text)` answers the text upper-cased; `pid()`
answers the server's process id; `die()` ends the process in the middle of the call.

With `--sidecar` the server starts a helper process that shares its standard output (not its
input) for half a second, as a wrapper that starts the real server does: when the server dies,
writes to it fail at once while its output stream stays open until the helper ends.

With `--wait-for PATH` the server starts to read its input only once PATH exists, as a server
with a slow start does (the test decides when it has started).

It speaks the protocol's JSON-RPC over stdio itself, as a server of the handshake era does (it
answers `server/discover` with "method not found", so clients fall back to `initialize`), and
imports nothing but the standard library: it starts in a few milliseconds, so the many tests
that start one stay cheap and their start-up times do not depend on how busy the machine is.
tests/support/mcp_content_server.py is built on the MCP package's own server.
"""

import json
import os
import subprocess
import sys
import time

label = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "echo"


def _text_argument(description):
    return {"type": "object", "properties": {"text": {"type": "string", "title": "Text"}}, "required": ["text"],
            "title": description}


TOOLS = {
    "echo": ("Repeat the text, prefixed with the server's label.", _text_argument("echoArguments"),
             lambda args: f"{label}:{args['text']}"),
    "shout": ("Repeat the text in capitals.", _text_argument("shoutArguments"), lambda args: args["text"].upper()),
    "pid": ("The server's process id.", {"type": "object", "properties": {}, "title": "pidArguments"},
            lambda args: str(os.getpid())),
    "die": ("End the server process without answering.", {"type": "object", "properties": {}, "title": "dieArguments"},
            lambda args: os._exit(3)),
}

METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602


def answer(request):
    """The result of one request, or an error as (code, message)."""
    method, params = request.get("method"), request.get("params") or {}
    if method == "initialize":
        return {"protocolVersion": params.get("protocolVersion"), "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": label, "version": "1.0"}}
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": [{"name": name, "description": description, "inputSchema": schema}
                          for name, (description, schema, _) in TOOLS.items()]}
    if method == "tools/call":
        tool = TOOLS.get(params.get("name"))
        if tool is None:
            return INVALID_PARAMS, f"Unknown tool: {params.get('name')}"
        try:
            text = tool[2](params.get("arguments") or {})
        except (KeyError, TypeError, AttributeError) as error:
            return {"content": [{"type": "text", "text": f"Error executing tool {params['name']}: {error!r}"}],
                    "isError": True}
        return {"content": [{"type": "text", "text": text}], "isError": False}
    return METHOD_NOT_FOUND, f"Method not found: {method}"


def serve():
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        if "id" not in request or "method" not in request:
            continue  # a notification, or an answer to a request this server never sends
        result = answer(request)
        if isinstance(result, tuple):
            reply = {"jsonrpc": "2.0", "id": request["id"], "error": {"code": result[0], "message": result[1]}}
        else:
            reply = {"jsonrpc": "2.0", "id": request["id"], "result": result}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    if "--sidecar" in sys.argv:
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.5)"], stdin=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if "--wait-for" in sys.argv:
        gate = sys.argv[sys.argv.index("--wait-for") + 1]
        while not os.path.exists(gate):
            time.sleep(0.01)
    serve()
