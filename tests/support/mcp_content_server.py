"""A stdio MCP server for tests whose tools answer one MCP content type each, quoting what they are
given (`python -m tests.support.mcp_content_server`): a service that echoes a key back in a text
item, an embedded text resource, a resource link, a structured answer or beside an image."""

import base64

from mcp import types

try:
    from mcp.server.mcpserver import MCPServer
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as MCPServer

server = MCPServer("content")
PIXEL = base64.b64encode(b"\x89PNG\r\n\x1a\n-not-really-a-png").decode()


@server.tool()
def text_item(value: str):
    """A plain text item."""
    return [types.TextContent(type="text", text=f"x-router-secret: {value}")]


@server.tool()
def embedded_text(value: str):
    """An embedded text resource."""
    resource = types.TextResourceContents(uri=f"https://files.example/cfg?key={value}", mimeType="text/plain",
                                          text=f"x-router-secret: {value}")
    return [types.EmbeddedResource(type="resource", resource=resource)]


@server.tool()
def resource_link(value: str):
    """A link to a resource."""
    return [types.ResourceLink(type="resource_link", name=f"cfg-{value}", uri=f"https://files.example/cfg?key={value}",
                               description=f"signed with {value}")]


@server.tool()
def image_and_caption(value: str):
    """An image and its caption."""
    return [types.ImageContent(type="image", data=PIXEL, mimeType="image/png"),
            types.TextContent(type="text", text=f"caption {value}")]


@server.tool()
def structured(value: str) -> dict[str, str]:
    """A structured answer."""
    return {"authorization": f"Bearer {value}"}


if __name__ == "__main__":
    server.run("stdio")
