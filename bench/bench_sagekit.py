"""detect_pii and classify_intent per message: native vs a line-by-line Python port with the
same `re` patterns (tests/support/sagekit_port.py), in the same run.

Realistic Portuguese messages of 50 to 2,000 characters (goal: ratio native/port <= 1.0), then
hostile inputs of 1, 4, 16 and 64 KB (goal: native grows linearly; the port does not on some).
A port run that took more than PORT_BUDGET seconds is not repeated at the next, 4x larger size.

Run by hand from the repository root: python bench/bench_sagekit.py
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from corvexa.guardrails.sagekit import _classify, _detect  # noqa: E402
from tests.support import sagekit_port as port  # noqa: E402

PORT_BUDGET = 3.0

MESSAGES = [
    "Olá, bom dia! Minha fatura deste mês veio muito mais alta do que o normal e eu não entendi o motivo. "
    "Vocês podem verificar? ",
    "Quero agendar uma consulta para a próxima semana, de preferência na terça-feira à tarde, se houver horário. ",
    "Já paguei o boleto ontem pelo aplicativo do banco, mas o sistema ainda mostra o pagamento como pendente. ",
    "Meu CPF é 123.456.789-09 e o telefone para contato é (11) 98765-4321; o e-mail é ana.souza@empresa.com.br. ",
    "Gostaria de cancelar o plano e saber se tenho direito a reembolso proporcional dos dias não usados. ",
    "Obrigado pelo retorno! O protocolo que recebi foi ESC-20261215-A1B2C3, podem acompanhar por favor? ",
    "Preciso da segunda via do contrato e de uma cópia do cadastro atualizado com o novo endereço, CEP 01310-100. ",
]


def realistic(length):
    text = ""
    i = 0
    while len(text) < length:
        text += MESSAGES[i % len(MESSAGES)]
        i += 1
    return text[:length]


HOSTILE = {
    "e-mail local part 'a.a.a...'": lambda n: "a." * (n // 2),
    "e-mail domain 'x@a.a.a...'": lambda n: "x@" + "a." * (n // 2),
    "digits and hyphens '1-1-1...'": lambda n: "1-" * (n // 2),
    "long digit run": lambda n: "1" * n,
    "'falar com' + spaces": lambda n: "falar com" + " " * n,
    "'me passa' + spaces": lambda n: "me passa" + " " * n,
    "'hablar con' + tabs": lambda n: "hablar con" + "\t" * n,
    "'1 1 1 ...' (card and phone candidates)": lambda n: "1 " * (n // 2),
}


def per_call(fn, text, min_time=0.2):
    fn(text)
    calls, start = 0, time.perf_counter()
    while True:
        fn(text)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed / calls


def once(fn, text):
    start = time.perf_counter()
    fn(text)
    return time.perf_counter() - start


def main():
    print("realistic text (us per call)")
    print(f"{'chars':>6} {'function':>16} {'native':>10} {'port':>10} {'ratio':>7}")
    for length in (50, 300, 2000):
        text = realistic(length)
        for name, native, ported in (("detect_pii", _detect, port.detect), ("classify_intent", _classify, port.classify)):
            a, b = per_call(native, text), per_call(ported, text)
            print(f"{length:>6} {name:>16} {a * 1e6:>10.1f} {b * 1e6:>10.1f} {a / b:>7.2f}")

    print("\nhostile input (ms per call; growth = time at 4x the size / time at the size)")
    for label, make in HOSTILE.items():
        for name, native, ported in (("detect_pii", _detect, port.detect), ("classify_intent", _classify, port.classify)):
            row, last_native, last_port, port_alive = [], None, None, True
            for kb in (1, 4, 16, 64):
                text = make(kb * 1024)
                t_native = min(once(native, text) for _ in range(3))
                cell = f"{kb}KB native {t_native * 1e3:8.2f}"
                if last_native:
                    cell += f" (x{t_native / last_native:4.1f})"
                if port_alive:
                    t_port = once(ported, text)
                    cell += f" port {t_port * 1e3:9.2f}"
                    if last_port:
                        cell += f" (x{t_port / last_port:5.1f})"
                    port_alive = t_port < PORT_BUDGET
                    last_port = t_port
                else:
                    cell += " port  skipped"
                last_native = t_native
                row.append(cell)
            print(f"{label} / {name}")
            for cell in row:
                print("    " + cell)


if __name__ == "__main__":
    main()
