import os

# Tests never trace to a remote service.
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
