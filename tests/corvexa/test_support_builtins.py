"""Module functions published by the support layer (nanobind functions made builtin functions or
coroutine functions) look, bind and pickle as Python's own builtin functions do."""

import inspect
import pickle
import types

import pytest

from corvexa import taskferry
from corvexa.guardrails import polldeck, pollwick, sagekit, specialist
from corvexa.providers import failover
from corvexa.templates import manager


@pytest.mark.parametrize(
    "module, name", [(pollwick, "build_state"), (manager, "load_access_config"), (taskferry, "get_job")]
)
def test_they_are_builtin_functions_of_their_module(module, name):
    fn = getattr(module, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)
    assert fn.__self__ is module
    assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.mark.parametrize(
    "fn, signature",
    [
        (pollwick.build_state, "(message, history, scope)"),
        (sagekit._classify, "(text, history_text='')"),  # a default given as a value shows as its repr
        (specialist.build_specialist_agent, "(config=None, *, model=None, enable_tools=True)"),
        (pollwick.resolve_typed_endpoint, "(*, api_key=None, model=None)"),
        (pollwick.typed_dialect, "()"),
        (failover.run_with_provider_failover, "(once, *, failover=None, run_config=None)"),
    ],
)
def test_signatures_come_from_the_nanobind_definition(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_a_default_with_its_own_text_shows_that_text():
    assert polldeck.payload_version.__text_signature__ == "($module, question, state_format=STATE_FORMAT)"
    assert inspect.signature(polldeck.policy_rules).parameters["prompt"].default == polldeck.SPECIALIST_PROMPT_TEMPLATE


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pollwick.typed_dialect(1), "typed_dialect() takes 0 positional arguments but 1 was given"),
        (lambda: pollwick.build_state("m", [], "s", "x"), "build_state() takes 3 positional arguments but 4 were given"),
        (lambda: pollwick.build_state("m", [], scope="s", colour=1), "build_state() got an unexpected keyword argument 'colour'"),
        (lambda: pollwick.build_state("m", [], "s", message="m"), "build_state() got multiple values for argument 'message'"),
        (lambda: pollwick.build_state("m", []), "build_state() missing 1 required positional argument: 'scope'"),
        (lambda: pollwick.ask_typed(None, "s", {}), "ask_typed() missing 1 required keyword-only argument: 'timeout_s'"),
    ],
)
def test_arguments_bind_as_in_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_and_defaults():
    assert pollwick.build_state(scope="s", history=[], message="m") == "TENANT SCOPE:\ns\n\nUSER MESSAGE:\nm"
    assert sagekit._classify(text="oi") == "in_scope"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sagekit._luhn(1), "s must be str, not int"),
        (lambda: sagekit._luhn(s=None), "s must be str, not NoneType"),  # None reaches the function, which decides
        (lambda: sagekit._classify("oi", None), "history_text must be str, not NoneType"),
    ],
)
def test_a_type_error_of_the_function_itself_stands(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_coroutine_functions_are_recognised_as_such():
    import asyncio
    import gc

    from corvexa.guardrails.scopeprobe import run_scopeprobe

    for fn in (pollwick.ask_typed, pollwick.run_pollwick_guardrail, run_scopeprobe):
        assert asyncio.iscoroutinefunction(fn)
        assert inspect.ismethoddescriptor(fn) and callable(fn)
        assert fn.__module__.startswith("corvexa.guardrails.")
        assert pickle.loads(pickle.dumps(fn)) is fn
    assert repr(run_scopeprobe) == "<built-in coroutine function run_scopeprobe>"
    assert str(inspect.signature(run_scopeprobe)) == (
        "(message, *, about, injection, scope, timeout_s, api_key=None, transport=None)"
    )
    assert run_scopeprobe.__doc__.startswith("Score `message`")
    coro = run_scopeprobe("m", about=None, injection=True, scope=False, timeout_s=1)
    assert asyncio.iscoroutine(coro)
    coro.close()
    with pytest.raises(TypeError, match="cannot create"):
        type(run_scopeprobe)()
    run_scopeprobe.note = [run_scopeprobe]  # a cycle through the instance dict is collectable
    del run_scopeprobe.note
    gc.collect()
