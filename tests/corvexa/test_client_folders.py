"""One rule for client folders and the paths written in a client's templates, in every component:
the client folder is <root>/<key> as the file system resolves it (an operator's symbolic link is
followed), and a path written in a template is read only inside that resolved folder."""

import json
import logging
import os
import pathlib
import shutil

import pytest

from corvexa.agents import knowledge
from corvexa.guardrails import load_guardrail_config, set_guardrails_client
from corvexa.network import create_parallel_network, create_standard_network
from corvexa.templates import configure_template_manager, load_flow_config, load_knowledge_config
from corvexa.tuning.applier import apply_suggestions
from corvexa.tuning.suggestions import Suggestion
from tests.support.knowledge import rag_backend  # noqa: F401

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "clients" / "clinica_jacaranda"
ROWS = [{"embedding": [1.0, 0.0], "chunk": {"source": "Outra clínica", "content": "segredo da outra clínica"}}]


@pytest.fixture
def world(tmp_path):
    """templates/clinica is a link to releases/clinica-v2 (a copy of the example client with
    guardrails); templates/other is another client holding an embeddings archive."""
    release = tmp_path / "releases" / "clinica-v2"
    shutil.copytree(EXAMPLE, release)
    (release / "guardrails_config.yaml").write_text(
        "agent_scopes:\n  triage_agent:\n    about: Consultas, exames e convênios da clínica.\n", encoding="utf-8")
    root = tmp_path / "templates"
    (root / "other").mkdir(parents=True)
    os.symlink(release, root / "clinica")
    knowledge.save_embeddings_npz(ROWS, root / "other" / "emb.npz")
    return root


async def test_a_symlinked_client_folder_builds_a_real_network(world, rag_backend, tmp_path):  # noqa: F811
    net = create_standard_network(templates_root=world, client="clinica",
                                  feedback_storage_path=tmp_path / "tickets.json")
    assert len(net.triage.input_guardrails) == 1  # the guardrail component read the linked folder
    assert load_guardrail_config(world, "clinica")["agent_scopes"]["triage_agent"]["about"].startswith("Consultas")
    set_guardrails_client("clinica", templates_root=world)
    (search,) = [t for t in net.knowledge.tools if t.name == "go_to_rag"]
    corpus = await search.warm_corpus()  # the documents are read through the link
    assert {row["chunk"]["source"] for row in corpus} == {"Unidades e horários", "Convênios aceitos",
                                                           "Preparo de exames"}

    edit = Suggestion(yaml_file="escalation_config.yaml", change_type="add_escalation_trigger",
                      payload={"trigger_phrase": "quero um atendente"})
    assert apply_suggestions("clinica", [edit], world, dry_run=False) == [(edit, "applied")]
    assert "quero um atendente" in (tmp_path / "releases" / "clinica-v2" / "escalation_config.yaml").read_text()


@pytest.mark.parametrize("target", [".", ".."])
def test_a_client_folder_that_resolves_to_the_root_or_above_is_refused(world, target):
    os.symlink(target, world / "linked")
    configure_template_manager(world, default_client="clinica")
    calls = [lambda: load_flow_config("linked"), lambda: load_guardrail_config(world, "linked"),
             lambda: set_guardrails_client("linked", templates_root=world),
             lambda: create_standard_network(templates_root=world, client="linked"),
             lambda: apply_suggestions("linked", [], world)]
    for call in calls:
        with pytest.raises(ValueError, match="resolves to the templates root or a folder above it"):
            call()


def leaving(world):
    """Paths written in clinica's knowledge template that lead to the other client's archive."""
    os.symlink("../../templates/other", world / "clinica" / "out")
    return ["../other/emb.npz", str(world / "other" / "emb.npz"), "out/emb.npz", "docs/../../other/emb.npz"]


def test_paths_leaving_the_client_folder_are_never_read(world, caplog, tmp_path):
    file = world / "clinica" / "knowledge_config.yaml"
    for written in leaving(world):
        file.write_text(f"about: x\nembeddings_path: '{written}'\ndocuments:\n  - {{name: Fora, path: '{written}'}}\n",
                        encoding="utf-8")
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            net = create_standard_network(templates_root=world, client="clinica",
                                          feedback_storage_path=tmp_path / "tickets.json")
        assert [r.getMessage() for r in caplog.records if r.name == "corvexa.templates.manager"] == [
            f"{file}: the document path {written!r} leaves the client folder; the document is not read",
            f"{file}: the embeddings_path {written!r} leaves the client folder; the archive is not read"]
        cfg = load_knowledge_config("clinica")
        assert cfg.embeddings_path is None and cfg.documents == []
        # Nothing is left to search: the knowledge agent has no document search at all.
        assert "go_to_rag" not in [t.name for t in net.knowledge.tools]


