"""Long-term memory: the back-end a network asks for what a user shared in earlier sessions."""

from .backend import MemoryBackend

__all__ = ["MemoryBackend"]
