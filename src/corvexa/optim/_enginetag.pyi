"""
Model-spec strings (routing prefix plus model id) for optimisers, composed from provider names.
"""



def compose_lm_model_string(provider: str, model: str, azure_deployment: str | None = None) -> str:
    """
    The routing-prefixed model spec: "azure/<deployment or model>" for Azure, else the provider's prefix ("openai/" for unknown providers) followed by the model.
    """
