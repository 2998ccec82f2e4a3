"""The per-turn history step and the access resolver against line-by-line Python ports of them.

`apply_pre_run_hook` runs before every turn (window of 20 over a 60-message conversation, a
memory back-end and a pre-run hook); the resolver answers the access questions of each agent of
a network build (agent allowed, conditional sections, filtered tools).

Run by hand against the installed package:  python bench/bench_platform.py [rounds]
Rounds alternate which side runs first; the figures are medians over the rounds.
"""
import asyncio
import dataclasses
import statistics
import sys
import time

from corvexa._history import HistoryWindow, apply_pre_run_hook
from corvexa.models import AccessFilter, AccessFilterResolver, FilteredPromptSection, FilteredTool, UserContext

TURNS = 5000
BUILDS = 2000
KEYS = ["triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "onboarding",
        "scheduling", "escalation", "feedback", "farewell"]


# ----------------------------------------------------------------- the Python ports

def _field(item, key):
    return item.get(key) if isinstance(item, dict) else None


def _leading(messages):
    i = 0
    while i < len(messages) and _field(messages[i], "role") in ("system", "developer"):
        i += 1
    return i


async def py_apply_pre_run_hook(network, messages):
    window = getattr(network, "history_window", None)
    if window is not None and window.max_messages is not None:
        head = _leading(messages)
        if len(messages) - head > window.max_messages:
            start = len(messages) - window.max_messages
            while start < len(messages) and (_field(messages[start], "type") == "function_call_output"
                                             or _field(messages[start], "role") == "tool"):
                start += 1
            messages = messages[:head] + messages[start:]
    backend = getattr(network, "memory_backend", None)
    if backend is not None:
        tag = getattr(network, "memory_context_block_tag", None)
        user = getattr(network, "loaded_user_context", None)
        uid = getattr(user, "user_id", None) if user is not None else None
        if tag and uid:
            recalled = await backend.recall(uid, messages)
            if recalled:
                head = _leading(messages)
                note = {"role": "system", "content": f"<{tag}>\n{recalled}\n</{tag}>"}
                messages = messages[:head] + [note] + messages[head:]
    hook = getattr(network, "pre_run_hook", None)
    if hook is None:
        return messages
    changed = await hook(messages)
    return messages if changed is None else changed


def _allows(rule, user):
    if not rule.roles and not rule.user_ids and not rule.metadata:
        return True
    if user is None:
        return False
    if rule.roles and user.role not in rule.roles:
        return False
    if rule.user_ids and user.user_id not in rule.user_ids:
        return False
    for key, expected in rule.metadata.items():
        if key not in user.metadata:
            return False
        actual = user.metadata[key]
        if isinstance(expected, list) and actual not in expected or not isinstance(expected, list) and actual != expected:
            return False
    return True


@dataclasses.dataclass
class PyResolver:
    user_context: object = None
    agent_filters: dict | None = None
    conditional_prompts: dict | None = None
    filtered_tools: dict | None = None
    yaml_access_config: object = None

    def _template(self, field, key):
        table = getattr(self.yaml_access_config, field, None) if self.yaml_access_config is not None else None
        return table.get(key) if isinstance(table, dict) else None

    def is_agent_allowed(self, key):
        host = (self.agent_filters or {}).get(key)
        if host is not None and not _allows(host, self.user_context):
            return False
        yaml = self._template("agent_filters", key)
        return yaml is None or _allows(yaml, self.user_context)

    def get_conditional_content(self, key):
        visible = []
        for sections in ((self.conditional_prompts or {}).get(key), self._template("conditional_prompts", key)):
            for s in sections or ():
                if _allows(s.filter, self.user_context) and s.content:
                    visible.append(s.content)
        return "\n\n" + "\n\n".join(visible) if visible else None

    def get_filtered_tools(self, key, base_tools):
        rules = self._template("tool_access", key)
        out = [t for t in base_tools
               if rules is None or (rule := rules.get(getattr(t, "name", None))) is None or _allows(rule, self.user_context)]
        for item in (self.filtered_tools or {}).get(key) or ():
            if _allows(item.filter, self.user_context):
                out.append(item.tool)
        return out


# ----------------------------------------------------------------- the runs

class Memory:
    async def recall(self, user_id, messages):
        return "Prefere e-mail."


@dataclasses.dataclass
class Net:
    history_window: object = dataclasses.field(default_factory=lambda: HistoryWindow(20))
    memory_backend: object = dataclasses.field(default_factory=Memory)
    memory_context_block_tag: str = "memoria"
    loaded_user_context: object = dataclasses.field(default_factory=lambda: UserContext("u-1", role="admin"))
    pre_run_hook: object = None
    _warned_memory_block_missing: bool = False


async def _hook(messages):
    return None


def turns(fn):
    net = Net(pre_run_hook=_hook)
    convo = [{"role": "system", "content": "ctx"}] + [
        {"role": "user" if i % 2 else "assistant", "content": f"m{i}"} for i in range(60)]

    async def main():
        for _ in range(TURNS):
            await fn(net, list(convo))

    start = time.perf_counter()
    asyncio.run(main())
    return (time.perf_counter() - start) / TURNS * 1e6


class Template:
    agent_filters = {"usage": AccessFilter(roles=["admin"])}
    conditional_prompts = {"answer": [FilteredPromptSection("Região sul.", AccessFilter(metadata={"region": "sul"}))]}
    tool_access = {"answer": {"estornar": AccessFilter(roles=["admin"])}}


class Tool:
    def __init__(self, name):
        self.name = name


def builds(cls):
    user = UserContext("u-1", role="admin", metadata={"region": "sul"})
    tools = [Tool("consultar"), Tool("estornar")]
    host = {"flow": AccessFilter(roles=["admin", "cliente"])}
    prompts = {"answer": [FilteredPromptSection("Plano ouro.", AccessFilter(roles=["admin"]))]}
    extra = {"answer": [FilteredTool(Tool("upgrade"), AccessFilter(roles=["admin"]))]}
    start = time.perf_counter()
    for _ in range(BUILDS):
        r = cls(user_context=user, agent_filters=host, conditional_prompts=prompts, filtered_tools=extra,
                yaml_access_config=Template())
        for key in KEYS:
            r.is_agent_allowed(key)
            r.get_conditional_content(key)
            r.get_filtered_tools(key, tools)
    return (time.perf_counter() - start) / BUILDS * 1e6


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = {"turn": ([], []), "build": ([], [])}
    for r in range(rounds):
        pairs = [("turn", lambda: turns(apply_pre_run_hook), lambda: turns(py_apply_pre_run_hook)),
                 ("build", lambda: builds(AccessFilterResolver), lambda: builds(PyResolver))]
        for name, native, port in pairs:
            order = [(0, native), (1, port)] if r % 2 == 0 else [(1, port), (0, native)]
            for side, fn in order:
                results[name][side].append(fn())
    for name, label in (("turn", "pre-run step per turn"), ("build", "access answers per build (12 agents)")):
        native, port = (statistics.median(v) for v in results[name])
        print(f"{label:40s} native {native:8.2f} µs   Python port {port:8.2f} µs   ratio {native / port:.2f}")


if __name__ == "__main__":
    main()
