"""Whatever Python objects a caller hands in, native code answers with a Python exception or a
result, never a crash: containers emptied by their own items' callbacks, dict and list
subclasses whose items()/keys()/__iter__/__len__ lie, self-referential and very deep values,
values whose every method raises.

Each case runs in a process of its own (forked from a parent that imported the agents SDK once,
tests/support/zygote.py), so a crash fails the test that caused it instead of ending the suite.
tests/support/hostile.py drives every callable of a module with the same table of hostile shapes.
"""

import concurrent.futures
import importlib.machinery
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import corvexa
from tests.support import zygote

PACKAGE_ROOT = pathlib.Path(corvexa.__file__).parent
ROOT = pathlib.Path(__file__).resolve().parents[1]


def _modules():
    names = []
    for path in sorted(PACKAGE_ROOT.rglob("*")):
        if path.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            rel = path.relative_to(PACKAGE_ROOT.parent)
            names.append(".".join([*rel.parent.parts, rel.name.split(".")[0]]))
    return names


def _quiet_env(home):
    """Settings that point every service at a closed loopback port and every store at `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "AZURE_", "CORVEXA_", "SMTP_"))}
    env.update(
        HOME=str(home),
        OPENAI_AGENTS_DISABLE_TRACING="1",
        OPENAI_API_KEY="sk-test-not-real",
        OPENAI_BASE_URL="http://127.0.0.1:9/v1",
        ROUTER_URL="http://127.0.0.1:9",
        ROUTER_SECRET="not-a-secret",
        ROUTER_TIMEOUT_S="0.2",
        CORVEXA_ESCALATION_STORAGE=str(home / "escalations.json"),
        PYTHONFAULTHANDLER="1",
        PYTHONPATH=str(ROOT),
    )
    return env


def _crash_report(done):
    """The sanitizer or fatal-signal part of a child's output, or "" when it exited cleanly."""
    markers = ("ERROR: AddressSanitizer", "runtime error:", "Fatal Python error", "SUMMARY: UndefinedBehavior")
    found = [line for line in done.stderr.splitlines() if any(m in line for m in markers)]
    if done.returncode != 0 or found:
        return f"exit {done.returncode}\n" + done.stderr[-6000:]
    return ""


# ------------------------------------------------------------------------- the reported cases

