"""Small helpers for scripted Agents SDK runs (no network: `agents.testing.ScriptedModel`).

    model = scripted_model(
        say("Vou transferir."),            # one model turn: text
        handoff_to(specialist),            # one model turn: the handoff tool call
        say("Olá!", chunks=["Ol", "á!"]),  # streamed in exactly these deltas
    )

A streamed run (`Runner.run_streamed`) turns a text step into raw "response.output_text.delta"
events, and a tool-call step into "response.function_call_arguments.delta" events.
"""

from __future__ import annotations

import itertools
from typing import Any, Sequence

from agents import Agent
from agents.handoffs import Handoff
from agents.testing import ModelStep, ScriptedModel, assistant_message, function_call

_ids = itertools.count(1)

# What the SDK answers the model for a failing function tool made without options: a fixed text
# that never carries the exception's words (0.25 and later say the first, 0.23-0.24 the second).
TOOL_FAILURE_TEXTS = (
    "An error occurred while running the tool.",
    "An error occurred while running the tool. Please try again.",
)


def say(text: str, *, chunks: Sequence[str] | None = None) -> ModelStep:
    """A model turn answering `text`; with `chunks`, each chunk is its own streamed delta."""
    if not chunks:
        return ModelStep(output=[assistant_message(text, item_id=f"msg_{next(_ids)}")])
    assert "".join(chunks) == text, "chunks must join to the text"
    item_id = f"msg_{next(_ids)}"
    output = [assistant_message(text, item_id=item_id)]
    events = _text_events(item_id, list(chunks), text)
    return ModelStep.stream(events, output=output)


def call_tool(name: str, arguments: Any, *, text: str | None = None, call_id: str | None = None) -> ModelStep:
    """A model turn calling the function tool `name` (arguments: dict or JSON text)."""
    output = [assistant_message(text, item_id=f"msg_{next(_ids)}")] if text else []
    output.append(function_call(name, arguments, call_id=call_id or f"call_{next(_ids)}"))
    return ModelStep(output=output)


def handoff_to(target: Agent[Any] | str, *, text: str | None = None) -> ModelStep:
    """A model turn calling the handoff tool of `target` (an agent, or the tool name)."""
    name = target if isinstance(target, str) else Handoff.default_tool_name(target)
    return call_tool(name, {}, text=text)


def scripted_model(*steps: ModelStep) -> ScriptedModel:
    return ScriptedModel(list(steps))


def _text_events(item_id: str, chunks: list[str], text: str) -> list[Any]:
    """The raw Responses events of one streamed text message, one delta per chunk."""
    from openai.types.responses import (
        ResponseCompletedEvent,
        ResponseContentPartAddedEvent,
        ResponseContentPartDoneEvent,
        ResponseCreatedEvent,
        ResponseOutputItemAddedEvent,
        ResponseOutputItemDoneEvent,
        ResponseOutputMessage,
        ResponseOutputText,
        ResponseTextDeltaEvent,
        ResponseTextDoneEvent,
    )
    from openai.types.responses import Response

    def part(value: str) -> ResponseOutputText:
        return ResponseOutputText(type="output_text", text=value, annotations=[], logprobs=[])

    def message(status: str, content: list) -> ResponseOutputMessage:
        return ResponseOutputMessage(id=item_id, type="message", role="assistant", status=status, content=content)

    def response(status: str, output: list) -> Response:
        return Response(id=f"resp_{item_id}", created_at=0, model="scripted-model", object="response",
                        output=output, tool_choice="none", tools=[], top_p=None, parallel_tool_calls=False,
                        status=status)

    seq = itertools.count()
    events: list[Any] = [
        ResponseCreatedEvent(type="response.created", response=response("in_progress", []), sequence_number=next(seq)),
        ResponseOutputItemAddedEvent(type="response.output_item.added", output_index=0,
                                     item=message("in_progress", []), sequence_number=next(seq)),
        ResponseContentPartAddedEvent(type="response.content_part.added", item_id=item_id, output_index=0,
                                      content_index=0, part=part(""), sequence_number=next(seq)),
    ]
    for chunk in chunks:
        events.append(ResponseTextDeltaEvent(type="response.output_text.delta", item_id=item_id, output_index=0,
                                             content_index=0, delta=chunk, logprobs=[], sequence_number=next(seq)))
    done = message("completed", [part(text)])
    events += [
        ResponseTextDoneEvent(type="response.output_text.done", item_id=item_id, output_index=0, content_index=0,
                              text=text, logprobs=[], sequence_number=next(seq)),
        ResponseContentPartDoneEvent(type="response.content_part.done", item_id=item_id, output_index=0,
                                     content_index=0, part=part(text), sequence_number=next(seq)),
        ResponseOutputItemDoneEvent(type="response.output_item.done", output_index=0, item=done,
                                    sequence_number=next(seq)),
        ResponseCompletedEvent(type="response.completed", response=response("completed", [done]),
                               sequence_number=next(seq)),
    ]
    return events


def input_guardrail(*, trip: bool = False, raises: BaseException | None = None, parallel: bool = True,
                    delay: float = 0.0, name: str = "scripted_check") -> Any:
    """An `agents.InputGuardrail` that trips, passes or raises, after `delay` seconds."""
    import asyncio

    from agents import GuardrailFunctionOutput, InputGuardrail

    async def check(ctx: Any, agent: Any, input: Any) -> GuardrailFunctionOutput:
        if delay:
            await asyncio.sleep(delay)
        if raises is not None:
            raise raises
        return GuardrailFunctionOutput(output_info={"checked": True}, tripwire_triggered=trip)

    return InputGuardrail(guardrail_function=check, name=name, run_in_parallel=parallel)
