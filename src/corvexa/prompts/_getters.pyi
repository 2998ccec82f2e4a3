"""Instructions of the triage and farewell agents."""



DEFAULT_FAREWELL_MESSAGE: str = ...

def get_triage_prompt(keywords_text: str = '') -> str:
    """Triage instructions routing by the client's keyword text."""

def get_farewell_prompt(custom_message: str | None = None) -> str:
    """
    Farewell instructions around the closing message (the default one when None or empty).
    """
