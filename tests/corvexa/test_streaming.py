import asyncio
import dataclasses
import gc
import enum
import json
import logging
import re
import selectors
import sys
import types
import typing
import weakref
from collections import OrderedDict
from types import SimpleNamespace as NS

import pytest
from agents import Agent, RunConfig, Runner, function_tool
from agents.exceptions import InputGuardrailTripwireTriggered, OutputGuardrailTripwireTriggered

from corvexa import streaming
from corvexa.streaming import ChatStreamEvent, await_input_guardrails, format_sse, iter_visible_text_deltas
from tests.support.scripted import call_tool, handoff_to, input_guardrail, say, scripted_model

# ------------------------------------------------------------------------------------------ frames


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


def test_chat_stream_event_record():
    assert typing.get_args(streaming.StreamEventType) == ("delta", "done", "error")
    assert [f.name for f in dataclasses.fields(ChatStreamEvent)] == ["type", "text", "payload"]
    assert ChatStreamEvent.__module__ == "corvexa.streaming"
    assert ChatStreamEvent.__qualname__ == "ChatStreamEvent"

    a, b = ChatStreamEvent("done"), ChatStreamEvent(type="done")
    assert a == b and (a.text, a.payload) == ("", {})
    assert a.payload is not b.payload  # each frame gets its own empty mapping
    assert ChatStreamEvent("delta", "x") != ChatStreamEvent("delta", "y")
    assert repr(ChatStreamEvent("delta", "oi")) == "ChatStreamEvent(type='delta', text='oi', payload={})"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.text = "changed"

    payload = {"k": 1}
    frame = ChatStreamEvent(type="whatever", payload=payload)  # nothing validated or copied
    assert frame.payload is payload and frame.type == "whatever"


ERROR_FRAME = ChatStreamEvent(type="error", payload={"error": "out_of_scope", "no_reply_reason": "out_of_scope"})


@pytest.mark.parametrize(
    "event, expected",
    [
        (ChatStreamEvent(type="delta", text="Olá"), 'event: delta\ndata: {"text":"Olá"}\n\n'),
        (ChatStreamEvent(type="delta", text="a\nb\r\n"), 'event: delta\ndata: {"text":"a\\nb\\r\\n"}\n\n'),
        (ChatStreamEvent(type="delta", text="ção 🎉 \u2028"), 'event: delta\ndata: {"text":"ção 🎉 \u2028"}\n\n'),
        (ChatStreamEvent(type="delta", text="", payload={"ignored": 1}), 'event: delta\ndata: {"text":""}\n\n'),
        (ChatStreamEvent(type="done", text="ignored", payload={"response": "Oi!"}),
         'event: done\ndata: {"response":"Oi!"}\n\n'),
        (ChatStreamEvent(type="done"), "event: done\ndata: {}\n\n"),
        (NS(type="done", text="", payload=None), "event: done\ndata: {}\n\n"),
        (NS(type="error", text="", payload={}), "event: error\ndata: {}\n\n"),
        (ERROR_FRAME, 'event: error\ndata: {"error":"out_of_scope","no_reply_reason":"out_of_scope"}\n\n'),
        (ChatStreamEvent(type="progress", payload={"b": 1, "a": [1.5, None, True]}),
         'event: progress\ndata: {"b":1,"a":[1.5,null,true]}\n\n'),
        (NS(type="done", text="", payload=OrderedDict([("z", "\"q\" \\ \t")])),
         'event: done\ndata: {"z":"\\"q\\" \\\\ \\t"}\n\n'),
    ],
)
def test_format_sse(event, expected):
    assert format_sse(event) == expected
    assert format_sse(event=event) == expected


