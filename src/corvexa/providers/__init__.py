"""Model provider components: the registry of native provider clients."""
