"""Every function that scans user text, fed hostile texts of 10 KB, 100 KB and 1 MB.

Goal for each function: its time on the worst of these texts grows at most 12x per 10x input,
and a call on 100 KB stays under 50 ms. The table shows, per function, its worst time at each
size, the growth of that worst time from 10 KB to 100 KB and from 100 KB to 1 MB (not counted
below 1 ms, where a ratio is timer noise) and the text that took longest at 100 KB; -v shows
every text. FAIL marks a function that misses the goal. Times are the CPU time of the calling
thread, best of several calls with the collector off: the machine is shared, and waiting for a
core is no cost of the function. Two of Python's own linear functions close the table as a
reference for what the machine's memory and caches add at 1 MB. A 1 MB run is skipped (shown as
"-") when 100 KB already took more than BUDGET seconds. Then the scanners made linear here are
compared with line-by-line Python ports on ordinary texts (goal: native at least as fast).

Run by hand against the installed package: python bench/bench_text_scanners.py [-v] [name-filter]
"""

import csv
import gc
import os
import re
import sys
import tempfile
import time
from pathlib import Path

from corvexa.agents import escalation, knowledge
from corvexa.guardrails import sagekit
from corvexa.streaming import ChatStreamEvent, format_sse
from corvexa.tuning import analyzer
from corvexa.utils import journalset, kinfetch
from corvexa.verification import confidence, plausibility

SIZES = (10_000, 100_000, 1_000_000)
BUDGET = 2.0
GROWTH_LIMIT = 12.0
LIMIT_100K = 0.050
MEASURABLE = 0.001


