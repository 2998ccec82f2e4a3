"""Threads that make the package's first uses at once, in a fresh process, all finish."""

import pathlib
import subprocess
import sys
import textwrap

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "clients"

# Eight threads released together; each makes every first use, starting at a different one, so
# that every lazily made module, pattern, client and store is reached by several threads at once.
SCRIPT = textwrap.dedent(
    """
    import faulthandler, os, pathlib, sys, threading
    faulthandler.dump_traceback_later(90, exit=True)  # a hang shows every thread's stack
    examples, scratch = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    os.environ["CORVEXA_ESCALATION_STORAGE"] = str(scratch / "escalations.json")
    csv_path = scratch / "users.csv"
    csv_path.write_text("email,nome\\nana@exemplo.com,Ana\\n", encoding="utf-8")
    from corvexa.agents.feedback import storage
    storage.configure_feedback_storage(storage_path=str(scratch / "tickets.json"))  # the setting, not its first use

    def templates():
        from corvexa.templates import manager
        manager.configure_template_manager(examples, default_client="clinica_jacaranda")
        for name in ("escalation", "triage", "answer", "feedback", "scheduling", "provider", "style"):
            getattr(manager, f"load_{name}_config")()

    def csv_lookup():
        from corvexa.utils.kinfetch import extract_email_from_messages, load_user_from_csv
        assert extract_email_from_messages([{"role": "user", "content": "sou ana@exemplo.com"}])
        assert load_user_from_csv(csv_path, "email", "ana@exemplo.com")["nome"] == "Ana"

    def stores():
        from corvexa.agents import escalation
        escalation._listar_escalacoes_pendentes(tenant_id="t")
        storage._listar_tickets(tenant_id="t")

    def model_clients():
        from corvexa.config.settings import ProviderConfig
        from corvexa.utils import wirelane
        wirelane.get_async_client()
        wirelane.build_model_for_agent(
            ProviderConfig(provider="custom", model="m", api_key="sk-thread", base_url="http://127.0.0.1:9/v1"))

    def network():
        from corvexa.network import create_standard_network
        create_standard_network(templates_root=str(examples), client="clinica_jacaranda")

    def prompts_and_checks():
        from corvexa.agents.feedback.email import _validar_email
        from corvexa.prompts.escalation import format_escalation_channels
        from corvexa.tuning.analyzer import _extract_words
        assert _validar_email("ana@exemplo.com")
        format_escalation_channels({"email": "a@b.c"})
        _extract_words("uma frase curta")

    uses = [templates, csv_lookup, stores, model_clients, network, prompts_and_checks]
    start = threading.Barrier(8)
    errors = []

    def worker(n):
        start.wait()
        for use in uses[n % len(uses):] + uses[: n % len(uses)]:
            try:
                use()
            except BaseException as e:
                errors.append(f"{use.__name__}: {e!r}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    print("ok")
    """
)


def test_eight_threads_making_every_first_use_at_once_finish(tmp_path):
    env_keys = {"OPENAI_API_KEY": "sk-test-not-real", "OPENAI_AGENTS_DISABLE_TRACING": "1"}
    import os

    env = {**os.environ, **env_keys}
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(EXAMPLES), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=env,
    )
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stdout + done.stderr[-5000:]
