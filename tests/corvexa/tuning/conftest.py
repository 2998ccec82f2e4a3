"""A templates root on disk holding one client folder with commented, accented YAML files."""

import os

import pytest

TRIAGE = """\
# Palavras-chave de roteamento — mantidas pela equipe
name: Atendimento São João
keywords:
  Triage Agent:
    description: Triagem inicial
    keywords:
    - boleto   # segunda via
  Answer Agent: [dúvida]
"""

ESCALATION = """\
# Gatilhos de escalonamento
triggers:
  explicit_request:
  - quero um humano
  sentiment: negativo
priority: alta
"""


@pytest.fixture
def root(tmp_path):
    """<tmp>/templates/acme/{triage,escalation,feedback}_config.yaml with unusual modes."""
    templates = tmp_path / "templates"
    client = templates / "acme"
    client.mkdir(parents=True)
    (client / "triage_config.yaml").write_text(TRIAGE, encoding="utf-8")
    (client / "escalation_config.yaml").write_text(ESCALATION, encoding="utf-8")
    (client / "feedback_config.yaml").write_text("# só comentário\nticket_types: [reclamacao]\n", encoding="utf-8")
    os.chmod(client / "triage_config.yaml", 0o640)
    os.chmod(client / "escalation_config.yaml", 0o604)
    return templates


def snapshot(folder):
    """Every file below `folder` with its bytes and permission bits; the writers' lock files beside
    edited files ("<name>.lock", empty) are left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            if name.endswith(".lock") and os.path.isfile(os.path.join(dirpath, name)):
                continue
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, folder)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            else:
                with open(p, "rb") as f:
                    out[rel] = (f.read(), os.stat(p).st_mode & 0o7777)
    return out
