"""Every module of the package is a native extension module that imports in a fresh interpreter."""

import importlib.machinery
import importlib.metadata
import inspect
import pathlib
import re
import subprocess
import sys
import types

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


def _native_functions():
    """(qualified name, callable) for every function and method a module of the package defines."""
    seen = set()
    for module_name in _extension_modules():
        module = importlib.import_module(module_name)
        for name, value in list(vars(module).items()):
            owners = [(f"{module_name}.{name}", value)]
            if inspect.isclass(value) and value.__module__.startswith("corvexa"):
                owners += [(f"{module_name}.{name}.{attr}", getattr(value, attr)) for attr in vars(value)
                           if not attr.startswith("__") or attr in ("__init__", "__call__")]
            for qualname, obj in owners:
                if callable(obj) and not inspect.isclass(obj) and id(obj) not in seen:
                    seen.add(id(obj))
                    yield qualname, obj


def test_documented_native_functions_start_their_doc_with_the_text():
    from corvexa.tuning import run_analysis
    from corvexa.utils.paceguard import Paceguard

    assert run_analysis.__doc__.startswith("Run heuristic analysis on enriched records and return list of Suggestion.\n")
    assert Paceguard.check.__doc__ == "Verifica e registra uma requisição do usuário.\n\nRaises:\n" \
        "    RateLimitExceededError: quando o usuário excedeu o limite da janela."
    assert Paceguard(1, 1).check.__doc__ == Paceguard.check.__doc__  # bound methods too

    # the runtime's coroutine methods open with the lines of Python's own coroutine type
    python_own = {getattr(t, n).__doc__.splitlines()[0] for t in (types.CoroutineType, types.AsyncGeneratorType)
                  for n in dir(t) if getattr(getattr(t, n), "__doc__", None)}
    signature_line = re.compile(r"(def )?[\w.]*\(.*\)( -> .*)?")
    checked, wrong = 0, []
    for qualname, fn in _native_functions():
        described = getattr(fn, "__nb_signature__", None)
        docs = {doc for _sig, doc, *_ in described or () if doc}
        if described is not None and not docs:
            continue  # undocumented: nanobind's own rendering (the signature) stands
        doc = fn.__doc__
        if not doc or doc.splitlines()[0] in python_own:
            continue
        checked += 1
        if signature_line.fullmatch(doc.lstrip().splitlines()[0]) or (len(docs) == 1 and doc != docs.pop()):
            wrong.append(qualname)
    assert checked > 300 and wrong == []


def test_the_package_reports_the_version_it_was_installed_as():
    assert corvexa.__version__ == importlib.metadata.version("corvexa")
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", corvexa.__version__)