@pytest.mark.parametrize(
    "payload",
    [
        {"s": "\x00\x1f\x7f\u00e9\u2028 \"/\\", "n": [0, -1, 10**30, 0.1, 1e300, -2.5e-8], "t": (1, 2)},
        {"nested": {"x": [{"y": None}], "ok": False}, 1: "int key"},
        {"deep": nested(["bottom"], 300)},  # deeper than any fast path
        {"ints": [2**63 - 1, -2**63, 2**63, -2**63 - 1, True, False],
         "floats": [1e16, 1e22, 5e-324, -0.0, 1 / 3, float("inf"), float("nan")]},
        {"subclasses": [enum.IntEnum("N", "one")(1), type("F", (float,), {})(2.5),
                        type("S", (str,), {})("sub"), OrderedDict(a=1)], "": {}},
    ],
)
def test_format_sse_data_line_is_compact_json(payload):
    frame = ChatStreamEvent(type="done", payload=payload)
    before = repr(payload)
    first, second = format_sse(frame), format_sse(frame)
    assert first == second and repr(payload) == before
    event_line, data_line, blank, end = first.split("\n")
    assert (event_line, blank, end) == ("event: done", "", "")
    assert data_line == "data: " + json.dumps(payload, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize(
    "event, expected",
    [
        # lone surrogates (a proxy slicing UTF-16 text makes them) are written as JSON escapes, so
        # that the frame encodes to UTF-8 and a client joining the deltas rebuilds the character
        (ChatStreamEvent(type="done", payload={"lone": "\ud800"}), 'event: done\ndata: {"lone":"\\ud800"}\n\n'),
        (ChatStreamEvent(type="delta", text="a\udc80"), 'event: delta\ndata: {"text":"a\\udc80"}\n\n'),
        (ChatStreamEvent(type="delta", text="\ud83d"), 'event: delta\ndata: {"text":"\\ud83d"}\n\n'),
        (ChatStreamEvent(type="delta", text="—\"\ude00\n"), 'event: delta\ndata: {"text":"—\\"\\ude00\\n"}\n\n'),
        (ChatStreamEvent(type="delta", text="😀\udfff"), 'event: delta\ndata: {"text":"😀\\udfff"}\n\n'),
        # the json module's own output (a payload with a non-text key) is escaped the same way
        (ChatStreamEvent(type="done", payload={1: "\ud83d", "k": float("nan")}),
         'event: done\ndata: {"1":"\\ud83d","k":NaN}\n\n'),
        (NS(type="\udc80", text="", payload={}), "event: \udc80\ndata: {}\n\n"),
        (NS(type=None, text="", payload={"n": 1}), 'event: None\ndata: {"n":1}\n\n'),
    ],
)
def test_format_sse_escapes_lone_surrogates(event, expected):
    assert format_sse(event) == expected


def test_format_sse_halves_of_a_character_join_back():
    frames = [format_sse(ChatStreamEvent(type="delta", text=half)) for half in ("Oi \ud83d", "\ude00!")]
    for frame in frames:
        frame.encode("utf-8")  # what the ASGI server does with it
    texts = [json.loads(f.split("data: ", 1)[1])["text"] for f in frames]
    joined = json.loads('"' + "".join(f.split('"text":"', 1)[1].rsplit('"}', 1)[0] for f in frames) + '"')
    assert texts == ["Oi \ud83d", "\ude00!"] and joined == "Oi 😀!"


def test_format_sse_reads_the_event_attributes():
    with pytest.raises(AttributeError):
        format_sse(None)
    with pytest.raises(AttributeError):
        format_sse(NS(type="done", text=""))


def test_format_sse_unencodable_payload_is_a_type_error():
    cyclic: dict = {}
    cyclic["self"] = cyclic
    for payload in ({"when": object()}, {"set": {1, 2}}, cyclic, {"n": [10**5000]}):
        with pytest.raises(TypeError):
            format_sse(ChatStreamEvent(type="done", payload=payload))
    with pytest.raises(TypeError):
        format_sse(ChatStreamEvent(type="delta", text=b"bytes"))


class Kind:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("kind", ["a\nb", "done\r", "\r\n", "\n", "x\ud800\n", Kind("done\ndata: {}")])
def test_format_sse_refuses_an_event_type_that_would_inject_lines(kind):
    with pytest.raises(ValueError, match="CR or LF"):
        format_sse(NS(type=kind, text="", payload={}))


def test_format_sse_event_type_other_separators_are_text():
    assert format_sse(NS(type="a\u2028b\x0b", text="", payload={})) == "event: a\u2028b\x0b\ndata: {}\n\n"
    assert format_sse(NS(type=Kind("progresso"), text="", payload={})) == "event: progresso\ndata: {}\n\n"


def escaped_surrogates(text):
    return re.sub("[\ud800-\udfff]", lambda m: f"\\u{ord(m[0]):04x}", text)


SPECIALS = [chr(c) for c in range(0x20)] + ['"', "\\", "\x7f", "/", "\u2028", "\ud800", "\udfff"]


@pytest.mark.parametrize("filler", ["a", "é", "ş", "😀"])  # 1-byte ASCII and Latin-1, 2-byte, 4-byte storage
def test_format_sse_escapes_each_character_as_the_json_module(filler):
    # each special character at every position of a text longer than one block of eight
    texts = [filler * i + special + filler * (18 - i) for special in SPECIALS for i in range(19)]
    texts += ["", "\ud83d", "\udc00\ud800", "ab\ud83d\ude00", "é" * 7 + "\ud800"]
    for text in texts:
        for event, body in ((ChatStreamEvent(type="delta", text=text), {"text": text}),
                            (ChatStreamEvent(type="done", payload={text: [text, 1]}), {text: [text, 1]})):
            expected = escaped_surrogates(json.dumps(body, separators=(",", ":"), ensure_ascii=False))
            assert format_sse(event) == f"event: {event.type}\ndata: {expected}\n\n"


def test_format_sse_leaves_no_utf8_copy_on_the_callers_strings():
    import ctypes

    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    as_utf8.argtypes, as_utf8.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_char_p

    def fresh(text):
        return "".join(list(text))

    texts = [fresh("ação 📦 nº 1"), fresh("resposta em português"), fresh("ção"), fresh("chave ç"), fresh("tipo ç")]
    sizes = [sys.getsizeof(t) for t in texts]
    delta, value, key, kind = texts[0], texts[2], texts[3], texts[4]
    format_sse(ChatStreamEvent(type="delta", text=delta))
    format_sse(NS(type=kind, text="", payload={key: [value, {"x": texts[1]}]}))
    assert [sys.getsizeof(t) for t in texts] == sizes
    as_utf8(delta, None)  # what a UTF-8 round trip leaves behind, and the check above would see
    assert sys.getsizeof(delta) > sizes[0]


# ------------------------------------------------------------------------------------------ helpers


class Tap:
    """Wraps a streamed result, recording what its event stream has delivered so far."""

    def __init__(self, result):
        self.result, self.seen, self.ended, self.calls = result, [], False, 0

    def stream_events(self, *args):
        assert args == ()
        self.calls += 1

        async def relay():
            async for event in self.result.stream_events():
                self.seen.append(event)
                yield event
            self.ended = True

        return relay()

    def __getattr__(self, name):
        return getattr(self.result, name)


async def visible(result, starting_agent):
    """[(chunk, stream already ended when it arrived)]."""
    tap = Tap(result)
    return [(chunk, tap.ended) async for chunk in iter_visible_text_deltas(tap, starting_agent=starting_agent)]


@function_tool
def send_email(to: str) -> str:
    """Sends the summary by e-mail."""
    return f"enviado para {to}"


def network(triage_steps, specialist_steps, *, triage_guardrails=()):
    specialist = Agent(name="Specialist Agent", tools=[send_email], model=scripted_model(*specialist_steps))
    triage = Agent(name="Triage Agent", handoffs=[specialist], model=scripted_model(*triage_steps),
                   input_guardrails=list(triage_guardrails))
    specialist.handoffs = [triage]
    return triage, specialist


# --------------------------------------------------------------------- visible text, real SDK runs


async def test_handoff_drops_the_starting_agents_text():
    triage, _ = network(
        [handoff_to("transfer_to_specialist_agent", text="Vou te transferir.")],
        [say("Olá, sou o especialista.", chunks=["Olá, ", "sou o ", "especialista."])],
    )
    result = Runner.run_streamed(triage, "quero falar com alguém")
    assert await await_input_guardrails(result) is None
    chunks = await visible(result, triage)
    assert chunks == [("Olá, ", False), ("sou o ", False), ("especialista.", False)]  # live, in order
    assert result.final_output == "Olá, sou o especialista."


async def test_run_without_handoff_yields_its_text_at_the_end():
    triage, _ = network([say("Bom dia! Como posso ajudar?", chunks=["Bom dia! ", "Como posso ", "ajudar?"])], [])
    result = Runner.run_streamed(triage, "oi")
    assert await visible(result, triage) == [("Bom dia! ", True), ("Como posso ", True), ("ajudar?", True)]


async def test_text_streams_live_after_control_returns_and_tool_arguments_stay_hidden():
    triage, _ = network(
        [handoff_to("transfer_to_specialist_agent", text="Transferindo."), say("De volta!", chunks=["De ", "volta!"])],
        [call_tool("send_email", {"to": "ana.souza@example.com.br"}),
         handoff_to("transfer_to_triage_agent", text="E-mail enviado. ")],
    )
    result = Runner.run_streamed(triage, "mande o resumo por e-mail")
    tap = Tap(result)
    got = []
    async for chunk in iter_visible_text_deltas(tap, starting_agent=triage):
        got.append(chunk)
        assert not tap.ended and tap.seen[-1].data.delta == chunk  # handed on as soon as it arrived
    assert got == ["E-mail enviado. ", "De ", "volta!"]
    assert "ana.souza@example.com.br" not in "".join(got)
    # the address did travel through the raw stream, as tool-call argument deltas
    assert any("ana.souza" in str(getattr(e.data, "delta", "")) for e in tap.seen if e.type == "raw_response_event")
    assert tap.calls == 1


async def test_tool_arguments_hidden_without_handoff():
    triage = Agent(name="Triage Agent", tools=[send_email], model=scripted_model(
        call_tool("send_email", {"to": "joao@example.com"}, text="Enviando "), say("Pronto.")))
    result = Runner.run_streamed(triage, "manda")
    assert [c for c, _ in await visible(result, triage)] == ["Enviando ", "Pronto."]


# --------------------------------------------------------------------- guardrail wait, real SDK runs


async def run_and_wait(agent, **kw):
    result = Runner.run_streamed(agent, "qual a cotação do bitcoin?", run_config=kw.get("run_config"))
    try:
        if "wait_config" in kw:
            return await await_input_guardrails(result, run_config=kw["wait_config"]), result
        return await await_input_guardrails(result), result
    finally:
        result.cancel()


async def test_parallel_guardrail_trip_is_reported():
    triage, _ = network([say("Não deveria aparecer.")], [],
                        triage_guardrails=[input_guardrail(trip=False), input_guardrail(trip=True, delay=0.01)])
    verdict, result = await run_and_wait(triage)
    assert verdict == "InputGuardrailTripwireTriggered"
    assert [r.output.tripwire_triggered for r in result.input_guardrail_results][-1] is True


async def test_parallel_guardrail_that_passes():
    triage, _ = network([say("Oi.")], [], triage_guardrails=[input_guardrail(trip=False, delay=0.01)])
    result = Runner.run_streamed(triage, "oi")
    assert await await_input_guardrails(result) is None
    assert result._input_guardrails_task.done()
    assert [c async for c in iter_visible_text_deltas(result, starting_agent=triage)] == ["Oi."]


async def test_run_config_guardrail_is_waited_for_only_when_given():
    config = RunConfig(input_guardrails=[input_guardrail(trip=True, delay=0.01)])
    triage, _ = network([say("Oi.")], [])
    verdict, _ = await run_and_wait(triage, run_config=config, wait_config=config)
    assert verdict == "InputGuardrailTripwireTriggered"
    # without the keyword the wait cannot know of the run's own guardrails and does not stall
    verdict, result = await run_and_wait(triage, run_config=config)
    assert verdict is None and not result.input_guardrail_results


async def test_guardrail_that_raises_is_logged_not_a_trip(caplog):
    triage, _ = network([say("Oi.")], [], triage_guardrails=[input_guardrail(raises=RuntimeError("checker down"))])
    with caplog.at_level(logging.ERROR, logger="corvexa.streaming"):
        verdict, _ = await run_and_wait(triage)
    assert verdict is None
    records = [r for r in caplog.records if r.name == "corvexa.streaming"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.ERROR, "streaming: input guardrail task failed")]
    assert records[0].exc_info and "checker down" in str(records[0].exc_info[1])


