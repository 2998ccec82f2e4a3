"""User-context loading: the identifier extractors and the CSV lookup, native vs a line-by-line
Python port (the same `re` patterns, csv.DictReader), same inputs. Goal: time ratio <= 1.0.

Run by hand: python bench/bench_kinfetch.py
"""

import csv
import re
import tempfile
import time
from pathlib import Path

from corvexa.utils import kinfetch

PHONE = [re.compile(r"\+?55\s*\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4})"), re.compile(r"\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4})"),
         re.compile(r"\b([1-9]\d)(\d{4,5})(\d{4})\b")]
EMAIL = re.compile(r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b")
USER_ID = [(re.compile(r"(?:user[_\s]?id|id[_\s]?usuario|cpf|documento)[:\s]+([\d\.\-\/]+)", re.IGNORECASE),
            lambda m: re.sub(r"\D", "", m.group(1))),
           (re.compile(r"([\d]{11})", re.IGNORECASE), lambda m: m.group(1))]


def py_texts(messages):
    out = []
    for msg in messages:
        if msg.get("role") != "user":
            continue
        if not isinstance(msg.get("content"), str):
            continue
        if msg["content"]:
            out.append(msg["content"])
    return out


def py_phone(messages):
    for text in py_texts(messages):
        for pattern in PHONE:
            m = pattern.search(text)
            if not m:
                continue
            digits = re.sub(r"\D", "", m.group(0))
            if digits.startswith("55") and len(digits) > 11:
                digits = digits[2:]
            if len(digits) not in (10, 11):
                continue
            if not 11 <= int(digits[:2]) <= 99:
                continue
            return digits
    return None


def py_email(messages):
    for text in py_texts(messages):
        m = EMAIL.search(text)
        if m:
            return m.group(0).lower()
    return None


def py_user_id(messages):
    for text in py_texts(messages):
        for pattern, rule in USER_ID:
            m = pattern.search(text)
            if m:
                return rule(m)
    return None


def py_csv(csv_path, identifier_field, identifier_value):
    if not csv_path.exists():
        return None
    with open(csv_path, encoding="utf-8-sig") as f:
        reader = csv.DictReader(f)
        norm = identifier_value.strip().lower()
        text_mode = any(c.isalpha() for c in norm)
        digits = re.sub(r"\D", "", norm)
        for row in reader:
            field = str(row.get(identifier_field) or "").strip().lower()
            if text_mode:
                if field and field == norm:
                    return dict(row)
            elif digits and re.fullmatch(r"[\d\s.\-/()+]*", field) and re.sub(r"\D", "", field) == digits:
                return dict(row)
    return None


def best(fn, repeats=5):
    t = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def main():
    conversation = [
        {"role": "system", "content": "Você é um atendente."},
        {"role": "user", "content": "Olá, bom dia! Preciso de ajuda com meu pedido."},
        {"role": "assistant", "content": "Claro! Pode me passar seus dados?"},
        {"role": "user", "content": "Meu CPF: 123.456.789-00 e o e-mail é Ana.Souza@Exemplo.com.br"},
        {"role": "user", "content": "Se preferir, me ligue no (11) 99999-8888."},
    ]
    print(f"{'operation':<34} {'native us':>10} {'port us':>9} {'ratio':>6}")
    for name, native, port in (
        ("extract_phone_from_messages", kinfetch.extract_phone_from_messages, py_phone),
        ("extract_email_from_messages", kinfetch.extract_email_from_messages, py_email),
        ("extract_user_id_from_messages", kinfetch.extract_user_id_from_messages, py_user_id),
    ):
        assert native(conversation) == port(conversation)
        n = 20_000
        tn = best(lambda: [native(conversation) for _ in range(n)]) / n * 1e6
        tp = best(lambda: [port(conversation) for _ in range(n)]) / n * 1e6
        print(f"{name:<34} {tn:>10.2f} {tp:>9.2f} {tn / tp:>6.2f}")

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "users.csv"
        with open(path, "w", encoding="utf-8", newline="") as f:
            w = csv.writer(f)
            w.writerow(["email", "telefone", "cpf", "nome", "plano"])
            for i in range(50_000):
                w.writerow([f"user{i}@exemplo.com", f"(11) 9{i:04d}-{i % 10000:04d}", f"{i:011d}", f"Pessoa {i}",
                            "premium"])
        for field, value in (("email", "USER49999@exemplo.com"), ("cpf", "000.000.499-99")):
            assert kinfetch.load_user_from_csv(path, field, value) == py_csv(path, field, value)
            tn = best(lambda: kinfetch.load_user_from_csv(path, field, value), 3) * 1e3
            tp = best(lambda: py_csv(path, field, value), 3) * 1e3
            print(f"{'load_user_from_csv ' + field + ' (50k rows, ms)':<34} {tn:>10.2f} {tp:>9.2f} {tn / tp:>6.2f}")


if __name__ == "__main__":
    main()
