# hand-written: the prompt records are dataclasses made at import
"""Interview Agent prompts."""

import dataclasses


INTERVIEW_INTRO: str
INTERVIEW_MODULES: str
INTERVIEW_READ: str
INTERVIEW_SUMMARY: str
INTERVIEW_EXTRACT: str
INTERVIEW_ANALYZE: str
INTERVIEW_VERIFY: str
INTERVIEW_REVIEW: str
INTERVIEW_OUTPUT: str

def get_interview_prompt(interview_template: str = '', interview_questions: str = '') -> str:
    """
    The interview agent's instructions for the client's topic routing and configured questions.
    """

@dataclasses.dataclass
class InterviewPromptBuilder:
    """Builder for Interview Agent prompts."""

    interview_template: str = ''
    interview_questions: str = ''

    def build(self) -> str:
        """Build the complete interview agent prompt."""
