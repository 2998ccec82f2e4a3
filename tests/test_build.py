"""What the build needs of its tools: the nanobind it is pinned to, and a C++ compiler it names."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

REPO = pathlib.Path(__file__).resolve().parent.parent
SUPPORT = REPO / "src" / "support"

# What src/support/cx/init.hpp uses of nanobind beyond its public API, one expression each.
PRIVATE_SURFACE = {
    "nanobind::detail::internals": "(void) nanobind::detail::internals;",
    "NB_CALL(nb_module_init)": "(void) NB_CALL(nb_module_init);",
    "nanobind::detail::init_singletons": "nanobind::detail::init_singletons();",
    "nanobind::detail::nb_backend_init": "(void) nanobind::detail::nb_backend_init(\"probe\");",
    "NB_CALL(module_new)": "(void) NB_CALL(module_new);",
    "NB_ABI_MINOR_TAG": "(void) NB_ABI_MINOR_TAG;",
    "NB_DOMAIN_STR": "(void) NB_DOMAIN_STR;",
}


def nanobind_requirements():
    def of(path, *keys):
        table = tomllib.loads(path.read_text(encoding="utf-8"))
        for key in keys:
            table = table[key]
        return [r for r in table if re.match(r"nanobind\b", r)]

    package = REPO / "pyproject.toml"
    return {
        "build requirement": of(package, "build-system", "requires"),
        "test extra": of(package, "project", "optional-dependencies", "test"),
        "probes' build requirement": of(REPO / "tests" / "probes" / "pyproject.toml", "build-system", "requires"),
        "build-requirements.txt": [line for line in (REPO / "build-requirements.txt").read_text().splitlines()
                                   if re.match(r"nanobind\b", line)],
    }


def test_nanobind_is_pinned_to_one_bounded_range_everywhere():
    found = nanobind_requirements()
    assert all(len(reqs) == 1 for reqs in found.values()), found
    ranges = {reqs[0].replace(" ", "") for reqs in found.values()}
    assert len(ranges) == 1, found
    assert re.fullmatch(r"nanobind>=[\d.]+,<[\d.]+", ranges.pop()), found


def compiles(tmp_path, name, body):
    nanobind = subprocess.run([sys.executable, "-m", "nanobind", "--include_dir"], capture_output=True,
                              text=True, check=True).stdout.strip()
    source = tmp_path / f"{name}.cpp"
    source.write_text(body, encoding="utf-8")
    done = subprocess.run(
        [os.environ.get("CXX", "g++"), "-std=c++20", "-fsyntax-only", "-DNB_DOMAIN=corvexa", f"-I{SUPPORT}",
         f"-I{nanobind}", f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True)
    return done.returncode == 0, done.stderr


@pytest.mark.skipif(not shutil.which(os.environ.get("CXX", "g++")), reason="no C++ compiler")
def test_the_installed_nanobind_has_what_the_module_init_relies_on(tmp_path):
    ok, errors = compiles(tmp_path, "init", '#include <cx/init.hpp>\nCX_MODULE_INIT(probe, m) { (void) m; }\n')
    if ok:
        return
    missing = [name for name, use in PRIVATE_SURFACE.items()
               if not compiles(tmp_path, "one", f"#include <nanobind/nanobind.h>\nvoid probe() {{ {use} }}\n")[0]]
    import nanobind

    pytest.fail(f"nanobind {nanobind.__version__} lacks what src/support/cx/init.hpp relies on: "
                f"{', '.join(missing) or 'their use there'}. Pin nanobind to a range that has them, or adapt "
                f"the header to this release.\n{errors[-3000:]}")


@pytest.mark.skipif(not shutil.which("cmake"), reason="no cmake")
@pytest.mark.parametrize("cxx", ["g++-that-is-not-there", "/nonexistent/c++"])
def test_a_build_without_a_compiler_says_what_it_needs(tmp_path, cxx):
    env = {**os.environ, "CXX": cxx}
    env.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
    done = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "build")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "needs a C++20 compiler (g++ >= 12" in message and f"CXX={cxx}" in message, done.stderr
