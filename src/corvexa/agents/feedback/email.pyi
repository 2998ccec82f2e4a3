# hand-written: the settings are read from the environment at import
"""
E-mails of the feedback tickets: address check, SMTP sending over STARTTLS, the requester's confirmation and the support team's notice.
"""

import logging
from typing import Any

from corvexa.agents.feedback.storage import Ticket as Ticket

logger: logging.Logger
SMTP_HOST: str
SMTP_PORT: int
SMTP_USER: str
SMTP_PASSWORD: str
SMTP_FROM: str
FEEDBACK_EMAIL_DESTINO: str
SMTP_CONFIGURED: bool
SMTP_TIMEOUT: float
_email_config: dict[str, Any]

def _validar_email(email: str) -> bool:
    """Whether the address has the form local@domain.tld (ASCII letters, digits and ._%+- only)."""

def _enviar_email(destinatario: str, assunto: str, corpo_html: str, corpo_texto: str | None = None) -> bool:
    """
    Sends one HTML e-mail (with an optional plain-text alternative) over STARTTLS with login; True when the server accepted it, False otherwise. Blocks for the SMTP conversation.
    """

def _gerar_email_confirmacao(ticket: Ticket, email_config: dict[str, Any] | None = None) -> str:
    """The HTML body of the e-mail confirming a new ticket to its requester."""

def _gerar_email_equipe(ticket: Ticket, email_config: dict[str, Any] | None = None) -> str:
    """The HTML body of the notice telling the support team about a new ticket."""
