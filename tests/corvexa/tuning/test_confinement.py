"""No client key, review folder name or file name reaches outside the client's own folder."""

import os

import pytest

from corvexa.tuning.applier import apply_suggestions, replace_originals_with_suggested, write_suggestions_to_folder
from corvexa.tuning.suggestions import Suggestion

from .conftest import snapshot

PLAIN_NAME_ROUTES = ["..", ".", "", "../acme", "acme/..", "a/b", "/tmp", "acme\0x", "acme/"]


def edit(file="triage_config.yaml"):
    return Suggestion(yaml_file=file, change_type="add_escalation_trigger", payload={"trigger_phrase": "humano"})


@pytest.fixture
def world(root, tmp_path):
    """The templates root plus a neighbour client and a folder outside the root."""
    (root / "other").mkdir()
    (root / "other" / "triage_config.yaml").write_text("keywords: {}\n")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "triage_config.yaml").write_text("# fora\n")
    (tmp_path / "outside" / "_suggested").mkdir()
    (tmp_path / "outside" / "_suggested" / "triage_config.yaml").write_text("x: 1\n")
    return tmp_path


def every_entry_point(root, client="acme", subdir="_suggested", items=None):
    items = [edit()] if items is None else items
    yield lambda: apply_suggestions(client, items, root, dry_run=False)
    yield lambda: write_suggestions_to_folder(client, items, root, subdir)
    yield lambda: replace_originals_with_suggested(client, root, subdir, remove_suggested_after=True)


@pytest.mark.parametrize("client", [*PLAIN_NAME_ROUTES, "acme\udcff"])
def test_client_must_be_one_plain_name(root, world, client):
    before = snapshot(world)
    for call in every_entry_point(root, client=client):
        with pytest.raises(ValueError):
            call()
    assert snapshot(world) == before


@pytest.mark.parametrize("subdir", PLAIN_NAME_ROUTES)
def test_review_folder_must_be_one_plain_name(root, world, subdir):
    (root / "acme" / "_suggested").mkdir()
    (root / "acme" / "_suggested" / "triage_config.yaml").write_text("a: 1\n")
    before = snapshot(world)
    for call in list(every_entry_point(root, subdir=subdir))[1:]:
        with pytest.raises(ValueError):
            call()
    assert snapshot(world) == before


@pytest.mark.parametrize("target", ["root", "self"])
def test_client_folder_links_being_the_root_are_refused(root, world, target):
    os.symlink({"root": root, "self": "."}[target], root / "linked")
    before = snapshot(world)
    for call in every_entry_point(root, client="linked"):
        with pytest.raises(ValueError):
            call()
    assert snapshot(world) == before


@pytest.mark.parametrize("target", ["outside", "client", "root"])
def test_review_folder_links_leaving_or_being_the_client_folder_are_refused(root, world, target):
    os.symlink({"outside": world / "outside" / "_suggested", "client": ".", "root": ".."}[target],
               root / "acme" / "_suggested")
    before = snapshot(world)
    for call in list(every_entry_point(root))[1:]:
        with pytest.raises(ValueError):
            call()
    assert snapshot(world) == before


@pytest.mark.parametrize(
    "file",
    ["../other/triage_config.yaml", "/etc/passwd", "sub/x.yaml", "..", ".", "", ".yaml", "x.YAML",
     "triage_config.yaml.bak", "notes.txt", "../../outside/triage_config.yaml", "a\0.yaml"],
)
def test_file_names_must_be_plain_yaml_names(root, world, file):
    before = snapshot(world)
    good = edit("escalation_config.yaml")
    result = apply_suggestions("acme", [edit(file), good], root, dry_run=False)
    assert result[0][1].startswith("error: yaml_file must be a plain YAML file name")
    assert result[1][1] == "applied"
    review = write_suggestions_to_folder("acme", [edit(file)], root)
    assert review["per_suggestion"][0][1].startswith("error: yaml_file must be a plain YAML file name")
    after = snapshot(world)
    changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
    assert changed == {"templates/acme/escalation_config.yaml", "templates/acme/escalation_config.yaml.bak",
                       "templates/acme/_suggested/_suggestions_report.json"}


def test_file_name_of_another_type_is_reported(root):
    odd = edit()
    object.__setattr__(odd, "__dict__", {**odd.__dict__, "yaml_file": 5})
    [(_, status)] = apply_suggestions("acme", [odd], root, dry_run=False)
    assert status == "error: yaml_file must be str, not int"


def test_a_client_file_linking_outside_is_refused(root, world):
    target = root / "acme" / "triage_config.yaml"
    os.remove(target)
    os.symlink(world / "outside" / "triage_config.yaml", target)
    before = snapshot(world)
    [(_, status)] = apply_suggestions("acme", [edit()], root, dry_run=False)
    assert status.startswith("error: path component 'triage_config.yaml' leaves its root folder")
    [(_, status)] = write_suggestions_to_folder("acme", [edit()], root)["per_suggestion"]
    assert status.startswith("error: path component")
    assert (world / "outside" / "triage_config.yaml").read_text() == "# fora\n"
    assert {k for k in snapshot(world) if k not in before} == {"templates/acme/_suggested/_suggestions_report.json"}


def test_removal_after_promotion_stays_inside_the_client_folder(root, world):
    write_suggestions_to_folder("acme", [edit("escalation_config.yaml")], root)
    result = replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result == {"replaced_files": ["escalation_config.yaml"], "errors": []}
    assert (root / "acme").is_dir() and (root / "other" / "triage_config.yaml").exists()
    assert (world / "outside" / "_suggested" / "triage_config.yaml").exists()
