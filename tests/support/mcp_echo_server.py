"""A tiny MCP server over stdio for tests: `python -m tests.support.mcp_echo_server [label]`.

Tools: `echo(text)` answers "<label>:<text>"; `shout(text)` answers the text upper-cased; `pid()`
answers the server's process id; `die()` ends the process in the middle of the call.
"""

import os
import sys

try:
    from mcp.server.mcpserver import MCPServer
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as MCPServer

label = sys.argv[1] if len(sys.argv) > 1 else "echo"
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
    server.run("stdio")
