"""The run wrapper: the network's loader before a real SDK run with a scripted model."""

import asyncio
import logging

import pytest
from agents import Agent, MaxTurnsExceeded, RunConfig, RunHooks, function_tool
from agents.testing import ScriptedModel

from corvexa.models import UserContext
from corvexa.utils.kinfetch import create_kinfetch, run_with_user_context
from tests.support.scripted import call_tool, say, scripted_model

USER = [{"role": "user", "content": "Oi, meu e-mail é ana@exemplo.com"}]


class Network:
    """What the wrapper uses of an agent network: its loader and the last loaded context."""

    def __init__(self, kinfetch=None):
        self.kinfetch = kinfetch
        self.loaded_user_context = None


class CountingModel(ScriptedModel):
    def __init__(self, steps):
        super().__init__(steps)
        self.turns = 0

    async def get_response(self, *args, **kwargs):
        self.turns += 1
        return await super().get_response(*args, **kwargs)


def agent(*steps):
    return Agent(name="Flow Agent", instructions="Atenda.", model=scripted_model(*steps))


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="corvexa.utils.kinfetch")
    return lambda: [r for r in caplog.records if r.name == "corvexa.utils.kinfetch"]


async def test_the_loaded_context_is_stored_and_the_run_answers(records):
    net = Network(create_kinfetch(lambda email: {"user_id": "u-7", "plano": "premium"}))
    result = await run_with_user_context(net, agent(say("Olá, Ana!")), USER)
    assert result.final_output == "Olá, Ana!"
    assert net.loaded_user_context == UserContext("u-7", None, {"user_id": "u-7", "plano": "premium",
                                                                "loaded_from": "kinfetch"})
    assert records() == []


async def test_an_async_loader_is_awaited():
    async def load(messages):
        await asyncio.sleep(0)
        return UserContext(user_id="u-async")

    net = Network(load)
    result = await run_with_user_context(net, agent(say("ok")), USER)
    assert result.final_output == "ok" and net.loaded_user_context.user_id == "u-async"


@pytest.mark.parametrize("user_id", [None, "", "   ", "\n"])
async def test_a_context_without_user_id_is_refused_and_never_stored(user_id):
    model = CountingModel([])
    class Profile:  # UserContext itself refuses these ids; a host's own profile type may not
        pass

    profile = Profile()
    profile.user_id = user_id
    net = Network(lambda messages: profile)
    net.loaded_user_context = UserContext(user_id="previous-user")
    with pytest.raises(ValueError, match="O kinfetch deve retornar um UserContext com user_id preenchido"):
        await run_with_user_context(net, Agent(name="Flow Agent", model=model), USER)
    assert net.loaded_user_context is None
    assert model.turns == 0


async def test_a_user_id_of_zero_is_accepted():
    class Profile:
        user_id = 0

    net = Network(lambda messages: Profile())
    await run_with_user_context(net, agent(say("ok")), USER)
    assert isinstance(net.loaded_user_context, Profile)


async def test_a_failing_loader_is_logged_and_the_run_goes_on_without_context(records):
    def lookup(identifier):
        raise KeyError(identifier)

    net = Network(create_kinfetch(lookup))
    net.loaded_user_context = UserContext(user_id="previous-user")
    result = await run_with_user_context(net, agent(say("ok")), USER)
    assert result.final_output == "ok"
    assert net.loaded_user_context is None  # another conversation's profile never carries over
    [record] = records()
    assert record.levelno == logging.ERROR and record.exc_info[0] is KeyError
    assert record.getMessage() == (
        "kinfetch failed in run_with_user_context for network '?'; continuing without user context")
    net.name = "loja-centro"
    await run_with_user_context(net, agent(say("ok")), USER)
    assert "'loja-centro'" in records()[-1].getMessage()


async def test_a_loader_value_error_stops_the_run():
    def load(messages):
        raise ValueError("bad profile")

    model = CountingModel([])
    with pytest.raises(ValueError, match="bad profile"):
        await run_with_user_context(Network(load), Agent(name="Flow Agent", model=model), USER)
    assert model.turns == 0


async def test_nothing_found_clears_the_previous_context():
    net = Network(create_kinfetch(lambda identifier: None))
    net.loaded_user_context = UserContext(user_id="previous-user")
    await run_with_user_context(net, agent(say("ok")), USER)
    assert net.loaded_user_context is None


async def test_a_network_without_loader():
    class Bare:
        pass

    result = await run_with_user_context(Bare(), agent(say("ok")), USER)
    assert result.final_output == "ok"
    net = Network()
    net.loaded_user_context = UserContext(user_id="previous-user")
    await run_with_user_context(net, agent(say("ok")), USER)
    assert net.loaded_user_context is None


async def test_context_run_config_and_hooks_reach_the_run(monkeypatch):
    seen = {}

    class Hooks(RunHooks):
        async def on_agent_start(self, context, agent):
            seen["context"] = context.context

    run_context = {"tenant_id": "loja"}
    config = RunConfig(workflow_name="guards")
    result = await run_with_user_context(
        Network(), agent(say("ok")), USER, context=run_context, run_config=config, hooks=Hooks())
    assert result.final_output == "ok" and seen["context"] is run_context


async def test_the_turn_ceiling_comes_from_the_environment(monkeypatch):
    @function_tool
    def ping() -> str:
        """Answers pong."""
        return "pong"

    steps = [call_tool("ping", {}), call_tool("ping", {}), say("fim")]
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "2")
    looping = Agent(name="Flow Agent", model=scripted_model(*steps), tools=[ping])
    with pytest.raises(MaxTurnsExceeded):
        await run_with_user_context(Network(), looping, USER)
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "3")
    looping = Agent(name="Flow Agent", model=scripted_model(*steps), tools=[ping])
    assert (await run_with_user_context(Network(), looping, USER)).final_output == "fim"


def test_messages_are_checked_at_the_call():
    for bad in (None, tuple(USER)):
        with pytest.raises(TypeError, match="messages"):
            run_with_user_context(Network(), None, bad)
    assert asyncio.iscoroutinefunction(run_with_user_context)
