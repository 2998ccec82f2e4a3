"""
Log configuration for host processes: text or JSON lines on standard error, secrets masked.
"""

import logging
from typing import TextIO


class JSONFormatter(logging.Formatter):
    """
    Formats a record as one JSON object on one line: ts, level, logger, msg and, when the record carries an exception, its traceback.
    """

    def format(self, record: logging.LogRecord) -> str:
        """The JSON text of one record, without the line break."""

class TextFormatter(logging.Formatter):
    """
    logging.Formatter whose lines show the control characters of a record (line breaks, terminal escapes) as escapes, so that one record is one line; a traceback keeps its own lines.
    """

    def format(self, record: logging.LogRecord) -> str:
        """The formatted text of one record, its control characters escaped."""

class MaskingStreamHandler(logging.StreamHandler[TextIO]):
    """
    A StreamHandler whose lines show URLs without credentials, query or fragment values, and the values of the library's secret settings as [redacted], whoever logged them.
    """

    def format(self, record: logging.LogRecord) -> str:
        """The formatter's text for the record, secrets masked."""

def mask_secrets(text: str) -> str:
    """
    The text as the installed handler writes it: every URL without credentials and with its query and fragment values as ***, and every secret value of the process (the secret settings such as ROUTER_SECRET, CORVEXA_TYPED_API_KEY, ESCALATION_WEBHOOK_SECRET, the back-end keys and SMTP_PASSWORD; keys given through rotate_credentials or ProviderConfig; the credentials of the URL settings) as [redacted], each only as a whole token. For hosts that format other libraries' log lines; the library's own records are masked already.
    """

def configure_logging() -> None:
    """
    Routes the library's logs to standard error once per process: CORVEXA_LOG_FORMAT picks "text" (default) or "json" lines, CORVEXA_LOG_LEVEL the root level (default INFO). Later calls change nothing while the installed handler is in place.
    """
