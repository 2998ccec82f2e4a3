"""Scripted sub-agents, a module of signal schemas, and a stand-in trace package."""
import asyncio
import json
import sys
import types

import pytest
from agents import Agent
from agents.testing import ModelStep

from corvexa.multiagent import AgentMetadata, signal_subclass
from tests.support.scripted import say, scripted_model

SCHEMAS = "ensemble_test_schemas"


@pytest.fixture(autouse=True)
def schemas(monkeypatch):
    """A module holding the signal models that agent metadata points at by dotted path."""
    module = types.ModuleType(SCHEMAS)
    module.Risk = signal_subclass("Risk", {"score": (float, 0.0)})
    module.Fraud = signal_subclass("Fraud", {"flags": (list, [])})
    monkeypatch.setitem(sys.modules, SCHEMAS, module)
    return module


def signal_json(name, verdict="approve", confidence=80, **extra):
    return json.dumps({"agent_name": name, "verdict": verdict, "confidence": confidence,
                       "reasoning": f"{name} pensou", "metadata": {"fonte": name}, **extra})


def slow(text, delay):
    """A model turn answering `text` after `delay` seconds."""
    async def respond(call):
        await asyncio.sleep(delay)
        return say(text)
    return ModelStep.respond(respond)


def agent(name, *steps):
    return Agent(name=name, instructions=f"Você é {name}.", model=scripted_model(*steps))


def meta(schema="Risk"):
    return AgentMetadata(output_schema=f"{SCHEMAS}.{schema}")


class Registry:
    """The least of a network that an invocation reads: `agent_metadata` with `get`."""

    def __init__(self, **metadata):
        self.agent_metadata = dict(metadata)


class FakeTrace:
    """A stand-in for the optional trace package: records spans and what passed through them."""

    def __init__(self, *, fail_start=None, fail_enter=None, fail_exit=None, suppress=False, no_aenter=False):
        self.events = []
        trace = self

        class Span:
            def __init__(self, name, parent_call_id):
                self.name = name
                self.parent_call_id = parent_call_id

            async def __aenter__(self):
                if fail_enter is not None:
                    raise fail_enter
                trace.events.append(("enter", self.name, self.parent_call_id))
                return self

            async def __aexit__(self, et, ev, tb):
                trace.events.append(("exit", self.name, et))
                if fail_exit is not None:
                    raise fail_exit
                return suppress

        class Plain:
            pass

        def start_span(*, name, parent_call_id):
            if fail_start is not None:
                raise fail_start
            return Plain() if no_aenter else Span(name, parent_call_id)

        self.start_span = start_span
