"""Regenerates the type stubs (.pyi) of the extension modules from the installed package.

Run after `pip install .`:  python tools/make_stubs.py
Stubs whose first line is "# hand-written" are kept as they are (modules that create
dataclasses or pydantic models at import read better written by hand).
"""

import importlib.machinery
import pathlib
import subprocess
import sys

import corvexa

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INSTALLED = pathlib.Path(corvexa.__file__).parent


def extension_modules():
    for path in sorted(INSTALLED.rglob("*")):
        if path.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            rel = path.relative_to(INSTALLED.parent)
            yield ".".join([*rel.parent.parts, rel.name.split(".")[0]])


def main():
    for name in extension_modules():
        if name == "corvexa._testing_bridge":
            continue
        target = SRC.joinpath(*name.split(".")).with_suffix(".pyi")
        if target.exists() and target.read_text(encoding="utf-8").startswith("# hand-written"):
            continue
        subprocess.run(
            [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", name, "-o", str(target)],
            check=True,
        )
        print("wrote", target.relative_to(SRC.parent))


if __name__ == "__main__":
    main()
