"""The README's example runs offline and prints well-formed server-sent events."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "stream_turn.py"


def test_stream_turn_example_prints_only_the_specialists_text():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *frames, note = done.stdout.split("\n\n")
    assert [f.splitlines()[0] for f in frames] == ["event: delta", "event: done"]
    assert "Vou encaminhar" not in "\n\n".join(frames)  # triage's text is dropped at the handoff
    assert frames[-1].endswith('{"response":"Seu pedido chega amanhã, entre 8h e 12h. 📦"}')
    # ... and the last line, an SSE comment, says so.
    assert note == ": the triage agent's text 'Vou encaminhar...' was held back and dropped when it handed off\n"