@pytest.mark.parametrize("guardrails", [[], [input_guardrail(trip=True, parallel=False)]])
async def test_no_parallel_guardrail_returns_at_once(guardrails):
    triage, _ = network([say("Oi.")], [], triage_guardrails=guardrails)
    loop = asyncio.get_running_loop()
    result = Runner.run_streamed(triage, "oi", run_config=RunConfig())
    waited = []
    loop.call_soon(waited.append, True)  # runs as soon as the wait hands the loop over
    try:
        assert await await_input_guardrails(result, run_config=RunConfig()) is None
    finally:
        result.cancel()
    assert waited == []  # returned without waiting on anything
    assert result._input_guardrails_task is None


# --------------------------------------------------------------------- guardrail wait, simplified objects


def tripped(flag):
    return NS(output=NS(tripwire_triggered=flag))


class NamedInput(InputGuardrailTripwireTriggered):
    """A subclass with a name of its own is not the SDK's tripwire."""

    def __init__(self):
        Exception.__init__(self, "x")


InputGuardrailTripwireTriggeredLookalike = type("InputGuardrailTripwireTriggered", (Exception,), {})


@pytest.mark.parametrize(
    "results, stored, expected",
    [
        ([tripped(False), tripped(True)], None, "InputGuardrailTripwireTriggered"),
        ([tripped(True)], OutputGuardrailTripwireTriggered.__new__(OutputGuardrailTripwireTriggered),
         "InputGuardrailTripwireTriggered"),
        ([tripped(False)], OutputGuardrailTripwireTriggered.__new__(OutputGuardrailTripwireTriggered),
         "OutputGuardrailTripwireTriggered"),
        (None, InputGuardrailTripwireTriggeredLookalike(), "InputGuardrailTripwireTriggered"),  # by name alone
        ([], NamedInput(), None),
        ([], ValueError("other"), None),
        ([NS(), NS(output=NS()), NS(output=None), tripped(0)], None, None),
        ((tripped(False), tripped(1)), None, "InputGuardrailTripwireTriggered"),
        (None, None, None),
    ],
)
async def test_verdict_table(results, stored, expected):
    obj = NS(is_complete=True, input_guardrail_results=results, _stored_exception=stored)
    assert await await_input_guardrails(obj) == expected
    assert await await_input_guardrails(streamed_result=obj) == expected


