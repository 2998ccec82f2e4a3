"""format_sse against a line-by-line Python port of itself (goal: ratio native/python <= 1.0).

Run by hand against the installed package:
    python bench/bench_sse.py [rounds]

The port reuses one JSON encoder, as a careful Python implementation would. Every frame
carries a fresh text object (built just before its batch, outside the timing), so neither side
profits from anything cached on a string by an earlier call.
"""
import json
import re
import statistics
import sys
import time
from types import SimpleNamespace

from corvexa.streaming import ChatStreamEvent, format_sse

_encode = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
_SURROGATE = re.compile("[\ud800-\udfff]")


def _escape_surrogate(m):
    return f"\\u{ord(m[0]):04x}"


def python_format_sse(event):
    kind = event.type
    if kind == "delta":
        body = {"text": event.text}
    else:
        payload = event.payload
        if payload is None or not payload:
            body = {}
        elif type(payload) is dict:
            body = payload
        else:
            body = dict(payload)
    kind = str(kind)
    if "\r" in kind or "\n" in kind:
        raise ValueError("stream event type must not hold CR or LF")
    try:
        data = _encode(body)
    except ValueError as e:
        raise TypeError("stream frame payload has no JSON form") from e
    if _SURROGATE.search(data):  # lone surrogates as JSON escapes, so the frame encodes to UTF-8
        data = _SURROGATE.sub(_escape_surrogate, data)
    return f"event: {kind}\ndata: {data}\n\n"


REPLY = (
    "Olá, Ana! Verifiquei o seu pedido nº 48213 e está tudo certo: a transportadora confirmou a "
    "coleta ontem à tarde e a previsão de entrega é quinta-feira, até às 18h. Você receberá um "
    "e-mail com o código de rastreio assim que o pacote sair do centro de distribuição de São "
    "Paulo. Caso não esteja em casa, o entregador fará mais duas tentativas; depois disso, a "
    "encomenda fica disponível para retirada na agência dos Correios mais próxima por até sete "
    "dias úteis. Se preferir, posso também agendar a entrega para sábado pela manhã — é só me "
    "avisar. Quanto à troca do tamanho da camiseta, a solicitação já foi registrada: assim que "
    "recebermos a peça de volta, enviaremos a nova sem custo adicional. \"Promoção de verão\": o "
    "cupom VERAO10 continua válido até o fim do mês e dá 10% de desconto em toda a loja.\n\n"
    "Posso ajudar em mais alguma coisa? Estou à disposição para esclarecer qualquer dúvida sobre "
    "prazos, pagamentos, notas fiscais ou políticas de devolução. Tenha um ótimo dia! 📦\n"
)
REPLY = (REPLY * 3)[:2048]  # a 2 KB reply (characters), Latin-1 text plus one emoji
CHUNKS = ["Olá! ", "Seu pedido ", "chega amanhã", " às 18h. ", "Posso ajudar", " em mais algo?\n"]


def fresh(text, i):
    """A new str object equal in kind and size to `text` (its last character varies)."""
    return text[:-1] + "abcdefghij"[i % 10]


CASES = {
    "delta, short chunk": lambda i: ChatStreamEvent(type="delta", text=fresh(CHUNKS[i % len(CHUNKS)], i)),
    "delta, 2 KB reply": lambda i: ChatStreamEvent(type="delta", text=fresh(REPLY, i)),
    "done, 2 KB reply": lambda i: ChatStreamEvent(type="done", payload={"response": fresh(REPLY, i)}),
    "done, small payload": lambda i: ChatStreamEvent(
        type="done", payload={"response": fresh(CHUNKS[i % len(CHUNKS)], i), "agent": "Triage Agent",
                              "handoffs": 1, "tokens": [12, 48], "ok": True, "reason": None}),
    "error frame": lambda i: ChatStreamEvent(
        type="error", payload={"error": "out_of_scope", "no_reply_reason": fresh("out_of_scope", i)}),
    "delta, lone surrogate": lambda i: ChatStreamEvent(type="delta", text=fresh(CHUNKS[i % len(CHUNKS)], i) + "\ud83d"),
    "duck-typed delta": lambda i: SimpleNamespace(type="delta", text=fresh(CHUNKS[i % len(CHUNKS)], i), payload=None),
}


def timed(fn, frames):
    start = time.perf_counter()
    for f in frames:
        fn(f)
    return (time.perf_counter() - start) / len(frames)


def main(rounds, batch=2000):
    print(f"{'case':22} {'native':>10} {'python':>10}  ratio native/python (median of {rounds} rounds)")
    for name, make in CASES.items():
        check = [make(i) for i in range(20)]
        assert all(format_sse(f) == python_format_sse(f) for f in check), name
        native, python = [], []
        for r in range(rounds):
            pair = [(format_sse, native), (python_format_sse, python)]
            if r % 2:
                pair.reverse()  # alternate the order, so drift and cache state hit both alike
            for fn, out in pair:
                frames = [make(i) for i in range(batch)]
                out.append(timed(fn, frames))
        n, p = statistics.median(native), statistics.median(python)
        print(f"{name:22} {n * 1e9:8.0f}ns {p * 1e9:8.0f}ns  {n / p:.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 41)
