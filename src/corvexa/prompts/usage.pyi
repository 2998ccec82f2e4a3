"""Usage Agent prompts."""



DEFAULT_USAGE_DESCRIPTION: str = ...

def get_usage_prompt(description: str = '', contact_channels_text: str = '', faq_text: str = '', how_to_order: str = '', system_context: str = '') -> str:
    """Usage instructions with one section per configured usage text."""
