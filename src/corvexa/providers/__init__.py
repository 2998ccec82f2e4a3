"""Model provider components: the registry of native provider clients."""

__all__: list[str] = []