def no_parallel_agent():
    return NS(input_guardrails=[NS(run_in_parallel=False)])


async def test_task_present_is_awaited_and_its_result_read_after():
    obj = NS(current_agent=no_parallel_agent(), input_guardrail_results=[])

    async def guardrails():
        await asyncio.sleep(0.01)
        obj.input_guardrail_results = [tripped(True)]
        return "discarded"

    obj._input_guardrails_task = asyncio.ensure_future(guardrails())
    assert await await_input_guardrails(obj) == "InputGuardrailTripwireTriggered"


async def test_task_that_appears_later_is_found():
    obj = NS(is_complete=False)
    loop = asyncio.get_running_loop()

    async def guardrails():
        obj.input_guardrail_results = [tripped(True)]

    loop.call_later(0.05, lambda: setattr(obj, "_input_guardrails_task", asyncio.ensure_future(guardrails())))
    started = loop.time()
    assert await await_input_guardrails(obj) == "InputGuardrailTripwireTriggered"
    assert loop.time() - started < 1.0


@pytest.mark.parametrize("make_task", [
    lambda: 42,  # not awaitable
    lambda: asyncio.ensure_future(_raise(KeyError("boom"))),
])
async def test_failing_or_unawaitable_task_is_logged_and_dropped(caplog, make_task):
    obj = NS(is_complete=True, _input_guardrails_task=make_task(), input_guardrail_results=None)
    with caplog.at_level(logging.ERROR, logger="corvexa.streaming"):
        assert await await_input_guardrails(obj) is None
    (record,) = [r for r in caplog.records if r.name == "corvexa.streaming"]
    assert record.getMessage() == "streaming: input guardrail task failed" and record.exc_info


