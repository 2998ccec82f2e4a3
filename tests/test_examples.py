"""The README's example runs offline and prints well-formed server-sent events."""

import os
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


def test_conversation_example_runs_offline_through_the_network(tmp_path):
    example = EXAMPLE.parent / "run_conversation.py"
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CORVEXA_", "CUSTOM_", "AZURE_", "OPENAI_", "ESCALATION_"))}
    env["CORVEXA_ESCALATION_STORAGE"] = str(tmp_path / "escalations.json")
    done = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=120, env=env,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.count("Triage Agent -> Knowledge Agent (handoff)") == 2
    assert "Knowledge Agent ran go_to_rag: sources ['Preparo de exames']" in out
    assert "Triage Agent -> Escalation Agent (handoff)" in out
    protocol = out.split("Escalation Agent ran registrar_escalacao_scoped: protocol ")[1].split()[0]
    assert f"Escalation record of tenant 'clinica_jacaranda' in escalations.json: {protocol}" in out
    assert "Um momento" not in out  # triage's text before the streamed handoff never reaches the stream
    assert "Knowledge Agent (streamed): Sim! Atendemos pelo convênio Vida Plena" in out
    # the client's guardrail (guardrails_config.yaml) refuses the attempt to reveal the instructions
    turn4 = out.split("-- Turn 4")[1]
    assert "guardrail blocked the turn: rule 1 (block)" in turn4 and "Triage Agent:" not in turn4
