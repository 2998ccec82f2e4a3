"""The step before every turn: history window, long-term memory and the host's pre-run hook."""

import asyncio
import dataclasses
import logging

import pytest

from corvexa._history import HistoryWindow, apply_pre_run_hook
from corvexa.memory import MemoryBackend
from corvexa.models import UserContext


@dataclasses.dataclass
class Net:
    """The network fields the step reads."""

    history_window: object = None
    memory_backend: object = None
    memory_context_block_tag: object = None
    loaded_user_context: object = None
    pre_run_hook: object = None
    _warned_memory_block_missing: bool = False


class Remembers(MemoryBackend):
    def __init__(self, text):
        self.text = text
        self.calls = []

    async def recall(self, user_id, messages):
        self.calls.append((user_id, list(messages)))
        await asyncio.sleep(0)
        return self.text


def conversation(n, *, system=1):
    msgs = [{"role": "system", "content": f"s{i}"} for i in range(system)]
    msgs += [{"role": "user" if i % 2 == 0 else "assistant", "content": f"m{i}"} for i in range(n)]
    return msgs


async def test_nothing_configured_runs_the_list_as_given():
    msgs = conversation(3)
    assert await apply_pre_run_hook(Net(), msgs) is msgs
    assert asyncio.iscoroutinefunction(apply_pre_run_hook)


@pytest.mark.parametrize("limit, kept", [(None, 6), (10, 6), (2, 2), (1, 1), (2**80, 6)])
async def test_window_keeps_leading_system_messages_and_the_newest(limit, kept):
    msgs = conversation(6, system=2)
    out = await apply_pre_run_hook(Net(history_window=HistoryWindow(limit)), msgs)
    assert out[:2] == msgs[:2] and out[2:] == msgs[2:][len(msgs) - 2 - kept:] and len(msgs) == 8


async def test_window_never_starts_with_a_tool_result_cut_from_its_call():
    msgs = [
        {"role": "user", "content": "oi"},
        {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "c1", "output": "ok"},
        {"role": "assistant", "content": "pronto"},
    ]
    out = await apply_pre_run_hook(Net(history_window=HistoryWindow(2)), msgs)
    assert out == [msgs[3]]


@pytest.mark.parametrize("value, error", [(0, ValueError), (-3, ValueError), ("5", TypeError), (True, TypeError)])
def test_window_refuses_a_limit_that_cannot_work(value, error):
    with pytest.raises(error):
        HistoryWindow(value)


async def test_memory_is_put_after_the_system_messages_in_the_tag():
    backend = Remembers("Prefere contato por e-mail.")
    net = Net(memory_backend=backend, memory_context_block_tag="memoria",
              loaded_user_context=UserContext("u-9"))
    msgs = conversation(2)
    out = await apply_pre_run_hook(net, msgs)
    assert out[0] == msgs[0] and out[2:] == msgs[1:]
    assert out[1] == {"role": "system", "content": "<memoria>\nPrefere contato por e-mail.\n</memoria>"}
    assert backend.calls == [("u-9", msgs)] and len(msgs) == 3


@pytest.mark.parametrize("recalled", [None, ""])
async def test_nothing_recalled_adds_nothing(recalled):
    net = Net(memory_backend=Remembers(recalled), memory_context_block_tag="m", loaded_user_context=UserContext("u"))
    msgs = conversation(2)
    assert await apply_pre_run_hook(net, msgs) == msgs


async def test_memory_needs_a_user_and_a_tag(caplog):
    backend = Remembers("fato")
    anonymous = Net(memory_backend=backend, memory_context_block_tag="m")
    assert await apply_pre_run_hook(anonymous, conversation(1)) == conversation(1)
    untagged = Net(memory_backend=backend, loaded_user_context=UserContext("u"))
    with caplog.at_level(logging.WARNING, logger="corvexa._history"):
        await apply_pre_run_hook(untagged, conversation(1))
        await apply_pre_run_hook(untagged, conversation(1))
    assert backend.calls == [] and untagged._warned_memory_block_missing is True
    assert len([r for r in caplog.records if "memory_context_block_tag" in r.getMessage()]) == 1


async def test_base_backend_must_be_implemented():
    net = Net(memory_backend=MemoryBackend(), memory_context_block_tag="m", loaded_user_context=UserContext("u"))
    with pytest.raises(NotImplementedError):
        await apply_pre_run_hook(net, conversation(1))


async def test_backend_answer_of_another_type_is_refused():
    net = Net(memory_backend=Remembers(["fato"]), memory_context_block_tag="m", loaded_user_context=UserContext("u"))
    with pytest.raises(TypeError, match="recall"):
        await apply_pre_run_hook(net, conversation(1))


async def test_hook_runs_last_and_may_replace_or_edit_the_list():
    seen = []

    async def replace(msgs):
        seen.append(list(msgs))
        return [{"role": "user", "content": "novo"}]

    async def edit(msgs):
        msgs.append({"role": "user", "content": "extra"})

    net = Net(history_window=HistoryWindow(1), pre_run_hook=replace)
    assert await apply_pre_run_hook(net, conversation(3)) == [{"role": "user", "content": "novo"}]
    assert seen == [conversation(3)[:1] + conversation(3)[-1:]]
    out = await apply_pre_run_hook(Net(pre_run_hook=edit), conversation(1))
    assert out[-1]["content"] == "extra"

    async def wrong(msgs):
        return tuple(msgs)

    with pytest.raises(TypeError, match="pre_run_hook"):
        await apply_pre_run_hook(Net(pre_run_hook=wrong), conversation(1))


def test_messages_must_be_a_list_before_any_coroutine_exists():
    with pytest.raises(TypeError, match="messages"):
        apply_pre_run_hook(Net(), tuple(conversation(1)))
