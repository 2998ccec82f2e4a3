"""Type checkers accept the shipped stubs, the stubs say what the modules hold, and a host's
ordinary, correct code type-checks under mypy --strict."""

import hashlib
import importlib
import importlib.util
import pathlib
import pkgutil
import re
import subprocess
import sys
import tempfile
import types

import pytest
from mypy import api as mypy_api

import corvexa

# One worker runs this file: stubtest (started once per process that runs a test of this file) and
# mypy's cache (filled by the first check) are then made once, not once per worker.
pytestmark = pytest.mark.xdist_group("typing")

REPO = pathlib.Path(__file__).resolve().parent.parent
TYPED_USE = REPO / "tests" / "support" / "typed_use.py"


@pytest.fixture(scope="module")
def stubtest_run():
    """stubtest over the whole package, started once and left to run beside the other tests."""
    with tempfile.TemporaryDirectory() as cwd:  # nothing of the checkout shadows the installed package
        proc = subprocess.Popen(
            [
                sys.executable,
                str(REPO / "tools" / "stubtest.py"),
                "corvexa",
                "--allowlist",
                str(REPO / "tests" / "stubtest-allowlist.txt"),
            ],
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


@pytest.fixture(autouse=True)
def _start_stubtest_early(stubtest_run):
    pass


def _packages():
    names = ["corvexa"]
    names += [m.name for m in pkgutil.walk_packages(corvexa.__path__, "corvexa.") if m.ispkg]
    return names


@pytest.mark.parametrize("name", _packages())
def test_package_exports_exactly_its_public_names(name):
    package = importlib.import_module(name)
    exported = package.__all__
    assert len(set(exported)) == len(exported)
    for attr in exported:
        assert getattr(package, attr) is not None, attr
    public = {
        attr
        for attr, value in vars(package).items()
        if not attr.startswith("_") and not isinstance(value, types.ModuleType)
    }
    assert public <= set(exported), f"{name}: not in __all__: {sorted(public - set(exported))}"


def mypy_strict(*sources):
    # mypy's cache is kept per interpreter: analysing the agents SDK and openai takes most of a
    # minute, and mypy re-reads whatever changed.
    key = hashlib.sha256(sys.prefix.encode()).hexdigest()[:12]
    cache = pathlib.Path(tempfile.gettempdir()) / f"corvexa-mypy-{key}"
    out, err, status = mypy_api.run(["--strict", "--cache-dir", str(cache), *map(str, sources)])
    assert status == 0, out + err


def test_ordinary_use_type_checks_strictly(tmp_path):
    # Checked alone, as a host's own module.
    source = tmp_path / "host_app.py"
    source.write_text(TYPED_USE.read_text(encoding="utf-8"), encoding="utf-8")
    mypy_strict(source)


def test_the_readmes_code_type_checks_strictly(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", (REPO / "README.md").read_text(encoding="utf-8"), re.M | re.S)
    assert len(blocks) >= 3
    sources = [tmp_path / f"readme_block_{i}.py" for i in range(len(blocks))]
    for source, block in zip(sources, blocks):
        source.write_text(block, encoding="utf-8")
    mypy_strict(*sources)


def test_committed_stubs_are_what_the_generator_writes():
    done = subprocess.run(
        [sys.executable, str(REPO / "tools" / "make_stubs.py"), "--check"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


def _stubtest_runner():
    spec = importlib.util.spec_from_file_location("corvexa_stubtest", REPO / "tools" / "stubtest.py")
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)
    return runner


@pytest.mark.parametrize(
    ("dotted", "expected"),
    [
        ("corvexa.prompts.flow.get_flow_prompt", "(flow_template='', flow_keywords='')"),
        (
            "corvexa.utils.tracing.configure_kestova_trace",  # defaults held as values, not text
            "(tracer_token=None, namespace=None, inactivity_timeout=120, batch_size=1)",
        ),
        (
            "corvexa.agents.slotwork.filter_slotwork",
            "(tools, *, allow_create=True, allow_reschedule=True, allow_cancel=True)",
        ),
        ("corvexa.utils.tracing.compose_run_hooks", "(*hooks)"),
        ("corvexa.utils.wirelane.rotate_credentials", "(**kwargs)"),
        ("corvexa.config.settings.ProviderConfig.get_api_key", "(self)"),  # attached, unnamed
    ],
)
def test_stubtest_reads_the_parameters_of_nanobind_functions(dotted, expected):
    runner = _stubtest_runner()
    module, _, attr = dotted.rpartition(".")
    try:
        owner = importlib.import_module(module)
    except ModuleNotFoundError:
        module, _, cls = module.rpartition(".")
        owner = getattr(importlib.import_module(module), cls)
    fn = getattr(owner, attr)
    assert runner.is_nanobind_function(fn)
    assert str(runner.nanobind_signature(fn)) == expected


def test_stubtest_passes_for_the_whole_package(stubtest_run):
    out, _ = stubtest_run.communicate(timeout=1800)
    assert stubtest_run.returncode == 0, out[-6000:]
    assert "Success: no issues found" in out
