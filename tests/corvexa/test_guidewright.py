"""Setup guide installer: the packaged guide written into a project, by call and by command."""

import importlib.resources
import pathlib
import stat
import subprocess
import sys

import pytest

from corvexa import guidewright

TAIL = ". Compartilhe este arquivo com o Copilot para configurar o projeto conforme o guia."
MISSING = "Recurso guidewright.md não encontrado. Instale o pacote novamente: pip install corvexa"
COMMAND = pathlib.Path(sys.executable).with_name("corvexa-setup")


@pytest.fixture
def guide():
    return importlib.resources.files("corvexa").joinpath("guidewright.md").read_text(encoding="utf-8")


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_packaged_guide_is_a_real_markdown_guide(guide):
    assert guide.startswith("# ") and len(guide) > 2000
    for topic in ("pip install corvexa", "templates/", "create_standard_network", "corvexa-setup"):
        assert topic in guide


def test_default_destination_is_the_working_directory(project, guide, capsys):
    for _ in range(2):  # a second call silently replaces the file and prints again
        written = guidewright.setup()
        expected = str(project.resolve() / "corvexa_guidewright.md")
        assert written == expected
        assert capsys.readouterr().out == f"Arquivo criado: {expected}{TAIL}\n"
    assert pathlib.Path(written).read_text(encoding="utf-8") == guide
    assert sorted(p.name for p in project.iterdir()) == ["corvexa_guidewright.md"]  # no temporary left


@pytest.mark.parametrize("as_path", [False, True])
def test_relative_path_creates_its_folders_and_returns_an_absolute_path(project, guide, capsys, as_path):
    target = "docs/guia/setup.md"
    written = guidewright.setup(pathlib.Path(target) if as_path else target)
    assert written == str(project.resolve() / target)
    assert (project / target).read_text(encoding="utf-8") == guide
    assert capsys.readouterr().out == f"Arquivo criado: {written}{TAIL}\n"


def test_an_existing_file_keeps_its_mode_and_a_link_is_replaced_not_followed(project, tmp_path_factory):
    existing = project / "guia.md"
    existing.write_text("antigo", encoding="utf-8")
    existing.chmod(0o640)
    guidewright.setup(path=existing)
    assert stat.S_IMODE(existing.stat().st_mode) == 0o640 and existing.read_text(encoding="utf-8") != "antigo"

    outside = tmp_path_factory.mktemp("outside") / "alvo.md"
    outside.write_text("fora do projeto", encoding="utf-8")
    link = project / "link.md"
    link.symlink_to(outside)
    assert guidewright.setup(str(link)) == str(link)
    assert not link.is_symlink() and outside.read_text(encoding="utf-8") == "fora do projeto"


@pytest.mark.parametrize(
    ("path", "error"),
    [("", IsADirectoryError), ("docs", IsADirectoryError), ("arquivo.txt/guia.md", FileExistsError)],
)
def test_unwritable_destinations_raise_and_print_nothing(project, capsys, path, error):
    (project / "docs").mkdir()
    (project / "arquivo.txt").write_text("x", encoding="utf-8")
    before = sorted(p.name for p in project.rglob("*"))
    with pytest.raises(error):
        guidewright.setup(path)
    assert capsys.readouterr().out == ""
    assert sorted(p.name for p in project.rglob("*")) == before


def test_missing_guide_raises_before_anything_is_created(project, monkeypatch, capsys):
    monkeypatch.setattr(importlib.resources, "files", lambda package: project / "empty-package")
    with pytest.raises(FileNotFoundError) as caught:
        guidewright.setup("novo/dir/guia.md")
    assert str(caught.value) == MISSING
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert list(project.iterdir()) == [] and capsys.readouterr().out == ""


def test_path_of_another_kind_is_a_type_error(project):
    with pytest.raises(TypeError, match="path must be"):
        guidewright.setup(3)


def _run(*args, cwd):
    return subprocess.run([str(COMMAND), *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def test_console_command(project, guide):
    done = _run(cwd=project)
    assert done.returncode == 0, done.stderr
    expected = project.resolve() / "corvexa_guidewright.md"
    assert done.stdout == f"Arquivo criado: {expected}{TAIL}\n"
    assert expected.read_text(encoding="utf-8") == guide

    done = _run("out/guia.md", cwd=project)
    assert done.returncode == 0 and (project / "out" / "guia.md").read_text(encoding="utf-8") == guide

    done = _run("a.md", "b.md", cwd=project)
    assert done.returncode == 2 and "usage: corvexa-setup" in done.stderr and not (project / "a.md").exists()

    done = _run("--help", cwd=project)
    assert done.returncode == 0
    assert "Gera o guia de setup do Copilot no projeto." in done.stdout
    assert "Caminho do arquivo de saída" in done.stdout

    (project / "pasta").mkdir()
    done = _run("pasta", cwd=project)
    assert done.returncode == 1 and "IsADirectoryError" in done.stderr and done.stdout == ""
