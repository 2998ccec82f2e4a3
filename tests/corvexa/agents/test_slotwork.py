"""Scheduling stub tools: schemas as function_tool derives them, replies, permission filter."""

import json
from typing import Optional

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.testing import ScriptedModel, assistant_message, function_call

from corvexa.agents import slotwork
from corvexa.agents.slotwork import (
    SLOTWORK,
    _stub_payload,
    disabled_action_labels,
    filter_slotwork,
)
from tests.support.scripted import TOOL_FAILURE_TEXTS


# Reference signatures and documentation texts: the strict schema of each native tool must be
# what the SDK derives from them.
def list_available_slots(
    start_date: str,
    end_date: str,
    professional_id: Optional[str] = None,
    location_id: Optional[str] = None,
) -> str:
    """List available appointment slots in the given window.

    Args:
        start_date: ISO date (YYYY-MM-DD) the search starts at, inclusive.
        end_date: ISO date the search ends at, inclusive.
        professional_id: Optional filter by professional/staff identifier.
        location_id: Optional identifier of the service location chosen by the user.
    """


def create_appointment(
    slot_id: str, patient_id: str, notes: Optional[str] = None, location_id: Optional[str] = None
) -> str:
    """Book a previously listed slot for the given patient.

    Args:
        slot_id: Identifier of the slot returned by ``list_available_slots``.
        patient_id: Identifier of the patient/customer.
        notes: Optional free-form notes attached to the appointment.
        location_id: Optional identifier of the service location chosen by the user.
    """


def cancel_appointment(appointment_id: str, reason: Optional[str] = None) -> str:
    """Cancel an existing appointment.

    Args:
        appointment_id: Identifier of the appointment to cancel.
        reason: Optional human-readable reason captured for audit.
    """


def reschedule_appointment(
    appointment_id: str, new_slot_id: str, location_id: Optional[str] = None
) -> str:
    """Move an existing appointment to a different slot.

    Args:
        appointment_id: Identifier of the appointment to move.
        new_slot_id: Identifier of the new slot.
        location_id: Optional identifier of the service location chosen by the user.
    """


REFERENCES = [list_available_slots, create_appointment, cancel_appointment, reschedule_appointment]


@pytest.mark.parametrize("reference", REFERENCES, ids=lambda f: f.__name__)
def test_tool_matches_function_tool_of_the_documented_signature(reference):
    tool = getattr(slotwork, reference.__name__)
    expected = function_tool(reference)
    assert isinstance(tool, FunctionTool)
    assert tool.name == expected.name
    assert tool.description == expected.description
    assert tool.params_json_schema == expected.params_json_schema
    assert tool.strict_json_schema is True


def test_slotwork_order():
    assert [t.name for t in SLOTWORK] == [
        "list_available_slots",
        "create_appointment",
        "cancel_appointment",
        "reschedule_appointment",
    ]


async def _invoke(tool, args):
    return await tool.on_invoke_tool(None, json.dumps(args))


@pytest.mark.parametrize(
    ("tool", "args", "expected"),
    [
        (
            "list_available_slots",
            {"start_date": "2025-03-01", "end_date": "2025-03-07", "professional_id": None, "location_id": None},
            '{"status": "pending_client_persist", "operation": "list_available_slots", '
            '"start_date": "2025-03-01", "end_date": "2025-03-07"}',
        ),
        (
            "create_appointment",
            {"slot_id": "s1", "patient_id": "p9", "notes": "", "location_id": "loc-2"},
            '{"status": "pending_client_persist", "operation": "create_appointment", '
            '"slot_id": "s1", "patient_id": "p9", "notes": "", "location_id": "loc-2"}',
        ),
        (
            "create_appointment",
            {"slot_id": "s1", "patient_id": "p9", "notes": "Paciente prefere atendimento à tarde ção"},
            '{"status": "pending_client_persist", "operation": "create_appointment", '
            '"slot_id": "s1", "patient_id": "p9", "notes": "Paciente prefere atendimento à tarde ção"}',
        ),
        (
            "cancel_appointment",
            {"appointment_id": "a1", "reason": None},
            '{"status": "pending_client_persist", "operation": "cancel_appointment", "appointment_id": "a1"}',
        ),
        (
            "reschedule_appointment",
            {"appointment_id": "a1", "new_slot_id": "not-a-slot", "location_id": None},
            '{"status": "pending_client_persist", "operation": "reschedule_appointment", '
            '"appointment_id": "a1", "new_slot_id": "not-a-slot"}',
        ),
    ],
)
async def test_stub_replies_are_exact_json(tool, args, expected):
    assert await _invoke(getattr(slotwork, tool), args) == expected


