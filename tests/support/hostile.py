"""Calls every callable of the named corvexa modules with hostile arguments, one at a time.

    python -m tests.support.hostile PROGRESS_FILE MODULE [MODULE ...]
    HOSTILE_RESUME_AFTER="<call>" python -m tests.support.hostile ...   # skips the calls up to that one

Each parameter of each callable (module functions, classes, methods of an instance made with
plain arguments, methods called with a hostile `self`) gets every shape of SHAPES while the
other parameters get plain values of their declared types. Coroutines and async generators
are driven so that their bodies run. Any Python exception is an acceptable outcome, except
SystemError (native code that broke the C-API's contract); a crash, an abort or a sanitizer
report ends the process, and the last line of PROGRESS_FILE names the call that did it.

Run it in a scratch working folder with the environment pointing at nothing (the parent test
does): callables read and write files there and fail fast on closed loopback ports.
"""

from __future__ import annotations

import ast
import asyncio
import builtins
import faulthandler
import gc
import importlib
import inspect
import json
import logging
import os
import pathlib
import sys
import warnings

CALL_TIMEOUT_S = 0.1  # awaited calls: their bodies have met the arguments by then


# ----------------------------------------------------------------------------- hostile shapes
class Striking:
    """Something put in containers (its victims) that it empties from its own callbacks."""

    _victims = ()

    def _strike(self):
        for victim in self._victims:
            if victim.armed:
                victim.empty()


def _striking(answer):
    """A protocol method that first empties the item's containers, then answers as `answer`."""

    def method(self, *args, **kwargs):
        self._strike()
        return answer(self, *args, **kwargs)

    return method


class Poison(Striking):
    """An item whose every protocol method first empties the containers it was put in."""

    def __init__(self, victims):
        self._victims = victims

    __eq__ = __lt__ = __gt__ = __le__ = __ge__ = __contains__ = _striking(lambda self, other: False)
    __ne__ = _striking(lambda self, other: True)
    __hash__ = __int__ = __index__ = __len__ = _striking(lambda self: 1)
    __str__ = __repr__ = __getitem__ = __call__ = _striking(lambda self, *args, **kwargs: "poison")
    __format__ = _striking(lambda self, spec: "poison")
    __bool__ = _striking(lambda self: True)
    __float__ = _striking(lambda self: 0.5)
    __iter__ = _striking(lambda self: iter(("poison", "poison")))
    __setitem__ = _striking(lambda self, key, value: None)
    get = _striking(lambda self, key, *default: "poison")
    keys = values = _striking(lambda self: ["poison"])
    items = _striking(lambda self: [("poison", "poison")])

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._strike()
        return "poison"


class PoisonStr(Striking, str):
    """A str whose comparisons, hash and conversions empty the containers it was put in."""

    def __new__(cls, text, victims):
        self = super().__new__(cls, text)
        self._victims = victims
        return self

    __eq__, __ne__, __hash__ = _striking(str.__eq__), _striking(str.__ne__), _striking(str.__hash__)
    __str__, __len__, __iter__ = _striking(str.__str__), _striking(str.__len__), _striking(str.__iter__)
    strip, lower = _striking(str.strip), _striking(str.lower)
    __bool__ = _striking(lambda self: True)


class PoisonFloat(Striking, float):
    def __new__(cls, value, victims):
        self = super().__new__(cls, value)
        self._victims = victims
        return self

    __float__ = _striking(lambda self: 0.5)
    __index__ = __int__ = _striking(lambda self: 1)
    __bool__ = _striking(lambda self: True)


class Victim:
    """A container that poisoned items empty once armed."""

    def __init__(self, container):
        self.container = container
        self.armed = False

    def empty(self):
        self.armed = False  # once is enough, and keeps the strikes from recursing
        self.container.clear()


