"""Feedback tickets: the ticket store, the ticket e-mails, the feedback agent and its tools."""

from .agent import FeedbackAgent, create_feedback_agent, make_feedback_tools
from .storage import Ticket, TicketPriority, TicketStatus, TicketType, configure_feedback_storage

__all__ = [
    "FeedbackAgent",
    "Ticket",
    "TicketPriority",
    "TicketStatus",
    "TicketType",
    "configure_feedback_storage",
    "create_feedback_agent",
    "make_feedback_tools",
]