async def _raise(exc):
    raise exc


async def test_cancellation_propagates_and_cancels_the_guardrail_task():
    guard = asyncio.ensure_future(asyncio.sleep(3600))
    obj = NS(_input_guardrails_task=guard)
    waiter = asyncio.ensure_future(await_input_guardrails(obj))
    await asyncio.sleep(0.01)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert guard.cancelled()

    cancelled_guard = asyncio.ensure_future(asyncio.sleep(3600))
    cancelled_guard.cancel()
    with pytest.raises(asyncio.CancelledError):
        await await_input_guardrails(NS(_input_guardrails_task=cancelled_guard))


async def test_read_errors_other_than_missing_attributes_propagate():
    class Broken:
        is_complete = True

        @property
        def input_guardrail_results(self):
            raise RuntimeError("broken result")

    with pytest.raises(RuntimeError, match="broken result"):
        await await_input_guardrails(Broken())


class Result:
    """A streamed result that keeps what is working on it (as a host's turn object would)."""

    def stream_events(self):
        return self._events()

    async def _events(self):
        yield update("Other")
        yield raw("a")
        yield raw("b")


async def py_wait(result, **_):
    await result._input_guardrails_task


async def py_visible(result, **_):
    async for event in result.stream_events():
        yield event


@pytest.mark.parametrize("native, python", [(await_input_guardrails, py_wait),
                                            (iter_visible_text_deltas, py_visible)])
