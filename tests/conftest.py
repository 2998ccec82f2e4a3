import os

# Nothing in the tests may reach the agent SDK's trace exporter.
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
