"""Stream one conversation turn through a triage -> answer-agent handoff and print the
server-sent-events frames a host would write to its HTTP response.

The agents are the library's own (Portuguese instructions built from the client's settings);
only their models are scripted, so the example runs offline: triage says something (held
back, then dropped when it hands off) and the answer agent replies (streamed live). A last
SSE comment line names the text that was held back.
"""

import asyncio
import os

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from agents import ItemHelpers, Runner  # noqa: E402
from agents.testing import ScriptedModel, assistant_message, function_call  # noqa: E402

from corvexa.agents import create_answer_agent, create_triage_agent  # noqa: E402
from corvexa.streaming import (  # noqa: E402
    ChatStreamEvent,
    await_input_guardrails,
    format_sse,
    iter_visible_text_deltas,
)
from corvexa.utils.roundcap import get_default_roundcap  # noqa: E402


async def main() -> None:
    answer = create_answer_agent(
        answer_template="Pedidos são entregues em até 2 dias úteis, das 8h às 18h.",
        style_instructions="Seja cordial e breve.",
        model=ScriptedModel([[assistant_message("Seu pedido chega amanhã, entre 8h e 12h. 📦")]]),
    )
    triage = create_triage_agent(
        keywords_text="pedido, entrega, prazo",
        model=ScriptedModel(
            [[assistant_message("Vou encaminhar..."), function_call("transfer_to_answer_agent", {}, call_id="h1")]]
        ),
    )
    triage.handoffs = [answer]
    result = Runner.run_streamed(triage, "Quando chega meu pedido?", max_turns=get_default_roundcap())
    if await await_input_guardrails(result):
        print(format_sse(ChatStreamEvent(type="error", payload={"error": "out_of_scope", "no_reply_reason": "out_of_scope"})), end="")
        return
    async for chunk in iter_visible_text_deltas(result, starting_agent=triage):
        print(format_sse(ChatStreamEvent(type="delta", text=chunk)), end="")
    final = "" if result.final_output is None else str(result.final_output)
    print(format_sse(ChatStreamEvent(type="done", payload={"response": final})), end="")
    # What triage said before handing off never reached the stream; say so as an SSE comment
    # line, which clients ignore.
    held_back = " ".join(
        ItemHelpers.text_message_output(item)
        for item in result.new_items
        if item.type == "message_output_item" and item.agent is triage
    )
    if held_back:
        print(f": the triage agent's text {held_back!r} was held back and dropped when it handed off")


if __name__ == "__main__":
    asyncio.run(main())