# Names that native code looks up in dicts it is handed: a PoisonStr key with the same hash
# makes the lookup run the key's __eq__.
KEY_NAMES = (
    "type role content text name title description required properties model instructions url "
    "command transport timeout_s headers env cwd status start end reason questions question "
    "providers provider priority metadata input enabled embedding default days criteria "
    "confidence agents value user_id email phone id label labels channels triggers tenant_id "
    "messages message tools agent_name claims verdict score scores threshold payload args "
    "kwargs items keys data result output answer source path file"
).split()


def _armed(containers, fill):
    victims = [Victim(c) for c in containers]
    fill(victims)
    for victim in victims:
        victim.armed = True
    return containers[0]


def poisoned_list():
    items = []
    return _armed([items], lambda v: items.extend([Poison(v), PoisonStr("x", v), PoisonFloat(0.5, v)] * 3))


def poisoned_dict_values():
    d = {}

    def fill(v):
        for name in KEY_NAMES:
            d[name] = Poison(v)

    return _armed([d], fill)


def poisoned_dict_keys():
    d = {}

    def fill(v):
        d[Poison(v)] = "x"
        for name in KEY_NAMES:
            d[PoisonStr(name, v)] = PoisonStr("x", v)

    return _armed([d], fill)


def poisoned_nested():
    # The outer list and the dicts in it all emptied by any item's callback.
    outer, inner = [], {}

    def fill(v):
        for name in KEY_NAMES[:12]:
            inner[PoisonStr(name, v)] = Poison(v)
        outer.extend([inner, [Poison(v), PoisonFloat(1.0, v)], Poison(v), inner])

    return _armed([outer, inner], fill)


def poisoned_messages():
    messages = []

    def fill(v):
        for _ in range(4):
            messages.append({PoisonStr("role", v): PoisonStr("user", v), "content": PoisonStr("oi", v)})

    return _armed([messages], fill)


def poisoned_floats():
    values = []
    return _armed([values], lambda v: values.extend(PoisonFloat(0.1 * i, v) for i in range(8)))


class LyingDict(dict):
    def items(self):
        return [("only-a-key",), 3, ("a", "b", "c")]

    def keys(self):
        return [1, None, object()]

    def values(self):
        return None

    def __iter__(self):
        return iter([("k",), 5])

    def __len__(self):
        return 3

    def get(self, key, default=None):
        return ("not", "what", "you", "asked")


class LyingList(list):
    def __iter__(self):
        return iter([("x",), None, 7])

    def __len__(self):
        return 5

    def __getitem__(self, i):
        raise IndexError(i)


def lying_dict():
    d = LyingDict(type="x", role="user", content="x", name="x")
    return d


def lying_list():
    return LyingList(["x", {"role": "user", "content": "x"}])


def self_referential_dict():
    d = {"name": "x", "type": "x"}
    d["self"] = d
    d["content"] = [d]
    return d


def self_referential_list():
    items = ["x"]
    items.append(items)
    items.append({"role": "user", "content": items})
    return items


def _nested(depth):
    gc.disable()  # the collector would walk the growing chain again and again
    try:
        v = []
        for _ in range(depth):
            v = [v]
        return v
    finally:
        gc.enable()


DEEP = _nested(200_000)  # made once: building it for every call would cost most of the run


def deep_list():
    return DEEP


