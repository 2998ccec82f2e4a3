"""format_sse frames per second vs a Python encoder built on json.dumps (goal: >= 2x).

Run by hand: python bench/bench_sse.py
"""

import json
import time

from corvexa.streaming import ChatStreamEvent, format_sse


def python_format_sse(event):
    body = {"text": event.text} if event.type == "delta" else dict(event.payload or {})
    return f"event: {event.type}\ndata: {json.dumps(body, separators=(',', ':'), ensure_ascii=False)}\n\n"


FRAMES = [
    ChatStreamEvent(type="delta", text="Olá! Seu pedido "),
    ChatStreamEvent(type="delta", text="chega amanhã 📦\n"),
    ChatStreamEvent(type="done", payload={"response": "Olá! Seu pedido chega amanhã 📦\n" * 4}),
    ChatStreamEvent(type="error", payload={"error": "out_of_scope", "no_reply_reason": "out_of_scope"}),
]


def rate(fn, n=200_000):
    start = time.perf_counter()
    for i in range(n):
        fn(FRAMES[i & 3])
    return n / (time.perf_counter() - start)


if __name__ == "__main__":
    assert all(format_sse(f) == python_format_sse(f) for f in FRAMES)
    rate(format_sse, 20_000)
    native, python = rate(format_sse), rate(python_format_sse)
    print(f"format_sse       : {native:12,.0f} frames/s")
    print(f"json.dumps based : {python:12,.0f} frames/s")
    print(f"ratio            : {native / python:.2f}x (goal >= 2x)")