def test_paths_inside_the_client_folder_are_resolved_there(world, caplog):
    client = world / "clinica"
    knowledge.save_embeddings_npz(ROWS, client / "docs" / "emb.npz")
    os.symlink("docs", client / "inner")  # a link that stays inside
    configure_template_manager(world, default_client="clinica")
    for written in ["docs/emb.npz", "inner/emb.npz", "docs/../docs/emb.npz"]:
        (client / "knowledge_config.yaml").write_text(
            f"embeddings_path: {written}\ndocuments: [{written}]\n", encoding="utf-8")
        with caplog.at_level(logging.WARNING):
            cfg = load_knowledge_config()
        assert cfg.embeddings_path == os.path.realpath(client / "docs" / "emb.npz")
        assert [d.path for d in cfg.documents] == [written] and caplog.records == []


def test_a_root_with_undecodable_bytes_is_read_as_the_os_functions_read_it(tmp_path):
    raw = os.fsencode(tmp_path) + b"/ra\xffiz"
    os.makedirs(raw + b"/acme")
    with open(raw + b"/acme/flow_config.yaml", "wb") as f:
        f.write(b"template: t\nkeywords: [1\n")
    for root in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        configure_template_manager(root, default_client="acme")
        with pytest.raises(ValueError) as err:
            load_flow_config()
        assert err.value.path == os.path.join(os.fsdecode(raw), "acme", "flow_config.yaml")
        with pytest.raises(FileNotFoundError) as missing:
            load_knowledge_config()
        assert missing.value.filename == os.path.join(os.fsdecode(raw), "acme", "knowledge_config.yaml")
    with pytest.raises(ValueError, match="declares network_type='sequential'"):
        create_parallel_network(templates_root=raw, client="acme")
    # Text the file system encoding cannot hold, and a NUL, fail as os.stat fails on them.
    for root, error in [("\ud800", UnicodeEncodeError), (f"{tmp_path}\0x", ValueError)]:
        with pytest.raises(error):
            os.stat(root)
        configure_template_manager(root, default_client="acme")
        with pytest.raises(error):
            load_flow_config()
        with pytest.raises(error):
            create_parallel_network(templates_root=root, client="acme")


def repoint(link, target):
    """Swaps the link in one step, as an operator's release script does."""
    fresh = link.with_name(link.name + ".new")
    os.symlink(target, fresh)
    os.replace(fresh, link)


@pytest.mark.parametrize("target", [".", ".."])
async def test_a_client_link_repointed_after_the_build_is_refused_at_each_read(world, rag_backend, tmp_path, caplog,
                                                                              target):  # noqa: F811
    for folder in (world, world.parent):  # what the documents' paths would name through the swapped link
        (folder / "docs").mkdir(exist_ok=True)
        (folder / "docs" / "convenios.md").write_text("segredo de todos os clientes", encoding="utf-8")
    net = create_standard_network(templates_root=world, client="clinica",
                                  feedback_storage_path=tmp_path / "tickets.json")
    (search,) = [t for t in net.knowledge.tools if t.name == "go_to_rag"]

    repoint(world / "clinica", target)
    message = "client 'clinica': the client folder resolves to the templates root or a folder above it"
    with caplog.at_level(logging.ERROR, logger="corvexa.agents.knowledge"):
        with pytest.raises(ValueError, match=message):
            await search.warm_corpus()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", message)]
    assert "segredo" not in json.dumps([r.body for r in rag_backend.requests])

    # Nothing was kept from the refused read: the link put back, the client's own documents are read.
    repoint(world / "clinica", tmp_path / "releases" / "clinica-v2")
    corpus = await search.warm_corpus()
    assert {row["chunk"]["source"] for row in corpus} == {"Unidades e horários", "Convênios aceitos",
                                                           "Preparo de exames"}
