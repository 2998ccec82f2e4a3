# hand-written: the prompt records are dataclasses made at import
"""Flow Agent prompts."""

import dataclasses


FLOW_INTRO: str
FLOW_MODULES: str
FLOW_READ: str
FLOW_SUMMARY: str
FLOW_REVIEW: str
FLOW_OUTPUT: str

def get_flow_prompt(flow_template: str = '', flow_keywords: str = '') -> str:
    """
    The flow agent's instructions for the client's topic list and routing keywords.
    """

@dataclasses.dataclass
class FlowPromptBuilder:
    """Builder for Flow Agent prompts."""

    flow_template: str = ''
    flow_keywords: str = ''

    def build(self) -> str:
        """Build the complete flow agent prompt."""