@pytest.mark.parametrize(
    "args",
    [{"start_date": None, "end_date": "2025-03-07"}, {"start_date": 1, "end_date": "x"}, {"end_date": "x"}],
)
async def test_bad_arguments_answer_the_failure_text(args):
    assert await _invoke(slotwork.list_available_slots, args) in TOOL_FAILURE_TEXTS


def test_stub_payload():
    assert _stub_payload("op", b="1", a=None, c="") == (
        '{"status": "pending_client_persist", "operation": "op", "b": "1", "c": ""}'
    )
    with pytest.raises(TypeError, match="operation"):
        _stub_payload(None)


async def test_scheduling_agent_turn_calls_a_stub_with_location():
    model = ScriptedModel(
        [
            [
                function_call(
                    "create_appointment",
                    {"slot_id": "s1", "patient_id": "p1", "notes": None, "location_id": "centro"},
                    call_id="c1",
                )
            ],
            [assistant_message("Agendamento solicitado.")],
        ]
    )
    agent = Agent(name="Scheduling Agent", model=model, tools=filter_slotwork(SLOTWORK))
    result = await Runner.run(agent, "quero marcar")
    outputs = [i.output for i in result.new_items if i.type == "tool_call_output_item"]
    assert [json.loads(o) for o in outputs] == [
        {
            "status": "pending_client_persist",
            "operation": "create_appointment",
            "slot_id": "s1",
            "patient_id": "p1",
            "location_id": "centro",
        }
    ]
    assert result.final_output == "Agendamento solicitado."


FLAG_CASES = [
    ({}, ["list_available_slots", "create_appointment", "cancel_appointment", "reschedule_appointment"], []),
    (
        {"allow_cancel": False},
        ["list_available_slots", "create_appointment", "reschedule_appointment"],
        ["cancel_appointment"],
    ),
    (
        {"allow_create": 0, "allow_reschedule": None, "allow_cancel": ""},
        ["list_available_slots"],
        ["create_appointment", "reschedule_appointment", "cancel_appointment"],
    ),
]


@pytest.mark.parametrize(("flags", "kept", "labels"), FLAG_CASES)
def test_filter_and_labels_agree(flags, kept, labels):
    filtered = filter_slotwork(SLOTWORK, **flags)
    assert [t.name for t in filtered] == kept
    assert filtered is not SLOTWORK
    assert disabled_action_labels(**flags) == labels
    assert set(labels) == {t.name for t in SLOTWORK} - set(kept)


def test_filter_keeps_replacements_and_nameless_items_and_drops_duplicates():
    class Replacement:
        def __init__(self, name):
            self.name = name

    nameless = object()
    mine = Replacement("lookup_patient")
    tools = [Replacement("create_appointment"), mine, nameless, Replacement("create_appointment")]
    assert filter_slotwork(tools, allow_create=False) == [mine, nameless]


def test_filter_argument_errors():
    with pytest.raises(TypeError, match="tools"):
        filter_slotwork(tuple(SLOTWORK))
    with pytest.raises(TypeError):
        filter_slotwork(SLOTWORK, False)
    with pytest.raises(TypeError):
        disabled_action_labels(False)


@pytest.mark.parametrize(
    ("raw", "slot_id"),
    [
        ('{"slot_id": "\\ud800", "patient_id": "p"}', "\ud800"),  # escaped in the JSON text
        ('{"slot_id": "a\ud800", "patient_id": "p"}', "a\ud800"),  # the character itself
        ('{"slot_id": "a", "patient_id": "p"}\ud800', None),  # outside the JSON value
        ("\ud800", None),
    ],
    ids=["escaped", "raw-in-string", "trailing", "alone"],
)
async def test_lone_surrogates_in_arguments_never_crash_the_tool(raw, slot_id):
    reply = await slotwork.create_appointment.on_invoke_tool(None, raw)
    if slot_id is None:
        assert reply in TOOL_FAILURE_TEXTS
    else:
        assert json.loads(reply)["slot_id"] == slot_id
