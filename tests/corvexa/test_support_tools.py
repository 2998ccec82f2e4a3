"""Function tools built natively, argument checks and the JSON encoder, as an agent run sees them."""

import json

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.testing import ScriptedModel, assistant_message, function_call

from corvexa_probes import bridge as probe
from tests.support.scripted import TOOL_FAILURE_TEXTS


def _tool_output(result):
    return [item.output for item in result.new_items if item.type == "tool_call_output_item"]


async def test_native_tool_runs_inside_an_agent_turn():
    tool = probe.make_echo_tool(None)
    assert isinstance(tool, FunctionTool)

    def echo(text: str) -> str:
        """Repeats the text."""

    reference = function_tool(echo)
    assert tool.params_json_schema == reference.params_json_schema
    assert (tool.name, tool.description) == (reference.name, reference.description)

    model = ScriptedModel(
        [
            [function_call("echo", {"text": "olá"}, call_id="c1")],
            [assistant_message("pronto")],
        ]
    )
    result = await Runner.run(Agent(name="A", model=model, tools=[tool]), "oi")
    assert _tool_output(result) == ["eco: olá"]
    assert result.final_output == "pronto"


@pytest.mark.parametrize(
    ("fail_with", "arguments"),
    [(ValueError("secret detail"), {"text": "x"}), (None, "{not json"), (None, "[1, 2]")],
)
async def test_tool_failures_answer_the_default_text_and_never_end_the_run(fail_with, arguments):
    tool = probe.make_echo_tool(fail_with)
    model = ScriptedModel(
        [[function_call("echo", arguments, call_id="c1")], [assistant_message("ok")]]
    )
    result = await Runner.run(Agent(name="A", model=model, tools=[tool]), "oi")
    [output] = _tool_output(result)
    assert output in TOOL_FAILURE_TEXTS
    assert result.final_output == "ok"


async def test_tool_lets_cancellation_through():
    import asyncio

    tool = probe.make_echo_tool(asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await tool.on_invoke_tool(None, '{"text": "x"}')


@pytest.mark.parametrize(
    "value",
    [
        {"a": 1, "b": [1.5, None, True, False], "c": {"d": "é😀\n\t\"\\\x01"}},
        {"n": -0.0, "big": 10**30, "f": 1e-7},
        {1: "int key", None: "none key"},  # keys the json module converts
        {"t": (1, 2)},
        {"nan": float("nan")},
        {"x": "\ud800"},  # lone surrogate: left to the json module
    ],
)
def test_json_encoder_matches_the_json_module(value):
    expected = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    assert probe.json_compact(value) == expected


def test_json_encoder_refuses_what_has_no_json_form():
    with pytest.raises(TypeError):
        probe.json_compact({"x": object()})


@pytest.mark.parametrize("value", [1, b"x", type("S", (str,), {})("sub"), None])
def test_exact_type_check_names_parameter_and_types(value):
    with pytest.raises(TypeError, match=r"^text must be str, not \w+$"):
        probe.check_str(value)


async def test_a_failed_conversion_inside_the_tool_answers_the_failure_text():
    # The probe converts its argument to UTF-8 bytes, which a lone surrogate cannot become.
    tool = probe.make_echo_tool(None)
    assert await tool.on_invoke_tool(None, json.dumps({"text": "olá"})) == "eco: olá"
    assert await tool.on_invoke_tool(None, json.dumps({"text": "\ud800"})) in TOOL_FAILURE_TEXTS
