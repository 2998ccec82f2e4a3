"""The README's example runs offline and prints well-formed server-sent events."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "stream_turn.py"


def test_stream_turn_example_prints_only_the_specialists_text():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    frames = done.stdout.split("\n\n")[:-1]
    assert [f.splitlines()[0] for f in frames] == ["event: delta", "event: done"]
    assert "Vou encaminhar" not in done.stdout  # triage's text is dropped at the handoff
    assert frames[-1].endswith('{"response":"Seu pedido chega amanhã, entre 8h e 12h. 📦"}')
