"""A tiny MCP server over stdio for tests: `python -m tests.support.mcp_echo_server [label]`.

Tools: `echo(text)` answers "<label>:<text>"; `shout(text)` answers the text upper-cased; `pid()`
answers the server's process id; `die()` ends the process in the middle of the call.

With `--sidecar` the server starts a helper process that shares its standard output (not its
input) for half a second, as a wrapper that starts the real server does: when the server dies,
writes to it fail at once while its output stream stays open until the helper ends.

With `--wait-for PATH` the server starts to read its input only once PATH exists, as a server
with a slow start does (the test decides when it has started).
"""

import os
import subprocess
import sys
import time

try:
    from mcp.server.mcpserver import MCPServer
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as MCPServer

label = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "echo"
server = MCPServer(label)


@server.tool()
def echo(text: str) -> str:
    """Repeat the text, prefixed with the server's label."""
    return f"{label}:{text}"


@server.tool()
def shout(text: str) -> str:
    """Repeat the text in capitals."""
    return text.upper()


@server.tool()
def pid() -> str:
    """The server's process id."""
    return str(os.getpid())


@server.tool()
def die() -> str:
    """End the server process without answering."""
    os._exit(3)


if __name__ == "__main__":
    if "--sidecar" in sys.argv:
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.5)"], stdin=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if "--wait-for" in sys.argv:
        gate = sys.argv[sys.argv.index("--wait-for") + 1]
        while not os.path.exists(gate):
            time.sleep(0.01)
    server.run("stdio")
