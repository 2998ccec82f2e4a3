"""The interpreter exits while a daemon thread is inside a native function that lets the GIL go or
waits for a lock, crossed with the host's finalizers using the same store or limiter: every child
exits with its own status, with no signal, abort or sanitizer report, within EXIT_BOUND seconds.

The functions are found from the sources: every function a module binds whose body (or a function
of the same file it calls) lets the GIL go, takes the store file or waits on the limiter table.
Each needs a case below; a function added later fails `test_every_found_function_has_a_case`
until it has one. Each case proves its thread is inside the call: host code the call runs sets
the marker (`let_go()`)."""

from __future__ import annotations

import re
import sys

import pytest

from tests.support.exit_children import FINALIZERS, ROOT, failures, program, run_children

LETS_GO = re.compile(r"gil::Released|\bUnlocked\b|parked_on_exit|gil::ensure|gil::retake"
                     r"|recordfile::(?:read_into|save|take)\b|table_\.")
BINDING = re.compile(r'\.def\(\s*"(\w+)"\s*,\s*(&?[\w:]+|\[)')
FUNCTION = re.compile(r"^[ \t]*(?!(?:if|for|while|switch|return|else|catch)\b)(?:[A-Za-z_][\w:<>,\*&]*[ \t\*&]+)*?"
                      r"(\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?(?::[^;{]*?)?\{", re.M)
CALLED = re.compile(r"\b(\w+)\s*\(")
# `Type name(...)` or `Type name{...}`: the constructor of Type runs (a scope guard, an accessor).
CONSTRUCTED = re.compile(r"\b([A-Z]\w*)\s+\w+\s*[({]")
# A function-like macro, for bindings a macro makes (one `.def` per use of the macro).
DEFINE = re.compile(r"^#define[ \t]+(\w+)\(([^)]*)\)((?:.*\\\n)*.*)$", re.M)


def _block(text: str, start: int) -> str:
    depth = 0
    for i in range(start, len(text)):
        if text[i] in "{(":
            depth += 1
        elif text[i] in "})":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return text[start:]


def _arguments(call: str) -> list[str]:
    """The top-level arguments of `(a, f(b, c), "d")`."""
    args, depth, current = [], 0, ""
    for ch in call[1:-1]:
        if ch == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        depth += ch in "({[" or -(ch in ")}]")
        current += ch
    return args + [current.strip()]


def _expanded_macros(text: str) -> str:
    """Each use of a macro that binds a function, written out, adjacent string literals joined."""
    out = []
    for m in DEFINE.finditer(text):
        name, body = m.group(1), m.group(3).replace("\\\n", "\n")
        params = [p.strip() for p in m.group(2).split(",")]
        if ".def(" not in body:
            continue
        for use in re.finditer(rf"\b{name}\s*(?=\()", text[m.end():]):
            at = m.end() + use.end()
            args = dict(zip(params, _arguments(_block(text, at))))
            written = re.sub(r"\b\w+\b", lambda t: args.get(t.group(0), t.group(0)), body)
            out.append(re.sub(r'"[ \t\n]+"', "", written))
    return "\n".join(out)


