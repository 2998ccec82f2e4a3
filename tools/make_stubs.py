"""Regenerates the type stubs (.pyi) of the extension modules from the installed package.

Run after `pip install .`:  python tools/make_stubs.py   (--check: report stale stubs, write nothing)

Stubs whose first line is "# hand-written" are kept as they are (runtime types, pydantic
models, classes whose attributes are set per instance). The others come from nanobind's
stubgen, extended here for what the modules create at import: dataclasses become
`@dataclass` classes (so checkers derive `__init__`), C++ functions attached as methods
become methods, agent types bound under names of ours become type aliases. Where a C++
signature cannot say more than `object`, tools/stub_patterns.txt gives the real one.
"""

import argparse
import dataclasses
import difflib
import importlib
import importlib.machinery
import importlib.util
import pathlib
import re
import sys
import typing

import corvexa
from nanobind.stubgen import StubGen, load_pattern_file

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PATTERNS = pathlib.Path(__file__).resolve().parent / "stub_patterns.txt"
INSTALLED = pathlib.Path(corvexa.__file__).parent

# Types of package modules that are not built yet, and what a stub says in their place until
# they are: a location entry is any mapping or any object read by attribute.
PENDING_TYPES = {
    "corvexa.templates.manager.Location": "object",
    "corvexa.templates.manager.LocationDict": "collections.abc.Mapping[str, object]",
}

# What `dataclasses.dataclass` puts into a class; the decorator in the stub stands for all of it.
DATACLASS_MADE = {
    "__init__", "__repr__", "__eq__", "__hash__", "__setattr__", "__delattr__",
    "__lt__", "__le__", "__gt__", "__ge__", "__match_args__", "__dataclass_fields__",
    "__dataclass_params__", "__annotations__", "__slots__", "__getstate__", "__setstate__",
    "__weakref__", "__dict__", "__doc__", "__module__", "__qualname__",
}

BARE_GENERIC = re.compile(r"(?<![\w.'\"])(list|dict|set|frozenset|tuple)(?![\w\[.'\"])")
BARE_GENERIC_ARGS = {
    "list": "{0}", "dict": "{0}, {0}", "set": "{0}", "frozenset": "{0}", "tuple": "{0}, ...",
}

# Classes that typeshed declares generic but whose runtime class takes no arguments: named bare (a
# base class of ours), checkers in strict mode call the type partly unknown.
GENERIC_CLASSES = {
    ("logging", "StreamHandler"): (("typing", "TextIO"),),
}

DATACLASS_PARAM_DEFAULTS = {
    "init": True, "repr": True, "eq": True, "order": False, "unsafe_hash": False, "frozen": False,
}


def pending_module_exists(dotted: str) -> bool:
    try:
        return importlib.util.find_spec(dotted) is not None
    except ModuleNotFoundError:
        return False