async def test_cycles_through_a_suspended_wait_or_filter_are_collected(native, python):
    loop = asyncio.get_running_loop()

    async def alive_after_collect(fn):
        refs = []
        for _ in range(100):
            result = Result()
            if fn in (await_input_guardrails, py_wait):  # result -> task -> wait -> result
                result.is_complete, result._input_guardrails_task = True, loop.create_future()
                result.owner = asyncio.ensure_future(fn(result))
            else:  # result -> filter -> event stream -> result
                result.owner = fn(result, starting_agent=TRIAGE)
                await result.owner.__anext__()
            refs.append(weakref.ref(result))
        del result
        await asyncio.sleep(0)  # every wait is suspended on its guardrail task now
        gc.collect()
        return sum(ref() is not None for ref in refs)

    handler = loop.get_exception_handler()
    loop.set_exception_handler(lambda *_: None)  # "Task was destroyed but it is pending!"
    try:
        assert await alive_after_collect(python) == 0
        assert await alive_after_collect(native) == 0
    finally:
        loop.set_exception_handler(handler)


def test_call_creates_only_a_coroutine():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    coro = await_input_guardrails(Untouchable())
    assert asyncio.iscoroutine(coro)
    coro.close()
    gen = iter_visible_text_deltas(Untouchable(), starting_agent=Untouchable())
    assert hasattr(gen, "__anext__")
    assert hasattr(iter_visible_text_deltas(None, starting_agent=None), "__anext__")
    with pytest.raises(TypeError):
        iter_visible_text_deltas(Untouchable())  # starting_agent is required
    with pytest.raises(TypeError):
        await_input_guardrails(Untouchable(), None)  # run_config is keyword-only


class FastClockLoop(asyncio.SelectorEventLoop):
    """A loop on a simulated clock: waiting for a timer moves the clock instead of sleeping,
    and each loop cycle costs 0.1 ms, so a poll that never sleeps shows up as many cycles."""

    def __init__(self):
        self.now, self.cycles = 0.0, 0
        loop = self

        class Selector(selectors.DefaultSelector):
            def select(self, timeout=None):
                loop.cycles += 1
                ready = super().select(0)
                loop.now += max(timeout or 0.0, 0.0001)
                return ready

        super().__init__(Selector())

    def time(self):
        return self.now


@pytest.mark.parametrize("result", [NS(), NS(current_agent=NS(name="no guardrails attribute"))])
def test_missing_task_is_given_up_after_five_seconds_of_loop_time_without_spinning(result):
    loop = FastClockLoop()
    try:
        verdict = loop.run_until_complete(await_input_guardrails(result))
    finally:
        loop.close()
    assert verdict is None
    assert 5.0 <= loop.now < 5.1
    assert loop.cycles < 1000  # backs off: a zero-length poll would take ~50000 cycles


# --------------------------------------------------------------------- visible text, simplified events


def raw(delta, kind="response.output_text.delta"):
    return NS(type="raw_response_event", data=NS(type=kind, delta=delta))


def update(name):
    return NS(type="agent_updated_stream_event", new_agent=NS(name=name))


class Scripted:
    """A streamed result whose events come from a list (an exception in the list is raised)."""

    def __init__(self, *events):
        self.events, self.consumed, self.closed = list(events), 0, False

    def stream_events(self):
        async def gen():
            try:
                for event in self.events:
                    self.consumed += 1
                    if isinstance(event, BaseException):
                        raise event
                    yield event
            finally:
                self.closed = True

        return gen()


TRIAGE = NS(name="Triage Agent")


