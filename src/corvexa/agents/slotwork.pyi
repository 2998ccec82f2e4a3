"""
Scheduling tools that hand every operation to the client system for persistence.
"""

from typing import Any

import agents.tool


list_available_slots: agents.tool.FunctionTool = ...

create_appointment: agents.tool.FunctionTool = ...

cancel_appointment: agents.tool.FunctionTool = ...

reschedule_appointment: agents.tool.FunctionTool = ...

SLOTWORK: list[agents.tool.FunctionTool] = ...

def filter_slotwork(tools: list[Any], *, allow_create: bool = True, allow_reschedule: bool = True, allow_cancel: bool = True) -> list[Any]:
    """
    A new list of `tools` without the write tools whose permission flag is false.
    """

def disabled_action_labels(*, allow_create: bool = True, allow_reschedule: bool = True, allow_cancel: bool = True) -> list[str]:
    """
    Canonical names of the write actions whose permission flag is false (create, reschedule, cancel).
    """
