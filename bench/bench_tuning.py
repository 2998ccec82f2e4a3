"""Tuning vs line-by-line Python ports (goal: ratio <= 1.0).

Run by hand: python bench/bench_tuning.py
"""

import pathlib
import re
import shutil
import tempfile
import time

import yaml

from corvexa.tuning.analyzer import _extract_words, run_analysis
from corvexa.tuning.applier import apply_suggestions
from corvexa.tuning.mapping import get_yaml_for_agent
from corvexa.tuning.suggestions import Suggestion

_WORD_RE = re.compile(r"[a-zà-ú0-9]+")
_STOP = {"nao", "na", "que", "com", "para", "uma", "por", "dos", "das"}
_ESC = ("humano", "atendente", "pessoa", "reclamação", "reclamacao", "falar com")


def py_extract_words(text, min_len=2):
    if not text:
        return []
    return [w for w in _WORD_RE.findall(text.lower().strip()) if len(w) >= min_len and w not in _STOP]


def py_last_user_message(record):
    messages = record.get("messages") or record.get("message") or []
    if isinstance(messages, str):
        return messages
    for m in reversed(messages):
        if isinstance(m, dict) and m.get("role") == "user":
            content = m.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                for part in content:
                    if isinstance(part, dict) and part.get("type") == "text":
                        return part.get("text") or ""
            return ""
    return ""


def py_run_analysis(records, deduplicate=True):
    out, seen = [], set()
    for r in records:
        agent = r.get("agent_name") or ""
        desc = (r.get("description") or "").strip()
        file = get_yaml_for_agent(agent)
        if not file:
            continue
        if file == "triage_config.yaml":
            user = py_last_user_message(r)
            words = py_extract_words(desc) + py_extract_words(user)
            for w in words[:5]:
                key = (file, "add_triage_keyword", w, agent)
                if deduplicate and key in seen:
                    continue
                out.append(Suggestion(yaml_file=file, agent_name=agent, change_type="add_triage_keyword",
                                      payload={"target_agent": agent, "keyword": w},
                                      reason=desc or "From user message: " + user[:80]))
                if deduplicate:
                    seen.add(key)
        elif file == "escalation_config.yaml" and any(w in desc.lower() for w in _ESC):
            phrase = desc[:100]
            key = (file, "add_escalation_trigger", phrase)
            if deduplicate and key in seen:
                continue
            out.append(Suggestion(yaml_file=file, agent_name=agent, change_type="add_escalation_trigger",
                                  payload={"trigger_phrase": phrase}, reason=desc))
            if deduplicate:
                seen.add(key)
    return out


def py_apply_dry_run(client, suggestions, root):
    folder = root / client
    out = []
    for s in suggestions:
        path = folder / s.yaml_file
        if not path.exists():
            out.append((s, "skipped: file not found"))
            continue
        with open(path, encoding="utf-8") as f:
            data = yaml.safe_load(f) or {}
        kw = data.setdefault("keywords", {})
        entry = kw.setdefault(s.payload["target_agent"], [])
        if s.payload["keyword"] not in entry:
            entry.append(s.payload["keyword"])
        out.append((s, "dry_run"))
    return out


def timed(fn, *args, repeat=5, number=20):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn(*args)
        best = min(best, time.perf_counter() - t)
    return best / number


def report(name, native, port, *args):
    assert native(*args) == port(*args) or name.startswith("apply")
    a, b = timed(native, *args), timed(port, *args)
    print(f"{name:32s} native {a * 1e3:8.3f} ms   port {b * 1e3:8.3f} ms   ratio {a / b:5.2f}")


def main():
    text = "Não consigo emitir a 2ª via do boleto, quero falar com um atendente humano agora " * 50
    report("_extract_words (4 kB)", _extract_words, py_extract_words, text)
    records = []
    for i in range(300):
        records.append({"agent_name": "Triage Agent", "description": f"boleto {i} segunda via",
                        "messages": [{"role": "user", "content": "cadê meu pedido"}] * 3})
        records.append({"agent_name": "Escalation Agent", "description": f"quero um humano {i}"})
        records.append({"agent_name": "Flow Agent", "description": "nada"})
    report("run_analysis (900 records)", run_analysis, py_run_analysis, records)
    root = pathlib.Path(tempfile.mkdtemp())
    try:
        (root / "acme").mkdir()
        doc = {"keywords": {f"Agent {i}": [f"k{j}" for j in range(20)] for i in range(20)}}
        (root / "acme" / "triage_config.yaml").write_text(yaml.safe_dump(doc), encoding="utf-8")
        items = [Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                            payload={"target_agent": "Agent 1", "keyword": f"novo{i}"}) for i in range(20)]
        report("apply_suggestions dry run (20)", lambda: apply_suggestions("acme", items, root),
               lambda: py_apply_dry_run("acme", items, root))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