class CorvexaStubGen(StubGen):
    def __init__(self, module, **kw):
        super().__init__(module, **kw)
        self._method_depth = None
        self._keep_bare = False

    # ----- types in signatures --------------------------------------------------------------
    def pending_substitute(self, s: str) -> str:
        for full, stand_in in PENDING_TYPES.items():
            if full in s and not pending_module_exists(full.rpartition(".")[0]):
                s = re.sub(re.escape(full) + r"\b", stand_in, s)
        return s

    def simplify_types(self, s: str) -> str:
        s = super().simplify_types(self.pending_substitute(s))
        if not self._keep_bare and BARE_GENERIC.search(s):
            # `list` in a C++ signature means a list of anything; checkers in strict mode
            # want that said (`list[Any]`), or they call the parameter partly unknown.
            any_ = self.bind("typing", "Any")
            s = BARE_GENERIC.sub(lambda m: f"{m.group(1)}[{BARE_GENERIC_ARGS[m.group(1)].format(any_)}]", s)
        return s

    def resolve_forward_ref(self, name: str) -> str:
        if hasattr(self.module, name):
            return name
        for full in PENDING_TYPES:
            if full.rpartition(".")[2] == name:
                return self.simplify_types(full)
        raise SystemExit(f"{self.module.__name__}: cannot resolve the annotation {name!r}")

    def type_str(self, tp) -> str:
        origin, args = typing.get_origin(tp), typing.get_args(tp)
        if isinstance(tp, typing.ForwardRef):
            return self.resolve_forward_ref(tp.__forward_arg__)
        if isinstance(tp, str):
            return self.resolve_forward_ref(tp) if tp.isidentifier() else self.simplify_types(tp)
        if origin is typing.Literal:
            return f"{self.bind('typing', 'Literal')}[{', '.join(repr(a) for a in args)}]"
        if origin is typing.Union or type(tp).__name__ == "UnionType":
            return " | ".join("None" if a is type(None) else self.type_str(a) for a in args)
        if isinstance(tp, type) and (tp.__module__, tp.__qualname__) in GENERIC_CLASSES:
            params = GENERIC_CLASSES[tp.__module__, tp.__qualname__]
            return f"{super().type_str(tp)}[{', '.join(self.bind(m, n) for m, n in params)}]"
        if origin is not None and args:
            self._keep_bare = True
            try:
                head = super().type_str(origin)
            finally:
                self._keep_bare = False
            return f"{head}[{', '.join(self.type_str(a) for a in args)}]"
        return super().type_str(tp)

    # ----- members --------------------------------------------------------------------------
    def put(self, value, name=None, parent=None):
        if type(value).__name__ == "instancemethod" and isinstance(parent, type):
            # A C++ function attached with PyInstanceMethod_New: a plain method to Python.
            saved, self._method_depth = self._method_depth, self.depth
            try:
                super().put(value.__func__, name, parent)
            finally:
                self._method_depth = saved
            return
        super().put(value, name, parent)

    def put_function(self, fn, name=None, parent=None):
        if self._method_depth is not None and type(fn).__module__ == "nanobind":
            # An attached method has no module and often no name of its own: not an alias.
            return self.put_nb_func(fn, name)
        return super().put_function(fn, name, parent)

    def put_nb_overload(self, fn, sig, name=None, is_classmethod=False):
        if self._method_depth is None or self._method_depth != self.depth:
            return super().put_nb_overload(fn, sig, name, is_classmethod)
        start = self._output.tell()
        super().put_nb_overload(fn, sig, name, is_classmethod)
        text = self._output.getvalue()[start:]
        text = text.replace("    " * self.depth + "@staticmethod\n", "", 1)
        text = text.replace("(self: object", "(self", 1)
        self._output.seek(start)
        self._output.truncate()
        self._output.write(text)

    def put_type(self, tp, name):
        if dataclasses.is_dataclass(tp) and tp.__module__ == self.module.__name__ and name == tp.__name__:
            return self.put_dataclass(tp)
        top = self.module.__name__.split(".")[0]
        if name and name != tp.__name__ and tp.__module__.split(".")[0] != top:
            # A class of another package bound under a name of ours (`TriageAgent` for the
            # SDK's `Agent`): an alias of the class, imported from its shortest public path.
            local = self.bind(public_home(tp), tp.__name__)
            self.write_ln(f"{name}: {self.bind('typing', 'TypeAlias')} = {local}\n")
            return
        return super().put_type(tp, name)

    def put_value(self, value, name, parent=None, abbrev=True):
        kinds = {type(v) for v in value} if type(value) in (list, tuple, set, frozenset) and value else set()
        if len(kinds) == 1:
            # A container of one kind of item says which: `list[FunctionTool]`, not `list`.
            item = self.type_str(kinds.pop())
            args = f"{item}, ..." if type(value) is tuple else item
            shown = self.expr_str(value) or "..."
            self.write_ln(f"{name}: {type(value).__name__}[{args}] = {shown}\n")
            return
        super().put_value(value, name, parent, abbrev)

    def put_dataclass(self, tp):
        params = tp.__dataclass_params__
        args = [
            f"{k}={getattr(params, k)!r}"
            for k, default in DATACLASS_PARAM_DEFAULTS.items()
            if getattr(params, k) != default
        ]
        decorator = self.bind("dataclasses", "dataclass")
        self.write_ln(f"@{decorator}({', '.join(args)})" if args else f"@{decorator}")
        bases = [self.type_str(b) for b in tp.__bases__ if b is not object]
        self.write_ln(f"class {tp.__name__}({', '.join(bases)}):" if bases else f"class {tp.__name__}:")
        self.depth += 1
        doc = tp.__doc__
        if doc and self.include_docstrings and not doc.startswith(tp.__name__ + "("):
            self.put_docstr(doc)
            self.write("\n")
        fields = dataclasses.fields(tp)
        for f in fields:
            self.write_ln(f"{f.name}: {self.type_str(f.type)}{self.field_default(f)}")
        self.write("\n")
        field_names = {f.name for f in fields}
        for k, v in tp.__dict__.items():
            if k in DATACLASS_MADE or k in field_names:
                continue
            self.put(v, k, tp)
        self.depth -= 1

    def field_default(self, f) -> str:
        options = []
        if f.default is not dataclasses.MISSING:
            default = self.expr_str(f.default) or "..."
        elif f.default_factory is not dataclasses.MISSING:
            default = "..."
        else:
            default = None
        if not f.init:
            options.append("init=False")
        if getattr(f, "kw_only", False) is True:
            options.append("kw_only=True")
        if not options:
            return "" if default is None else f" = {default}"
        if default is not None:
            options.insert(0, f"default={default}")
        return f" = {self.bind('dataclasses', 'field')}({', '.join(options)})"


def public_home(tp: type) -> str:
    """The shortest dotted module path from which `tp` can be imported under its own name."""
    parts = tp.__module__.split(".")
    for i in range(1, len(parts) + 1):
        candidate = ".".join(parts[:i])
        try:
            if getattr(importlib.import_module(candidate), tp.__name__, None) is tp:
                return candidate
        except ImportError:
            continue
    return tp.__module__


def extension_modules():
    for path in sorted(INSTALLED.rglob("*")):
        if path.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            rel = path.relative_to(INSTALLED.parent)
            yield ".".join([*rel.parent.parts, rel.name.split(".")[0]])


def stub_path(name: str) -> pathlib.Path:
    return SRC.joinpath(*name.split(".")).with_suffix(".pyi")


def is_hand_written(path: pathlib.Path) -> bool:
    return path.exists() and path.read_text(encoding="utf-8").startswith("# hand-written")


def generate(name: str) -> str:
    sg = CorvexaStubGen(importlib.import_module(name), patterns=load_pattern_file(str(PATTERNS)))
    sg.put(sg.module)
    return sg.get()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="report stubs that differ, write nothing")
    opts = parser.parse_args(argv)
    stale = []
    for name in extension_modules():
        target = stub_path(name)
        if is_hand_written(target):
            continue
        text = generate(name)
        old = target.read_text(encoding="utf-8") if target.exists() else ""
        if text == old:
            continue
        rel = target.relative_to(ROOT)
        if opts.check:
            stale.append(str(rel))
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(True), text.splitlines(True), f"{rel} (committed)", f"{rel} (generated)"))
        else:
            target.write_text(text, encoding="utf-8")
            print("wrote", rel)
    if stale:
        print("stale stubs:", ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
