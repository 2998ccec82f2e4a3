# hand-written: a builtin function with its signature
"""The production-mode switch, read from CORVEXA_PRODUCTION."""

PRODUCTION_ENV_VAR: str = ...

def is_production_mode() -> bool:
    """
    True when CORVEXA_PRODUCTION, trimmed and lower-cased, is 1, true, yes or on; read at every call.
    """
