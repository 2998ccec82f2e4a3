"""Instructions of the knowledge agent."""



def get_knowledge_prompt(knowledge_about: str = '', knowledge_template: str = '', knowledge_format: str = '', knowledge_instructions: str = '', has_rag: bool = False) -> str:
    """
    Knowledge instructions: the domain, the search step (with or without documents) and the client's template, format and extra instructions.
    """