def found_functions() -> list[str]:
    """module:function for every bound function that reaches a place where the GIL is let go."""
    out = []
    for path in sorted((ROOT / "src" / "corvexa").rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        bodies: dict[str, str] = {}
        for m in FUNCTION.finditer(text):
            # The signature too: a constructor's member initializers are part of what it runs.
            bodies[m.group(1)] = bodies.get(m.group(1), "") + text[m.start():m.end() - 1] + _block(text, m.end() - 1)
        memo: dict[str, bool] = {}

        def reaches(body: str, seen: frozenset[str]) -> bool:
            if LETS_GO.search(body):
                return True
            for name in (set(CALLED.findall(body)) | set(CONSTRUCTED.findall(body))) - seen:
                if name in bodies:
                    if name not in memo:
                        memo[name] = reaches(bodies[name], seen | {name})
                    if memo[name]:
                        return True
            return False

        module = ".".join(path.relative_to(ROOT / "src").with_suffix("").parts)
        source = text + "\n" + _expanded_macros(text)
        for m in BINDING.finditer(source):
            name, target = m.groups()
            if target == "[":
                body = _block(source, source.index("{", m.end()))
            else:
                body = bodies.get(target.lstrip("&").split("::")[-1], "")
            if reaches(body, frozenset()):
                out.append(f"{module}:{name}")
    return out


# ----- cases: (setup, call, what the finalizer does with the same store or limiter) --------------

ESCALATIONS = """
import dataclasses
from tests.support.stores import Escalations
store = Escalations(os.path.join(folder, "store.json"))
esc = store.module

class Computed(esc.Escalation):
    @property
    def status(self):
        let_go()
        return "pendente"

    @status.setter
    def status(self, value):
        pass

class Made(esc.Escalation):
    def __init__(self, *args, **kwargs):
        let_go()
        super().__init__(*args, **kwargs)

store.fill(40)
for key in list(esc._escalations_storage)[::4]:
    old = esc._escalations_storage[key]
    esc._escalations_storage[key] = Computed(**{f.name: getattr(old, f.name) for f in dataclasses.fields(old)})
esc._persist_escalations()
esc.Escalation = Made
one = esc._escalations_storage["ESC-20240108-000000"]
"""
ESCALATION_USE = 'esc._buscar_escalacao("ESC-20240108-000001")'

TICKETS = """
import dataclasses
from tests.support.stores import Tickets
path = os.path.join(folder, "tickets.json")
store = Tickets(path)
st = store.module

class Computed(st.Ticket):
    @property
    def status(self):
        let_go()
        return "aberto"

    @status.setter
    def status(self, value):
        pass

class Made(st.Ticket):
    def __init__(self, *args, **kwargs):
        let_go()
        super().__init__(*args, **kwargs)

store.fill(40)
for key in list(st._tickets_storage)[::4]:
    old = st._tickets_storage[key]
    st._tickets_storage[key] = Computed(**{f.name: getattr(old, f.name) for f in dataclasses.fields(old)})
store.save()
st.Ticket = Made
one = st._tickets_storage["TKT-20250305-000000"]
"""
TICKET_USE = 'st._buscar_ticket("TKT-20250305-000001")'

# A lookup reads the store again once its file changed (a new time stamp here): the records it
# makes are the host's class, whose __init__ sets the marker.
TOUCHED = """
stamp = [10**9]

def touch(file):
    stamp[0] += 10**9
    os.utime(file, ns=(stamp[0], stamp[0]))
"""

# A path the call reads through os.fspath(): the marker comes from inside the call.
MARKING_PATH = """
import pathlib

class MarkingPath(pathlib.PosixPath):
    def __fspath__(self):
        let_go()
        return super().__fspath__()
"""

KNOWLEDGE = MARKING_PATH + """
import corvexa.agents.knowledge as k
rows = [{"embedding": [0.25 + i] * 64, "chunk": {"source": "a.md", "content": "texto " * 40}} for i in range(300)]
archive = os.path.join(folder, "c.npz")
k.save_embeddings_npz(rows, archive)
# One reading before the exit's moment: the first one imports the codec of the archive's member
# names, and a thread parked inside an import keeps that module's import lock (a finalizer's own
# reading would wait for it for ever, as with any host import).
k._load_embeddings_from_path(archive)
"""
KNOWLEDGE_USE = "k._load_embeddings_from_path(archive)"

LIMITER = """
import corvexa.utils.{module} as mod
limiter = mod.{cls}(5, 60)
real = mod.time

class Marking:
    def monotonic(self):
        let_go()
        return real.monotonic()

for i in range(20000):
    limiter.{op}(f"u{{i}}")
mod.time = Marking()
"""

GUARDRAILS = MARKING_PATH + """
import corvexa.guardrails.per_agent as g
root = os.path.join(folder, "templates")
os.makedirs(os.path.join(root, "acme"))
with open(os.path.join(root, "acme", "guardrails.yaml"), "w", encoding="utf-8") as f:
    f.write("guardrails: {}\\n")
marking = MarkingPath(root)
"""

CSV = MARKING_PATH + """
from corvexa.utils.kinfetch import load_user_from_csv
csv_file = os.path.join(folder, "users.csv")
with open(csv_file, "w", encoding="utf-8") as f:
    f.write("user_id,email,nome\\n" + "".join(f"u{i},u{i}@example.com,Nome {i}\\n" for i in range(20000)))
marking = MarkingPath(csv_file)
"""

QUIET = "\ntry:\n    {}\nexcept Exception:\n    pass\n"

# Every loader joins its file's path with os.path.join (host code here) before it stats and reads it.
TEMPLATES = """
import posixpath
import corvexa.templates.manager as tm
root = os.path.join(folder, "templates")
os.makedirs(os.path.join(root, "acme"))
for name in {names!r}:
    with open(os.path.join(root, "acme", name + "_config.yaml"), "w", encoding="utf-8") as f:
        f.write("{{}}\\n")
tm.configure_template_manager(root)
# Each loader once before the exit's moment: the first one imports the YAML parser, and a thread
# parked inside an import keeps that module's import lock (the same hang with any host import).
for name in {names!r}:
    try:
        getattr(tm, f"load_{{name}}_config")("acme")
    except Exception:
        pass
real_join = posixpath.join

def marking_join(*parts):
    let_go()
    return real_join(*parts)

posixpath.join = marking_join
"""
LOADERS = ("access", "answer", "confirmation", "escalation", "feedback", "flow", "interview", "knowledge", "mcp",
           "multiagent", "onboarding", "provider", "scheduling", "style", "triage", "usage")

# reset_all runs no Python code: it takes the table's lock and clears the native windows with the
# GIL let go, so no marker can come from inside it. Its thread is proven to be inside the loop that
# calls it (the marker comes from the lookup before it); with 20000 keys, reset_all is most of
# that loop's time.
LIMITER_OPS = {
    "paceguard": ("Paceguard", "is_allowed", {
        "is_allowed": "limiter.is_allowed('u1')", "check": QUIET.format("limiter.check('u1')"),
        "reset": "limiter.reset('u1')", "get_stats": "limiter.get_stats('u1')",
        "reset_all": "limiter.is_allowed('u1')\nlimiter.reset_all()"}),
    "spendwell": ("SpendwellLimiter", "check", {
        "check": QUIET.format("limiter.check('u1')"), "record": "limiter.record('u1', 1)",
        "reset": "limiter.reset('u1')", "get_stats": "limiter.get_stats('u1')",
        "reset_all": "limiter.check('u1')\nlimiter.reset_all()"}),
}

CASES = {
    "corvexa.agents.escalation:_persist_escalations": (ESCALATIONS, "esc._persist_escalations()", ESCALATION_USE),
    "corvexa.agents.escalation:_load_escalations": (ESCALATIONS, "esc._load_escalations()", ESCALATION_USE),
    "corvexa.agents.escalation:_salvar_escalacao": (ESCALATIONS, "esc._salvar_escalacao(one)", ESCALATION_USE),
    "corvexa.agents.escalation:_listar_escalacoes_pendentes": (
        ESCALATIONS, "esc._listar_escalacoes_pendentes()", ESCALATION_USE),
    "corvexa.agents.feedback.storage:_save_tickets_to_file": (TICKETS, "st._save_tickets_to_file()", TICKET_USE),
    "corvexa.agents.feedback.storage:_load_tickets_from_file": (TICKETS, "st._load_tickets_from_file()", TICKET_USE),
    "corvexa.agents.feedback.storage:_salvar_ticket": (TICKETS, "st._salvar_ticket(one)", TICKET_USE),
    "corvexa.agents.feedback.storage:_listar_tickets": (TICKETS, "st._listar_tickets()", TICKET_USE),
    "corvexa.agents.knowledge:save_embeddings_npz": (
        KNOWLEDGE, "k.save_embeddings_npz(rows, MarkingPath(os.path.join(folder, 'd.npz')))", KNOWLEDGE_USE),
    "corvexa.agents.knowledge:_load_embeddings_from_path": (
        KNOWLEDGE, "k._load_embeddings_from_path(MarkingPath(archive))", KNOWLEDGE_USE),
    "corvexa.guardrails.per_agent:load_guardrail_config": (
        GUARDRAILS, QUIET.format("g.load_guardrail_config(marking, 'acme')"),
        QUIET.format("g.load_guardrail_config(root, 'acme')")),
    "corvexa.utils.kinfetch:load_user_from_csv": (
        CSV, QUIET.format("load_user_from_csv(marking, 'email', 'ninguem@example.com')"),
        "load_user_from_csv(csv_file, 'email', 'u1@example.com')"),
}

CASES.update({
    "corvexa.agents.escalation:_buscar_escalacao": (
        ESCALATIONS + TOUCHED, "touch(os.path.join(folder, 'store.json'))\n" + ESCALATION_USE, ESCALATION_USE),
    "corvexa.agents.escalation:_registrar_escalacao_impl": (
        ESCALATIONS, "esc._registrar_escalacao_impl(None, 'motivo', 'Ana', 'ana@example.com', 'email')", ESCALATION_USE),
    "corvexa.agents.feedback.storage:_buscar_ticket": (TICKETS + TOUCHED, "touch(path)\n" + TICKET_USE, TICKET_USE),
    "corvexa.agents.feedback.storage:_store_refresh": (
        TICKETS + TOUCHED, "touch(path)\nst._store_refresh(path)", TICKET_USE),
    "corvexa.guardrails.per_agent:set_guardrails_client": (
        GUARDRAILS, QUIET.format("g.set_guardrails_client('acme', templates_root=marking)"),
        QUIET.format("g.load_guardrail_config(root, 'acme')")),
    "corvexa.guardrails.per_agent:get_guardrails_for_agent": (
        GUARDRAILS, QUIET.format("g.get_guardrails_for_agent('Triage Agent', marking, template_name='acme')"),
        QUIET.format("g.load_guardrail_config(root, 'acme')")),
})
CASES.update({
    f"corvexa.tuning.applier:{name}": (GUARDRAILS + "\nimport corvexa.tuning.applier as ap\n",
                                       QUIET.format(call.format("marking")), QUIET.format(call.format("root")))
    for name, call in (("apply_suggestions", "ap.apply_suggestions('acme', [], {})"),
                       ("write_suggestions_to_folder", "ap.write_suggestions_to_folder('acme', [], {})"),
                       ("replace_originals_with_suggested", "ap.replace_originals_with_suggested('acme', {})"))})
CASES.update({
    f"corvexa.templates.manager:load_{name}_config": (
        TEMPLATES.format(names=LOADERS), QUIET.format(f"tm.load_{name}_config('acme')"),
        QUIET.format(f"tm.load_{name}_config('acme')"))
    for name in LOADERS})
CASES.update({
    f"corvexa.utils.{module}:{op}": (LIMITER.format(module=module, cls=cls, op=fill), call, "limiter.reset_all()")
    for module, (cls, fill, calls) in LIMITER_OPS.items() for op, call in calls.items()})

# A path the call converts with pathlib.Path(): os.fspath() of an object that is no PurePath.
MARKING_PATHLIKE = """
class MarkingPathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        let_go()
        return self.path
"""

# The feedback tools' own store API, bound to the process-wide file: store_for() converts the
# path (host code) before it resolves the file with the GIL let go.
TICKET_STORE = TICKETS + MARKING_PATHLIKE + """
marking = MarkingPathLike(path)

def fresh():
    return st.Ticket(st._gerar_protocolo(), "duvida", "descrição " * 30, "ana@x.com")
"""

# Business hours whose day names are the host's text: normalizing them calls its lower().
ESCALATION_TOOLS = ESCALATIONS + """
class MarkingDay(str):
    def lower(self):
        let_go()
        return str.lower(self)

hours = {"start": 8, "end": 18, "days": [MarkingDay(d) for d in ("Monday", "Tuesday", "Friday")]}
"""

# Numbers given to the search as the host's objects: reading them calls __float__ or __index__.
NUMBERS = """
class MarkingFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        let_go()
        return self.value

class MarkingInt:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        let_go()
        return self.value

    __int__ = __index__
"""

INDEX = KNOWLEDGE + NUMBERS + """
marked_rows = [{"embedding": ([MarkingFloat(0.5)] if i % 64 == 0 else []) + [0.25 + i] * (64 - (i % 64 == 0)),
                "chunk": row["chunk"]} for i, row in enumerate(rows)]
index = k._index_corpus(rows)
plain = [0.25] * 64
marked = [MarkingFloat(0.5)] + [0.25] * 63
"""
INDEX_USE = "k._index_top(index, plain, 3)"

CHUNKS = NUMBERS + """
import corvexa.agents.knowledge as k
text = ("Uma frase longa sobre o produto. Outra frase! E mais uma? " * 60 + "\\n\\n") * 100
"""

# A fake embeddings client: the library's coroutine awaits its create(), which sets the marker.
# Nothing leaves the process.
CLIENT = """
import asyncio
import types

class Embeddings:
    async def create(self, model, input):
        let_go()
        texts = [input] if isinstance(input, str) else list(input)
        return types.SimpleNamespace(data=[types.SimpleNamespace(embedding=[0.25] * 64, index=i)
                                           for i in range(len(texts))])

client = types.SimpleNamespace(embeddings=Embeddings())
"""

# Documents of a client folder, embedded by the fake client; one run before the exit's moment
# makes the imports the coroutine needs (a thread parked inside an import keeps its lock).
DOCUMENTS = KNOWLEDGE + CLIENT + NUMBERS + """
with open(os.path.join(folder, "a.md"), "w", encoding="utf-8") as f:
    f.write(("Uma frase sobre o produto. " * 40 + "\\n\\n") * 20)
documents = [types.SimpleNamespace(name="a", path="a.md")]
asyncio.run(k.build_embeddings_from_documents(documents, folder, client=client))
"""

# A corpus large enough that the search builds its index on a worker thread.
SEARCH = KNOWLEDGE + CLIENT + """
large = [{"embedding": [0.25 + i % 7] * 64, "chunk": {"source": "b.md", "content": "texto"}} for i in range(4200)]
small = rows[:20]
asyncio.run(k._find_relevant_chunks("pergunta", 3, client, corpus=small))
"""
SEARCH_USE = 'asyncio.run(k._find_relevant_chunks("pergunta", 3, client, corpus=small))'

CASES.update({
    "corvexa.agents.escalation:make_escalation_tools": (
        ESCALATION_TOOLS, "esc.make_escalation_tools(hours, default_tenant='acme')", ESCALATION_USE),
    "corvexa.agents.feedback.storage:configure_feedback_storage": (
        TICKET_STORE, "st.configure_feedback_storage(storage_path=marking)", TICKET_USE),
    "corvexa.agents.feedback.storage:_store_add": (
        TICKET_STORE, "st._store_add(fresh(), None, None, marking)", TICKET_USE),
    "corvexa.agents.feedback.storage:_store_put": (TICKET_STORE, "st._store_put(one, None, marking)", TICKET_USE),
    "corvexa.agents.feedback.storage:_store_find": (
        TICKET_STORE, "st._store_find('TKT-20250305-000000', None, marking)", TICKET_USE),
    "corvexa.agents.knowledge:_index_corpus": (INDEX, "k._index_corpus(marked_rows)", INDEX_USE),
    "corvexa.agents.knowledge:_index_top": (INDEX, "k._index_top(index, marked, MarkingInt(3), MarkingFloat(0.1))",
                                            INDEX_USE),
    "corvexa.agents.knowledge:_index_results": (INDEX, "k._index_results(index, marked, MarkingInt(3))", INDEX_USE),
    "corvexa.agents.knowledge:_chunk_text": (
        CHUNKS, "k._chunk_text(text, MarkingInt(200))", "k._chunk_text(text, 200)"),
    "corvexa.agents.knowledge:build_embeddings_from_documents": (
        DOCUMENTS, "asyncio.run(k.build_embeddings_from_documents(documents, folder, client=client))", KNOWLEDGE_USE),
    "corvexa.agents.knowledge:_find_relevant_chunks": (
        SEARCH, 'asyncio.run(k._find_relevant_chunks("pergunta", 3, client, corpus=large))', SEARCH_USE),
    "corvexa.agents.knowledge:load_embeddings": (
        KNOWLEDGE + "\nk._EMBEDDINGS_PATH = MarkingPath(archive)\n", "k.load_embeddings()", KNOWLEDGE_USE),
    "corvexa.agents.knowledge:make_go_to_rag": (
        DOCUMENTS, "tool = k.make_go_to_rag(client, top_k=MarkingInt(3), documents=documents, base_dir=folder)\n"
                   "asyncio.run(tool.warm_corpus())", KNOWLEDGE_USE),
})

# Found functions without a case: only one that runs no host code at all, before or inside the
# part where it lets the GIL go, belongs here (with a line saying why). None does now.
WITHOUT_CASE: set[str] = set()

MOMENTS = ("0.0", "0.003", "0.02", "0.0")  # one exit moment per finalizer


def test_every_found_function_has_a_case():
    found = set(found_functions())
    assert len(found) >= 30, sorted(found)  # the scan still reads the sources
    missing = found - set(CASES) - WITHOUT_CASE
    assert not missing, f"functions that let the GIL go without an exit case: {sorted(missing)}"
    gone = (set(CASES) | WITHOUT_CASE) - found
    assert not gone, f"cases for functions no longer found: {sorted(gone)}"


def by_module() -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    for function in sorted(CASES):
        out.setdefault(function.split(":")[0], []).append(function)
    return out


@pytest.mark.parametrize("module", sorted(by_module()))
def test_exit_inside_each_function_with_each_finalizer(module, tmp_path):
    """Each function of the module gets a child per finalizer (forked from the suite's preloaded parent)."""
    jobs, finalizer_of = {}, {}
    for function in by_module()[module]:
        setup, call, use = CASES[function]
        code = program(setup, call, use)
        for fin, moment in zip(FINALIZERS, MOMENTS):
            jobs[f"{function} / {fin}"] = (code, moment, fin)
            finalizer_of[f"{function} / {fin}"] = fin
    runs = run_children(jobs, tmp_path)
    bad = failures(runs, finalizer_of)
    assert not bad, f"{module} ({sys.version.split()[0]}):\n" + "\n\n".join(bad)
