"""
Scheduling tools that hand every operation to the client system for persistence.
"""

import agents.tool


list_available_slots: agents.tool.FunctionTool = ...

create_appointment: agents.tool.FunctionTool = ...

cancel_appointment: agents.tool.FunctionTool = ...

reschedule_appointment: agents.tool.FunctionTool = ...

SLOTWORK: list = ...

def filter_slotwork(tools: object | None, *, allow_create: object | None = True, allow_reschedule: object | None = True, allow_cancel: object | None = True) -> list:
    """
    A new list of `tools` without the write tools whose permission flag is false.
    """

def disabled_action_labels(*, allow_create: object | None = True, allow_reschedule: object | None = True, allow_cancel: object | None = True) -> list:
    """
    Canonical names of the write actions whose permission flag is false (create, reschedule, cancel).
    """
