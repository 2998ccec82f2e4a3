"""Module functions made by the support layer are builtin functions that bind arguments as Python does."""

import inspect
import pickle
import types

import pytest

from corvexa.guardrails import pollwick, sagekit


def test_they_are_builtin_functions_with_signatures():
    fn = pollwick.build_state
    assert isinstance(fn, types.BuiltinFunctionType)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("build_state", "build_state", "corvexa.guardrails.pollwick")
    assert fn.__self__ is pollwick
    assert str(inspect.signature(fn)) == "(message, history, scope)"
    assert str(inspect.signature(sagekit._classify)) == "(text, history_text='')"
    assert pickle.loads(pickle.dumps(fn)) is fn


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
