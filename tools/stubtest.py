"""`python -m mypy.stubtest`, taught to read nanobind functions.

Usage: python tools/stubtest.py corvexa --allowlist tests/stubtest-allowlist.txt

A nanobind function is neither a Python function nor a builtin to `inspect`, so plain stubtest
reports every one of them as "is not a function" and cannot compare its parameters. Here it
counts as a function, and its parameters (names, kinds, default values) come from the
signature nanobind keeps in `__nb_signature__`; everything else is stubtest unchanged.
"""

import ast
import inspect
import re
import sys

from mypy import stubtest

_DEFAULT_MARK = re.compile(r"\\(=?)(\d+)")
_NO_VALUE = object()


def is_nanobind_function(obj: object) -> bool:
    tp = type(obj)
    return tp.__module__ == "nanobind" and tp.__name__ in ("nb_func", "nb_method")


def _default(node: ast.expr | None, defaults: tuple) -> object:
    if node is None:
        return _NO_VALUE
    if isinstance(node, ast.Name) and node.id.startswith("__nb_default_"):
        return defaults[int(node.id.rpartition("_")[2])]
    if isinstance(node, ast.Name) and node.id.startswith("__nb_deftext_"):
        # A default shown by its source text (nb::arg().sig(...)): the value that text denotes.
        try:
            node = ast.parse(defaults[int(node.id.rpartition("_")[2])], mode="eval").body
        except SyntaxError:
            return ...
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ...


def nanobind_signature(fn: object) -> inspect.Signature | None:
    """The parameters of a nanobind function, or None when it has overloads."""
    sigs = fn.__nb_signature__
    if len(sigs) != 1:
        return None
    text, _doc, defaults = sigs[0]
    text = _DEFAULT_MARK.sub(lambda m: f"__nb_{'deftext' if m.group(1) else 'default'}_{m.group(2)}", text)
    text = re.sub(r"^def \(", "def _(", text)
    func = ast.parse(text + ": ...").body[0]
    assert isinstance(func, ast.FunctionDef)
    a = func.args
    P = inspect.Parameter
    positional = [(arg, P.POSITIONAL_ONLY) for arg in a.posonlyargs] + [
        (arg, P.POSITIONAL_OR_KEYWORD) for arg in a.args
    ]
    pos_defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = []
    for (arg, kind), node in zip(positional, pos_defaults):
        value = _default(node, defaults or ())
        params.append(P(arg.arg, kind, default=P.empty if value is _NO_VALUE else value))
    if a.vararg:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL))
    for arg, node in zip(a.kwonlyargs, a.kw_defaults):
        value = _default(node, defaults or ())
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=P.empty if value is _NO_VALUE else value))
    if a.kwarg:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD))
    return inspect.Signature(params)


def main() -> int:
    is_function = stubtest.is_probably_a_function
    signature = stubtest.safe_inspect_signature
    stubtest.is_probably_a_function = lambda rt: is_nanobind_function(rt) or is_function(rt)
    stubtest.safe_inspect_signature = (
        lambda rt: nanobind_signature(rt) if is_nanobind_function(rt) else signature(rt)
    )
    return stubtest.main()


if __name__ == "__main__":
    sys.exit(main())
