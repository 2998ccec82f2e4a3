"""Usage Agent prompts."""



DEFAULT_USAGE_DESCRIPTION: str = ...

def get_usage_prompt(description: object | None = '', contact_channels_text: object | None = '', faq_text: object | None = '', how_to_order: object | None = '', system_context: object | None = '') -> str:
    """Usage instructions with one section per configured usage text."""