REPRODUCERS = {
    "network-agent-setting-emptied-by-its-key": """
        from corvexa.network import create_standard_network
        for setting in ("agent_styles", "single_reply_agents", "agent_filters"):
            styles = {}
            class Key:
                def __hash__(self): return 1
                def __eq__(self, other): styles.clear(); return False
            styles[Key()] = None
            try:
                create_standard_network(templates_root=".", **{setting: styles})
            except Exception:
                pass
    """,
    "signals-whose-items-are-not-pairs": """
        from corvexa.multiagent.parallel import _serialise_signals
        class Signals(dict):
            def items(self): return [("only-name",)]
        try:
            _serialise_signals(Signals())
        except ValueError as e:
            assert "not enough values to unpack" in str(e), e
        else:
            raise AssertionError("a 1-tuple was taken for a pair")
        class Pairs(dict):
            def items(self): return [("a", 1), ["b", 2]]
        assert _serialise_signals(Pairs()) == {"a": 1, "b": 2}
    """,
    "channel-flag-that-empties-the-channels": """
        from corvexa.prompts.escalation import format_escalation_channels
        channels = {}
        class Flag:
            def __bool__(self): channels.clear(); return True
            def __str__(self): return "sim"
        channels["email"] = Flag()
        assert format_escalation_channels(channels) == "- email: sim\\n"
    """,
    "claim-that-empties-the-confidences": """
        from corvexa.verification.confidence import harden_low_confidence_supported
        confs = [0.1] * 8
        class Claim:
            def __init__(self): self.seen = {}
            def get(self, key, *default): confs.clear(); return "Supported"
            def __setitem__(self, k, v): self.seen[k] = v
        claims = [Claim() for _ in range(8)]
        assert harden_low_confidence_supported(claims, confs, floor=0.5) is True
        assert claims[0].seen == {"label": "Insufficient", "lp_hardened": True}
        assert all(not c.seen for c in claims[1:])
    """,
    "messages-emptied-by-a-key-of-a-message": """
        import asyncio
        from corvexa._history import apply_pre_run_hook, HistoryWindow
        msgs, armed = [], [False]
        class K:
            def __hash__(self): return hash("role")
            def __eq__(self, other):
                if armed[0]: msgs.clear()
                return False
        class Net:
            history_window = HistoryWindow(max_messages=1); memory_backend = None; pre_run_hook = None
        msgs.extend({K(): 1, "role": "user", "content": str(i)} for i in range(5)); armed[0] = True
        kept = asyncio.run(apply_pre_run_hook(Net(), msgs))
        assert [m["content"] for m in kept] == ["4"], kept
    """,
    "question-text-that-empties-the-questions": """
        from corvexa.guardrails.pollwick import _questions_to_openai
        questions = {}
        class Text:
            def __str__(self): questions.clear(); return "Q?"
        questions["a"] = {"type": "noul", "instructions": Text()}
        questions["b"] = {"type": "noul", "instructions": "R?"}
        out = _questions_to_openai(questions)
        assert [q["name"] for q in out] == ["a", "b"] and out[0]["instructions"] == "Q?", out
    """,
    "embedding-emptied-by-its-own-number": """
        import asyncio
        from corvexa.agents.knowledge import _index_corpus, _index_scores
        emb = [0.5, 0.5, 0.5]
        class Number:
            def __float__(self): emb.clear(); return 0.5
        emb[1] = Number()
        try:
            _index_scores(_index_corpus([{"embedding": emb, "chunk": {"content": "x"}}]), [1.0, 1.0, 1.0])
        except RuntimeError as e:
            assert "changed size" in str(e), e
    """,
    "message-content-that-reads-as-another-type": """
        from corvexa.utils import kinfetch
        class TwoFaced(dict):
            # get() shows text; [...] gives the value below
            def __getitem__(self, key):
                return WRONG if key == "content" else dict.__getitem__(self, key)
        extractors = (kinfetch.extract_email_from_messages, kinfetch.extract_phone_from_messages,
                      kinfetch.extract_user_id_from_messages)
        for WRONG in (b"x@y.example", 0.5, None, ["x@y.example"]):
            messages = [TwoFaced(role="user", content="x@y.example 11987654321 CPF 12345678901")]
            assert [f(messages) for f in extractors] == [None, None, None], WRONG
            assert kinfetch._iter_user_message_contents(messages) == []
            seen = []  # the default identifier chain of the user loader finds nothing either
            assert kinfetch.create_kinfetch(lambda identifier: seen.append(identifier))(messages) is None
            assert seen == [], seen
        # Text read both ways is still found.
        assert kinfetch.extract_email_from_messages([{"role": "user", "content": "Sou X@Y.example"}]) == "x@y.example"
    """,
    "user-id-whose-strip-is-not-text": """
        from corvexa.models import UserContext
        for wrong in (b"abc", 0.5, None):
            class Blank(str):
                def strip(self, *args):
                    return wrong
            try:
                UserContext(user_id=Blank("   "))
            except TypeError as e:
                assert str(e) == f"user_id.strip() must return str, not {type(wrong).__name__}", e
            else:
                raise AssertionError(f"a blank user_id was taken ({wrong!r})")
        class Kind(str):
            def strip(self, *args):
                return Kind(str.strip(self))
        assert UserContext(user_id=Kind(" u1 ")).user_id == " u1 "
        # The tuning edits read their texts the same way.
        from corvexa.tuning import applier
        class Blank(str):
            def strip(self, *args):
                return b"abc"
        for apply, key in ((applier._apply_add_triage_keyword, "keyword"),
                           (applier._apply_add_escalation_trigger, "trigger_phrase")):
            data = {}
            try:
                apply(data, {"target_agent": "triage", key: Blank("  ")})
            except TypeError as e:
                assert str(e) == f"{key}.strip() must return str, not bytes", e
            else:
                raise AssertionError(f"a blank {key} was taken")
            assert data == {}, data
    """,
    "tool-error-whose-group-members-never-end": """
        import asyncio, sys
        import agents.mcp
        from corvexa.mcp import instantiate_mcp_servers
        class Endless(tuple):
            def __iter__(self):
                while True:
                    yield ValueError("one more")
        class Group(Exception):
            @property
            def exceptions(self):
                return Endless((ValueError("member"),) * 1000)
        async def failing(self, *args, **kwargs):
            raise Group("endless")
        agents.mcp.MCPServerStdio.call_tool = failing
        (server,) = instantiate_mcp_servers([{"name": "s", "agents": ["*"], "params": {"command": sys.executable}}])
        try:
            asyncio.run(server.call_tool("echo", {}))
        except Group:
            pass
        else:
            raise AssertionError("the tool's error did not go up")
    """,
}


@pytest.mark.parametrize("case", REPRODUCERS)
def test_reported_cases_end_in_python(case, tmp_path):
    code = "import faulthandler; faulthandler.enable()\n" + textwrap.dedent(REPRODUCERS[case]) + "\nprint('ok')\n"
    done = zygote.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path, env=_quiet_env(tmp_path)
    )
    assert not _crash_report(done), _crash_report(done)
    assert done.stdout.strip().endswith("ok"), done.stdout + done.stderr[-3000:]


# ------------------------------------------------------------------------- every callable


def _fuzz(module, scratch):
    """Runs the harness on one module; "" when it finished, else what killed it and where."""
    scratch.mkdir()
    progress = scratch / "progress"
    try:
        done = zygote.run(
            [sys.executable, "-m", "tests.support.hostile", str(progress), module],
            capture_output=True,
            text=True,
            timeout=600,
            cwd=scratch,
            env=_quiet_env(scratch),
            stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired:
        done = None
    last = progress.read_text().splitlines()[-1:] if progress.exists() else []
    if done is None:
        return f"{module}: hung in {last}"
    report = _crash_report(done)
    if report:
        return f"{module}: died in {last}\n{report}"
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    if summary["failures"] or not summary["calls"]:
        return f"{module}: {summary}"
    return ""


def test_every_callable_survives_hostile_arguments(tmp_path):
    # One process per module, a few at a time.
    modules = _modules()
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        reports = list(pool.map(lambda m: _fuzz(m, tmp_path / m), modules))
    failed = [r for r in reports if r]
    assert not failed, "\n\n".join(failed)
