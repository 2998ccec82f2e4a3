"""
Log configuration for host processes: text or JSON lines on standard error.
"""

import logging


class JSONFormatter(logging.Formatter):
    """
    Formats a record as one JSON object on one line: ts, level, logger, msg and, when the record carries an exception, its traceback.
    """

    def format(self, record: logging.LogRecord) -> str:
        """The JSON text of one record, without the line break."""

def configure_logging() -> None:
    """
    Routes the library's logs to standard error once per process: CORVEXA_LOG_FORMAT picks "text" (default) or "json" lines, CORVEXA_LOG_LEVEL the root level (default INFO). Later calls change nothing while the installed handler is in place.
    """
