"""Secret masking of log lines (journalset.mask_secrets, the work of MaskingStreamHandler.format)
against a line-by-line Python port (goal: ratio native/python <= 1.0).

Run by hand against the installed package:
    python bench/bench_masking.py [rounds]

Three secret settings and a URL setting with credentials are set, as in a configured process. Lines: an ordinary library line (no
URL, the common case), the HTTP client's request line with credentials and a query, and a JSON
line quoting a secret. Medians of alternating rounds.
"""
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from secrets_port import without_secrets, without_url_secrets  # noqa: E402

from corvexa.utils.journalset import mask_secrets  # noqa: E402

os.environ.update(ROUTER_SECRET="rs-0123456789abcdef", CORVEXA_TYPED_API_KEY="tk-0123456789abcdef",
                  ESCALATION_WEBHOOK_SECRET="wh-0123456789abcdef",
                  ROUTER_URL="https://jobs:pw-r0uter-0123@router.example/v1")


def python_mask_secrets(text):
    return without_secrets(without_url_secrets(text))


LINES = {
    "plain line": "2026-01-05 10:00:00,123 INFO corvexa.agents.escalation: Nova escalação: ESC-20260105-A1B2C3",
    "httpx request line": '2026-01-05 10:00:00,123 INFO httpx: HTTP Request: POST '
                          'https://hook:pw-123@hooks.example.com/notify?token=abc123&tenant=acme "HTTP/1.1 200 OK"',
    "json line with secret": '{"ts": "2026-01-05T10:00:00+00:00", "level": "ERROR", "logger": "host", '
                             '"msg": "router said: bad x-router-secret rs-0123456789abcdef"}',
}


def timed(fn, lines):
    start = time.perf_counter()
    for line in lines:
        fn(line)
    return (time.perf_counter() - start) / len(lines)


def main(rounds, batch=5000):
    print(f"{'line':24} {'native':>10} {'python':>10}  ratio native/python (median of {rounds} rounds)")
    for name, line in LINES.items():
        assert mask_secrets(line) == python_mask_secrets(line), name
        native, python = [], []
        for r in range(rounds):
            pair = [(mask_secrets, native), (python_mask_secrets, python)]
            if r % 2:
                pair.reverse()
            for fn, out in pair:
                lines = [line[:-1] + "abcdefghij"[i % 10] for i in range(batch)]  # fresh strings
                out.append(timed(fn, lines))
        n, p = statistics.median(native), statistics.median(python)
        print(f"{name:24} {n * 1e9:8.0f}ns {p * 1e9:8.0f}ns  {n / p:.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 21)