class PoisonedAttributes:
    """An object whose every attribute is a fresh container that its own items empty."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return poisoned_messages() if len(name) % 2 else poisoned_dict_values()


class Raising:
    """Every protocol method raises: conversions, comparisons, attribute reads, iteration."""

    def _no(self, *args, **kwargs):
        raise ValueError("hostile value")

    __eq__ = __ne__ = __lt__ = __hash__ = __str__ = __repr__ = __format__ = _no
    __bool__ = __float__ = __int__ = __index__ = __len__ = __iter__ = __getitem__ = _no
    __call__ = __contains__ = __fspath__ = _no

    def __getattr__(self, name):
        raise ValueError("hostile attribute " + name)


def raising_value():
    return Raising()


def raising_in_dict():
    return {name: Raising() for name in KEY_NAMES}


def raising_in_list():
    return [Raising(), {"role": Raising(), "content": Raising()}]


def _str_whose_methods_return(wrong):
    """A blank str (a subclass) whose text methods answer `wrong`, not a str."""

    class WrongStr(str):
        def _wrong(self, *args, **kwargs):
            return wrong

        strip = lstrip = rstrip = lower = upper = casefold = title = replace = _wrong

    return WrongStr("   ")


def _messages_whose_items_read_as(wrong):
    """User messages whose get() gives text but whose [...] gives `wrong`: a check made through
    one of them holds nothing for the other."""

    class TwoFaced(dict):
        def __getitem__(self, key):
            return wrong

    return [TwoFaced(role="user", content="x@y.example 11987654321 CPF 12345678901"), TwoFaced(role="user",
                                                                                             content="oi")]


class _EndlessMembers(tuple):
    def __iter__(self):
        while True:
            yield ValueError("one more")


class EndlessGroup(Exception):
    """An exception group (by the attribute its walkers read) whose members, taken by
    iteration, never end."""

    @property
    def exceptions(self):
        return _EndlessMembers((ValueError("member"),) * 1000)


SHAPES = {
    "poisoned-list": poisoned_list,
    "poisoned-dict-values": poisoned_dict_values,
    "poisoned-dict-keys": poisoned_dict_keys,
    "poisoned-nested": poisoned_nested,
    "poisoned-messages": poisoned_messages,
    "poisoned-floats": poisoned_floats,
    "poisoned-attributes": PoisonedAttributes,
    "lying-dict": lying_dict,
    "lying-list": lying_list,
    "self-referential-dict": self_referential_dict,
    "self-referential-list": self_referential_list,
    "deep-list": deep_list,
    "raising-value": raising_value,
    "raising-in-dict": raising_in_dict,
    "raising-in-list": raising_in_list,
    "str-methods-return-bytes": lambda: _str_whose_methods_return(b"x@y.example"),
    "str-methods-return-float": lambda: _str_whose_methods_return(0.5),
    "str-methods-return-none": lambda: _str_whose_methods_return(None),
    "items-read-as-bytes": lambda: _messages_whose_items_read_as(b"x@y.example"),
    "items-read-as-float": lambda: _messages_whose_items_read_as(0.5),
    "items-read-as-none": lambda: _messages_whose_items_read_as(None),
    "endless-exception-group": lambda: EndlessGroup("endless"),
}


# ------------------------------------------------------------------------------ signatures
REQUIRED = object()  # a parameter without a default
UNREADABLE = object()  # a default the stub does not spell as a literal


class Param:
    def __init__(self, name, kind, annotation, default):
        self.name = name
        self.kind = kind  # "pos", "kw", "star", "starstar"
        self.annotation = annotation or ""
        self.default = default  # a value, REQUIRED or UNREADABLE


def _literal(node):
    if node is None:
        return REQUIRED
    try:
        return ast.literal_eval(node)
    except Exception:  # noqa: BLE001 - any default that is not a literal
        return UNREADABLE


def _params_of(fn: ast.FunctionDef, drop_self: bool):
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, default in zip(positional, defaults):
        out.append(Param(arg.arg, "pos", ast.unparse(arg.annotation) if arg.annotation else "", _literal(default)))
    if a.vararg:
        out.append(Param(a.vararg.arg, "star", "", REQUIRED))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append(Param(arg.arg, "kw", ast.unparse(arg.annotation) if arg.annotation else "", _literal(default)))
    if a.kwarg:
        out.append(Param(a.kwarg.arg, "starstar", "", REQUIRED))
    if drop_self and out and out[0].kind == "pos":
        out = out[1:]
    return out


def stub_signatures(module):
    """{qualified name: [Param]} from the module's .pyi, with `Class.method` for methods."""
    path = pathlib.Path(module.__file__)
    stub = path.with_name(path.name.split(".")[0] + ".pyi")
    if not stub.exists():
        return {}
    tree = ast.parse(stub.read_text())
    sigs = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            sigs[node.name] = _params_of(node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in item.decorator_list)
                    sigs[f"{node.name}.{item.name}"] = _params_of(item, not static)
    return sigs


