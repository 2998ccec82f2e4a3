"""Flow Agent prompts."""

import dataclasses


FLOW_INTRO: str = ...

FLOW_MODULES: str = ...

FLOW_READ: str = ...

FLOW_SUMMARY: str = ...

FLOW_REVIEW: str = ...

FLOW_OUTPUT: str = ...

def get_flow_prompt(flow_template: str = '', flow_keywords: str = '') -> str:
    """
    The flow agent's instructions for the client's topic list and routing keywords.
    """

class FlowPromptBuilder:
    """Builder for Flow Agent prompts."""

    flow_template: str = ''

    flow_keywords: str = ''

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ('flow_template', 'flow_keywords')

    build: instancemethod = ...
