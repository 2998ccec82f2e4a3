"""Every module of the package is a native extension module that imports in a fresh interpreter."""

import importlib.machinery
import importlib.metadata
import pathlib
import re
import subprocess
import sys

import corvexa

PACKAGE_ROOT = pathlib.Path(corvexa.__file__).parent
SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)


def _extension_modules():
    names = []
    for path in sorted(PACKAGE_ROOT.rglob("*")):
        if path.name.endswith(SUFFIXES):
            rel = path.relative_to(PACKAGE_ROOT.parent)
            stem = rel.name.split(".")[0]
            names.append(".".join([*rel.parent.parts, stem]))
    return names


def test_the_package_ships_only_extension_modules_and_thin_inits():
    modules = _extension_modules()
    assert "corvexa._core" in modules and "corvexa.streaming" in modules
    python_files = [p.name for p in PACKAGE_ROOT.rglob("*.py")]
    assert set(python_files) <= {"__init__.py"}


def test_each_module_imports_alone_in_a_fresh_interpreter():
    modules = _extension_modules()
    script = (
        "import importlib, importlib.machinery, sys\n"
        "for name in sys.argv[1:]:\n"
        "    module = importlib.import_module(name)\n"
        "    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader), name\n"
    )
    for name in modules:
        done = subprocess.run([sys.executable, "-c", script, name], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{name}: {done.stderr[-2000:]}"


def test_every_public_module_ships_a_type_stub():
    assert (PACKAGE_ROOT / "py.typed").exists()
    missing = [
        name
        for name in _extension_modules()
        if not PACKAGE_ROOT.parent.joinpath(*name.split(".")).with_suffix(".pyi").exists()
    ]
    assert missing == []


def test_the_installed_package_holds_no_test_probe():
    # The probes the suite drives are a distribution of their own (tests/probes), never the wheel's.
    shipped = [str(f) for f in importlib.metadata.files("corvexa")]
    assert any(f.startswith("corvexa/_core.") for f in shipped)
    assert [f for f in shipped if re.search(r"(^|/)(_testing|corvexa_probes)", f)] == []
    probes = [f for f in importlib.metadata.files("corvexa-test-probes") if f.parts[0] == "corvexa_probes"]
    assert {f.name.split(".")[0] for f in probes if f.suffix == ".so"} == {"bridge", "files", "sdk"}