def runtime_signature(obj):
    nb = getattr(obj, "__nb_signature__", None)
    if nb:
        text = nb[0][0]
        text = text.replace("\\", "")
        try:
            fn = ast.parse(text.split("\n")[0] + " ...").body[0]
            return _params_of(fn, False)
        except SyntaxError:
            pass
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "pos",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "pos",
        inspect.Parameter.KEYWORD_ONLY: "kw",
        inspect.Parameter.VAR_POSITIONAL: "star",
        inspect.Parameter.VAR_KEYWORD: "starstar",
    }
    out = []
    for p in sig.parameters.values():
        default = REQUIRED if p.default is inspect.Parameter.empty else p.default
        ann = "" if p.annotation is inspect.Parameter.empty else str(p.annotation)
        out.append(Param(p.name, kinds[p.kind], ann, default))
    return out


def plain_value(param):
    if any(word in param.name for word in ("timeout", "deadline", "wait")) and (
        isinstance(param.default, (int, float)) or param.annotation.startswith(("float", "int"))
    ):
        return 0.05  # calls that wait give up soon
    if param.default not in (REQUIRED, UNREADABLE):
        return param.default
    ann = param.annotation.replace("typing.", "")
    head = ann.split("[")[0].split("|")[0].strip()
    if param.default is UNREADABLE or "None" in ann or head == "Optional":
        return None
    return {
        "str": "x",
        "int": 1,
        "float": 0.5,
        "bool": False,
        "dict": {},
        "Dict": {},
        "Mapping": {},
        "list": [],
        "List": [],
        "Sequence": [],
        "tuple": (),
        "Callable": (lambda *a, **k: None),
        "bytes": b"x",
    }.get(head)


# --------------------------------------------------------------------------------- driving
async def _drive(result):
    if hasattr(result, "__anext__"):
        try:
            for _ in range(3):
                await result.__anext__()
        finally:
            aclose = getattr(result, "aclose", None)
            if aclose is not None:
                await aclose()
    else:
        await result


def finish(result):
    """Awaits what the call handed back, so a coroutine's body runs (bounded in time)."""
    if inspect.isawaitable(result) or hasattr(result, "__anext__"):
        asyncio.run(asyncio.wait_for(_drive(result), CALL_TIMEOUT_S))


class Failure(Exception):
    pass


def _leaves(e):
    if isinstance(e, getattr(builtins, "BaseExceptionGroup", ())):
        return [leaf for sub in e.exceptions for leaf in _leaves(sub)]
    return [e]


def call_once(fn, args, kwargs):
    try:
        finish(fn(*args, **kwargs))
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # noqa: BLE001 - any ordinary exception is an acceptable answer
        broken = [leaf for leaf in _leaves(e) if isinstance(leaf, SystemError)]
        if broken:
            raise Failure(f"SystemError: {broken[0]}") from e


class Harness:
    def __init__(self, progress, resume_after=None):
        self.progress = progress
        self.calls = 0
        self.failures = []
        self.skipping = resume_after

    def skipped(self, where):
        if self.skipping is None:
            return False
        if where == self.skipping:
            self.skipping = None
        return True

    def mark(self, where):
        self.progress.write(where + "\n")
        self.progress.flush()

    def run(self, where, fn, args, kwargs):
        if self.skipped(where):
            return
        self.mark(where)
        try:
            call_once(fn, args, kwargs)
        except Failure as e:
            self.failures.append(f"{where}: {e}")
        self.calls += 1

    def fuzz(self, label, fn, params):
        """Every shape in every parameter, the other parameters plain."""
        if params is None:
            params = [Param("arg", "pos", "", REQUIRED)]
        usable = [p for p in params if p.kind in ("pos", "kw")]
        if not usable:
            self.run(f"{label}()", fn, (), {})
            return
        for i, target in enumerate(usable):
            for shape_name, make in SHAPES.items():
                args, kwargs = [], {}
                for j, p in enumerate(usable):
                    value = make() if j == i else plain_value(p)
                    if j != i and p.default is not REQUIRED and p.kind == "kw":
                        continue  # keyword with a default: left out
                    if p.kind == "pos":
                        args.append(value)
                    else:
                        kwargs[p.name] = value
                self.run(f"{label}[{target.name}] {shape_name}", fn, args, kwargs)

    def fuzz_self(self, label, fn):
        for shape_name, make in SHAPES.items():
            self.run(f"{label}[self] {shape_name}", fn, (make(),), {})