def repeat(unit):
    return lambda n: (unit * (n // len(unit) + 1))[:n]


def nested(opening, closing):
    def make(n):
        k = n // (len(opening) + len(closing))
        return opening * k + closing * k

    return make


def framed(head, unit):
    return lambda n: head + repeat(unit)(n - len(head))


TEXTS = {
    "dots 'a.a.a'": repeat("a."),
    "e-mail domain 'x@a.a.a'": framed("x@", "a."),
    "at signs 'a@a@a'": repeat("a@"),
    "at dots 'a@.a@.'": repeat("a@."),
    "digit run": repeat("1"),
    "digits and dots '1.1.1'": repeat("1."),
    "digits and commas '1,1,1'": repeat("1,"),
    "digits and hyphens '1-1-1'": repeat("1-"),
    "digits and spaces '1 1 1'": repeat("1 "),
    "digits in parentheses '(11)'": repeat("(11)"),
    "hyphen run": repeat("-"),
    "space run": repeat(" "),
    "nested question markers": nested("--- PERG", "UNTA ---"),
    "nested end markers": nested("--- FIM PERG", "UNTA ---"),
    "whole question markers": repeat("--- PERGUNTA ------ FIM PERGUNTA ---"),
    "combining marks": framed("a", "\u0301"),
    "accented letters": repeat("e\u0301"),
    "line breaks": repeat("\n"),
    "paragraph breaks 'a\\n\\n'": repeat("a\n\n"),
    "label 'cpf:' + colons": framed("cpf", ":"),
    "magnitude words '1 mil'": repeat("1 mil "),
    "URL schemes 'a://'": repeat("a://"),
    "URL with credentials": repeat("https://u:p@h/?a=b&c=d "),
    "query separators '?=&;'": framed("http://h/?", "a=&;"),
    "quoted labels": repeat('"label": "'),
    "'falar com' + spaces": framed("falar com", " "),
    "sentence ends '. '": repeat("a. "),
}

SECRETS = dict(ROUTER_SECRET="rs-0123456789abcdef", CORVEXA_TYPED_API_KEY="tk-0123456789abcdef")


def user(text):
    return [{"role": "user", "content": text}]


def csv_lookup(tmp):
    # The text is the value looked up, as a found identifier would be, in a file of ordinary rows.
    path = tmp / "users.csv"
    with open(path, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f)
        w.writerow(["cpf", "nome"])
        for i in range(1000):
            w.writerow([f"{i:03d}.456.789-09", f"Pessoa {i}"])

    def lookup(text):
        return kinfetch.load_user_from_csv(path, "cpf", text)

    return lookup


def label_entries(text):
    return [{"token": text[i:i + 4], "logprob": -0.1} for i in range(0, len(text), 4)]


def scanners(tmp):
    """name -> (prepare, call): prepare turns the text into the call's argument, outside the timing."""
    labels = [{"label": "Supported"}, {"label": "x"}]
    same = lambda t: t  # noqa: E731
    return {
        "detect_pii": (same, sagekit._detect),
        "classify_intent": (same, lambda t: sagekit._classify(t, t)),
        "canonical_numbers_in": (same, confidence.canonical_numbers_in),
        "canonical_number": (same, confidence.canonical_number),
        "extract_magnitude_claims": (same, plausibility.extract_magnitude_claims),
        "check_plausibility": (same, lambda t: plausibility.check_plausibility(
            t, value_ceilings=[("energia", 1e6), ("conta de luz", 5e3)], margin=1.5)),
        "normalize_text": (same, plausibility._normalize_text),
        "extract_label_confidences": (label_entries, lambda e: confidence.extract_label_confidences(e, labels)),
        "flatten_context_text": (lambda t: {"doc": [t, {"k": t}]}, confidence.flatten_context_text),
        "classify_priority": (same, lambda t: escalation._classificar_prioridade(t, "atendimento")),
        "extract_words": (same, analyzer._extract_words),
        "extract_phone": (user, kinfetch.extract_phone_from_messages),
        "extract_email": (user, kinfetch.extract_email_from_messages),
        "extract_user_id": (user, kinfetch.extract_user_id_from_messages),
        "truncate_question": (same, knowledge._truncate_question_for_rag),
        "chunk_text": (same, knowledge._chunk_text),
        "mask_secrets": (same, journalset.mask_secrets),
        "format_sse": (lambda t: ChatStreamEvent(type="delta", text=t), format_sse),
        "format_sse payload": (lambda t: ChatStreamEvent(type="done", payload={"text": t, "n": [t]}), format_sse),
        "load_user_from_csv": (same, csv_lookup(tmp)),
    }


# Python's own linear functions on the same texts, not judged: what 10x more text costs on this
# machine's memory and caches, whatever the algorithm.
REFERENCES = {
    "(reference) str.lower": str.lower,
    "(reference) str.split": str.split,
}


def per_call(fn, arg, min_time=0.05):
    """The best of at least three calls, and of as many as fit in min_time (collector off, as timeit has it)."""
    gc.collect()
    gc.disable()
    try:
        return best_of(fn, arg, min_time)
    finally:
        gc.enable()


def best_of(fn, arg, min_time):
    best, spent, calls = float("inf"), 0.0, 0
    while calls < 3 or spent < min_time:
        start = time.thread_time()
        fn(arg)
        took = time.thread_time() - start
        best = min(best, took)
        spent += took
        calls += 1
        if took > BUDGET:
            break
    return best


def measure(prepare, fn, make):
    times = []
    for size in SIZES:
        if times and times[-1] > BUDGET:
            times.append(None)
            continue
        times.append(per_call(fn, prepare(make(size))))
    return times


def growth(a, b):
    # Below MEASURABLE at the larger size a ratio is timer and cache noise, and no blow-up.
    return None if a is None or b is None or b < MEASURABLE else b / a


def ms(t):
    return "-" if t is None else f"{t * 1e3:9.3f}"


# Line-by-line Python ports of the scanners made linear here, for ordinary texts (goal: native
# at least as fast).
EMAIL = re.compile(r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b")


def port_extract_email(messages):
    for message in messages:
        if message.get("role") == "user" and isinstance(message.get("content"), str) and message["content"]:
            m = EMAIL.search(message["content"])
            if m:
                return m.group(0).lower()
    return None


def port_truncate_question(question, max_chars=2000):
    text = question.strip()
    while True:
        found = False
        for marker in (knowledge.RAG_QUESTION_START, knowledge.RAG_QUESTION_END):
            if marker in text:
                text = text.replace(marker, "")
                found = True
        if not found:
            return text[:max_chars]


ORDINARY = {
    "short message": "Olá, bom dia! Preciso da segunda via do boleto, meu e-mail é ana.souza@exemplo.com.br.",
    "2 KB message": ("Minha fatura deste mês veio mais alta do que o normal e eu não entendi o motivo. " * 25)
    + " Contato: joao@empresa.com",
    "question in delimiters": "--- PERGUNTA ---\nQual o prazo de entrega para o CEP 01310-100?\n--- FIM PERGUNTA ---",
}


def compare_ports():
    print(f"\n{'ordinary text':24} {'function':18} {'native us':>10} {'port us':>10} {'ratio':>6}")
    for text_name, text in ORDINARY.items():
        messages = user(text)
        for name, native, port, arg in (
            ("extract_email", kinfetch.extract_email_from_messages, port_extract_email, messages),
            ("truncate_question", knowledge._truncate_question_for_rag, port_truncate_question, text),
        ):
            assert native(arg) == port(arg), (name, text_name)
            tn, tp = per_call(native, arg, 0.2), per_call(port, arg, 0.2)
            print(f"{text_name:24} {name:18} {tn * 1e6:10.2f} {tp * 1e6:10.2f} {tn / tp:6.2f}")


def main(name_filter="", verbose=False):
    os.environ.update(SECRETS)
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        table = scanners(Path(tmp))
        print(f"{'function':26} {'10 KB ms':>9} {'100 KB ms':>9} {'1 MB ms':>9} {'x10K>100K':>9} {'x100K>1M':>9}"
              "  slowest text at 100 KB")
        rows = list(table.items()) + [(name, (lambda t: t, fn)) for name, fn in REFERENCES.items()]
        for name, (prepare, fn) in rows:
            if name_filter not in name:
                continue
            results = {text_name: measure(prepare, fn, make) for text_name, make in TEXTS.items()}
            if verbose:
                for text_name, r in results.items():
                    print(f"  {text_name:34} {ms(r[0])} {ms(r[1])} {ms(r[2])}")
            worst = [max((r[i] for r in results.values() if r[i] is not None), default=None) for i in range(3)]
            slowest = max(results, key=lambda k: results[k][1])
            g1, g2 = growth(worst[0], worst[1]), growth(worst[1], worst[2])
            complete = all(r[2] is not None for r in results.values())
            ok = worst[1] < LIMIT_100K and (g1 or 0) <= GROWTH_LIMIT and (g2 or 0) <= GROWTH_LIMIT and complete
            if not ok and name not in REFERENCES:
                failed.append(name)
            g1_text = "-" if g1 is None else f"{g1:9.1f}"
            g2_text = "-" if g2 is None or not complete else f"{g2:9.1f}"
            print(f"{name:26} {ms(worst[0])} {ms(worst[1])} {ms(worst[2])} {g1_text:>9} {g2_text:>9}  {slowest}"
                  f"{'' if ok or name in REFERENCES else '  FAIL'}")
    print("all functions meet the goal" if not failed else f"missing the goal: {', '.join(failed)}")
    compare_ports()


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "-v"]
    main(args[0] if args else "", verbose="-v" in sys.argv[1:])
