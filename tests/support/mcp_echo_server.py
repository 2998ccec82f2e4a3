"""A tiny MCP server over stdio for tests: `python -m tests.support.mcp_echo_server [label]`.

Tools: `echo(text)` answers "<label>:<text>"; `shout(text)` answers the text upper-cased.
"""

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


if __name__ == "__main__":
    server.run("stdio")
