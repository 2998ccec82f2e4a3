"""Walks over a caller's dicts and lists, which native code reads from a strong snapshot (an
item's own code may change the container), against line-by-line Python ports of themselves.

Run by hand against the installed package:
    python bench/bench_container_walks.py [rounds]
Measured as bench_prompts.py measures: the same result checked first, then both timed in the
same run, alternating which goes first; median time per call and the ratio native/port
(goal: <= 1.0).
"""
import contextlib
import os
import sys

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from bench_prompts import run  # noqa: E402  (the same runner as the prompt builders)
from corvexa._history import HistoryWindow, apply_pre_run_hook  # noqa: E402
from corvexa.models.access import AccessFilter, UserContext  # noqa: E402
from corvexa.multiagent.parallel import _serialise_signals  # noqa: E402
from corvexa.prompts.escalation import format_escalation_channels  # noqa: E402
from corvexa.verification.confidence import harden_low_confidence_supported  # noqa: E402


# ----- format_escalation_channels ---------------------------------------------------------------
def _append_value(out, head, value, indent):
    if isinstance(value, (list, tuple)):
        out.append("- " + head + ":\n")
        for item in value:
            out.append(indent + "- " + str(item) + "\n")
    elif value is None:
        out.append("- " + head + "\n")
    else:
        out.append("- " + head + ": " + str(value) + "\n")


def py_format_escalation_channels(channels_config, channels_text=""):
    if channels_text is not None and type(channels_text) is not str:
        raise TypeError("channels_text must be str or None")
    parts = []
    if isinstance(channels_config, dict):
        for key, value in channels_config.items():
            if value:
                _append_value(parts, str(key), value, "  ")
    elif isinstance(channels_config, (list, tuple)):
        for item in channels_config:
            if isinstance(item, dict):
                pairs = [str(k) + ": " + str(v) for k, v in item.items()]
                parts.append("- " + ", ".join(pairs) + "\n")
            else:
                parts.append("- " + str(item) + "\n")
    elif channels_config is not None and channels_config:
        parts.append(str(channels_config) + "\n")
    if channels_text is not None and channels_text:
        if parts:
            parts.append("\n")
        parts.append(channels_text)
    return "".join(parts)


CHANNELS = {
    "email": "atendimento@exemplo.com.br",
    "telefone": ["(11) 4000-1000", "(11) 4000-2000"],
    "whatsapp": "(11) 99999-0000",
    "chat": None,
    "horario": "Segunda a Sexta, 8h às 18h",
    "fax": "",
}


# ----- _serialise_signals -----------------------------------------------------------------------
def py_serialise_signals(successes):
    if not isinstance(successes, dict):
        raise TypeError("successes must be dict")
    out = {}
    for name, value in successes.items():
        out[name] = value.model_dump() if hasattr(type(value), "model_dump") else value
    return out


SIGNALS = {f"agent_{i}": {"verdict": "ok", "confidence": 0.5 + i / 100, "notes": ["a", "b"]} for i in range(12)}


# ----- harden_low_confidence_supported ----------------------------------------------------------
def py_harden_low_confidence_supported(claims, confidences, floor):
    if confidences is None:
        return False
    n = len(confidences)
    if n == 0 or n != len(claims):
        return False
    limit = float(floor)
    changed = False
    for claim, conf in zip(claims, confidences):
        label = str(claim.get("label"))
        if label != "Supported" or conf is None:
            continue
        if not conf < limit:
            continue
        claim["label"] = "Insufficient"
        claim["lp_hardened"] = True
        changed = True
    return changed


def claims():
    return [{"label": "Supported" if i % 3 else "Refuted", "text": f"claim {i}"} for i in range(40)]


CONFIDENCES = [0.9 if i % 2 else 0.95 for i in range(40)]
NATIVE_CLAIMS, PORT_CLAIMS = claims(), claims()


# ----- apply_pre_run_hook (the history window) --------------------------------------------------
async def py_apply_pre_run_hook(network, messages):
    window = network.history_window
    if window is not None and window.max_messages is not None:
        limit = window.max_messages
        head = 0
        while head < len(messages) and isinstance(messages[head], dict) and messages[head].get("role") in (
            "system",
            "developer",
        ):
            head += 1
        if len(messages) - head > limit:
            start = len(messages) - limit
            while start < len(messages) and isinstance(messages[start], dict) and (
                messages[start].get("type") == "function_call_output" or messages[start].get("role") == "tool"
            ):
                start += 1
            messages = messages[:head] + messages[start:]
    return messages


class Network:
    history_window = HistoryWindow(max_messages=10)
    memory_backend = None
    pre_run_hook = None


MESSAGES = [{"role": "system", "content": "s"}] + [
    {"role": "user" if i % 2 else "assistant", "content": f"m{i}"} for i in range(60)
]


def run_coroutine(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the coroutine waited")


# ----- AccessFilter.allows (metadata conditions) ------------------------------------------------
FILTER = AccessFilter(metadata={"plan": ["gold", "silver"], "region": "sp", "tier": 2})
USER = UserContext(user_id="u1", metadata={"plan": "gold", "region": "sp", "tier": 2})


def py_allows(flt, user):
    if not flt.roles and not flt.user_ids and not flt.metadata:
        return True
    if user is None:
        return False
    meta = getattr(user, "metadata", None)
    if not isinstance(meta, dict):
        return False
    for key, expected in flt.metadata.items():
        if key not in meta:
            return False
        actual = meta[key]
        if isinstance(expected, list):
            if actual not in expected:
                return False
        elif expected != actual:
            return False
    return True


CASES = [
    ("format_escalation_channels", lambda: format_escalation_channels(CHANNELS),
     lambda: py_format_escalation_channels(CHANNELS), 20_000),
    ("_serialise_signals", lambda: _serialise_signals(SIGNALS), lambda: py_serialise_signals(SIGNALS), 20_000),
    ("harden_low_confidence", lambda: harden_low_confidence_supported(NATIVE_CLAIMS, CONFIDENCES, floor=0.5),
     lambda: py_harden_low_confidence_supported(PORT_CLAIMS, CONFIDENCES, 0.5), 20_000),
    ("apply_pre_run_hook", lambda: run_coroutine(apply_pre_run_hook(Network(), MESSAGES)),
     lambda: run_coroutine(py_apply_pre_run_hook(Network(), MESSAGES)), 20_000),
    ("AccessFilter.allows", lambda: FILTER.allows(USER), lambda: py_allows(FILTER, USER), 50_000),
]


if __name__ == "__main__":
    run([(*case, None, contextlib.nullcontext) for case in CASES], int(sys.argv[1]) if len(sys.argv) > 1 else 21)
