"""Pins of the lowest versions pyproject.toml admits, for CI's oldest-versions pass.

Usage: python tools/lowest_pins.py [PYPROJECT] [--build]

Prints one `name==version` line per direct requirement that has a lower bound: the runtime
dependencies and the `test` and `rag` extras, or, with --build, the build requirements. A
requirement without a `>=` bound is printed as it stands and named on stderr: nothing proves
its lowest version.
"""

import pathlib
import re
import sys
import tomllib

_REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*(.*)$")
_LOWER = re.compile(r">=\s*([^,;\s]+)")
EXTRAS = ("test", "rag")


def requirements(pyproject: dict, build: bool) -> list[str]:
    if build:
        return list(pyproject["build-system"]["requires"])
    project = pyproject["project"]
    found = list(project.get("dependencies", []))
    for extra in EXTRAS:
        found += project.get("optional-dependencies", {}).get(extra, [])
    return found


def lowest(requirement: str) -> str | None:
    match = _REQUIREMENT.match(requirement)
    if not match:
        raise ValueError(f"cannot read the requirement {requirement!r}")
    name, spec = match.groups()
    bound = _LOWER.search(spec.split(";")[0])
    return f"{name}=={bound.group(1)}" if bound else None


def main(argv: list[str]) -> int:
    build = "--build" in argv
    paths = [a for a in argv if not a.startswith("--")]
    path = pathlib.Path(paths[0] if paths else "pyproject.toml")
    pyproject = tomllib.loads(path.read_text(encoding="utf-8"))
    pins: dict[str, str] = {}
    for requirement in requirements(pyproject, build):
        pin = lowest(requirement)
        if pin is None:
            print(f"no lower bound: {requirement}", file=sys.stderr)
            pin = requirement
        name = pin.split("=")[0].split(">")[0].split("<")[0].strip().lower()
        if pins.setdefault(name, pin) != pin:
            print(f"two lower bounds for {name}: {pins[name]}, {pin}", file=sys.stderr)
            return 1
    print("\n".join(pins.values()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