@pytest.mark.parametrize(
    "events, agent, expected",
    [
        # two held chunks dropped by the handoff; the next agent's three stream live
        ([update("Triage Agent"), raw("a"), raw("b"), update("Other"), raw("1"), raw("2"), raw("3")], TRIAGE,
         [("1", False), ("2", False), ("3", False)]),
        # only the first handoff matters: back at the starting agent, text stays live
        ([update("Other"), raw("x"), update("Triage Agent"), raw("y")], TRIAGE, [("x", False), ("y", False)]),
        # no recognisable starting name: everything held to the end, whatever the updates
        ([raw("a"), update("Other"), raw("b")], None, [("a", True), ("b", True)]),
        ([raw("a"), update("Other"), raw("b")], NS(), [("a", True), ("b", True)]),
        ([raw("a"), update("Other"), raw("b")], NS(name=""), [("a", True), ("b", True)]),
        # updates that are no handoff
        ([raw("a"), update("Triage Agent"), NS(type="agent_updated_stream_event"),
          NS(type="agent_updated_stream_event", new_agent=NS()), update(None), update(""), raw("b")], TRIAGE,
         [("a", True), ("b", True)]),
        # raw events that carry no visible text, and other kinds
        ([NS(type="raw_response_event"), NS(type="raw_response_event", data=NS()), raw(None), raw(7), raw(b"x"),
          raw(""), raw('{"to":"a@b.c"}', "response.function_call_arguments.delta"),
          raw("pensando", "response.reasoning_text.delta"), raw("não", "response.refusal.delta"),
          NS(type="run_item_stream_event", data=NS(delta="item")), NS(data=NS(delta="untyped event")),
          NS(type=None, data=NS(delta="none type")), raw("ok")], TRIAGE, [("ok", True)]),
        # data without a type counts as text; chunks pass unchanged
        ([NS(type="raw_response_event", data=NS(delta="  sem tipo\n"))], TRIAGE, [("  sem tipo\n", True)]),
        ([], TRIAGE, []),
    ],
)
async def test_visible_text_table(events, agent, expected):
    assert await visible(Scripted(*events), agent) == expected


async def test_stream_error_drops_held_chunks_but_not_live_ones():
    held = Scripted(raw("a"), raw("b"), RuntimeError("stream broke"))
    got = []
    with pytest.raises(RuntimeError, match="stream broke"):
        async for chunk in iter_visible_text_deltas(held, starting_agent=TRIAGE):
            got.append(chunk)
    assert got == []

    live = Scripted(update("Other"), raw("a"), ValueError("later"))
    got = []
    with pytest.raises(ValueError):
        async for chunk in iter_visible_text_deltas(live, starting_agent=TRIAGE):
            got.append(chunk)
    assert got == ["a"]


async def test_stream_events_failure_passes_through():
    class Failing:
        def stream_events(self):
            raise LookupError("no stream")

    with pytest.raises(LookupError):
        await iter_visible_text_deltas(Failing(), starting_agent=TRIAGE).__anext__()
    with pytest.raises(AttributeError):  # no stream_events at all: found when the first item is asked for
        await iter_visible_text_deltas(None, starting_agent=TRIAGE).__anext__()


async def test_closing_early_stops_the_event_stream():
    source = Scripted(update("Other"), raw("a"), raw("b"), raw("c"))
    gen = iter_visible_text_deltas(source, starting_agent=TRIAGE)
    assert await gen.__anext__() == "a"
    await gen.aclose()
    assert source.consumed == 2
    for _ in range(5):  # the abandoned SDK stream is finalised through the loop, as Python's own would be
        await asyncio.sleep(0)
    assert source.closed and source.consumed == 2


@pytest.mark.parametrize(
    "event, expected",
    [(NS(), ""), (NS(type=None), ""), (NS(type=""), ""), (NS(type=0), ""), (NS(type="raw_response_event"),
     "raw_response_event"), (NS(type=5), "5")],
)
def test_event_type(event, expected):
    assert streaming._event_type(event) == expected


@pytest.mark.parametrize(
    "event, expected",
    [(NS(), ""), (NS(data=None), ""), (NS(data=NS()), ""), (NS(data=NS(delta=3)), ""),
     (NS(data=NS(delta="x")), "x"), (raw("y"), "y"), (raw("z", "response.function_call_arguments.delta"), "")],
)
def test_delta_text(event, expected):
    assert streaming._delta_text(event) == expected