def native(obj):
    return type(obj).__name__ in ("nb_func", "nb_method", "builtin_function_or_method", "method_descriptor")


def callables_of(module):
    for name in sorted(vars(module)):
        if name.startswith("__"):
            continue
        value = getattr(module, name)
        if callable(value) and getattr(value, "__module__", None) == module.__name__:
            yield name, value


def instance_of(cls, params):
    try:
        args, kwargs = [], {}
        for p in params or []:
            if p.kind == "pos" and p.default is REQUIRED:
                args.append(plain_value(p))
            elif p.kind == "kw" and p.default is REQUIRED:
                kwargs[p.name] = plain_value(p)
        return cls(*args, **kwargs)
    except BaseException:  # noqa: BLE001
        return None


def fuzz_module(h, name):
    module = importlib.import_module(name)
    stubs = stub_signatures(module)
    for attr, obj in callables_of(module):
        label = f"{name}.{attr}"
        if isinstance(obj, type):
            ctor = stubs.get(f"{attr}.__init__") or runtime_signature(obj)
            h.fuzz(label, obj, ctor)
            if issubclass(obj, BaseException):
                continue
            instance = instance_of(obj, ctor)
            for meth_name, meth in sorted(vars(obj).items()):
                if meth_name.startswith("__") and meth_name not in ("__call__", "__post_init__"):
                    continue
                if isinstance(meth, (staticmethod, classmethod)):
                    meth = getattr(obj, meth_name)
                    h.fuzz(f"{label}.{meth_name}", meth, stubs.get(f"{attr}.{meth_name}") or runtime_signature(meth))
                    continue
                if not (callable(meth) and (native(meth) or type(meth).__name__ == "instancemethod")):
                    continue
                h.fuzz_self(f"{label}.{meth_name}", getattr(obj, meth_name))
                if instance is not None:
                    bound = getattr(instance, meth_name)
                    h.fuzz(f"{label}.{meth_name}", bound, stubs.get(f"{attr}.{meth_name}"))
        else:
            h.fuzz(label, obj, stubs.get(attr) or runtime_signature(obj))


class Formatting(logging.Handler):
    """Formats every record, so arguments handed to logging meet their __str__ at the call."""

    def emit(self, record):
        try:
            record.getMessage()
        except Exception:  # noqa: BLE001 - a hostile argument may refuse to format
            pass


def main(argv):
    progress_path, modules = argv[1], argv[2:]
    faulthandler.enable()
    warnings.simplefilter("ignore")
    root = logging.getLogger()
    root.handlers[:] = [Formatting()]
    root.setLevel(logging.DEBUG)
    logging.lastResort = None
    with open(progress_path, "w") as progress:
        h = Harness(progress, os.environ.get("HOSTILE_RESUME_AFTER") or None)
        for name in modules:
            fuzz_module(h, name)
            # a callable may have changed logging; keep calls formatting their arguments
            root.handlers[:] = [Formatting()]
            root.setLevel(logging.DEBUG)
        h.mark("done")
    print(json.dumps({"calls": h.calls, "failures": h.failures}))


if __name__ == "__main__":
    main(sys.argv)
