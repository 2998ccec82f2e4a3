"""Loading a client's sixteen templates: the native loaders vs a line-by-line Python port of them.

Both keep the parsed document per file and check the file's stat stamp on every load, then build
fresh records; the port builds the same dataclasses with the same type checks (goal: native <= 1x).
A cold load (cache cleared) is dominated by PyYAML and shown for scale.

Run by hand: python bench/bench_templates.py
"""

import copy
import dataclasses
import os
import pathlib
import time

import yaml

import corvexa.templates as tpl

ROOT = pathlib.Path(__file__).resolve().parent.parent / "examples" / "clients"
CLIENT = "clinica_jacaranda"
NAMES = ["access", "style", "provider", "mcp", "triage", "scheduling", "escalation", "multiagent", "flow",
         "interview", "confirmation", "answer", "usage", "knowledge", "feedback", "onboarding"]
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
_cache = {}


def _text(v, key):
    if isinstance(v, str):
        return v
    if isinstance(v, list):
        return "\n".join("- " + x for x in v if x is not None)
    raise ValueError(key)


def _record(cls, data):
    """The port: each field of the native record class, type-checked and copied like the native one."""
    kw = {}
    for f in dataclasses.fields(cls):
        v = data.get(f.name)
        if v is None:
            continue
        if f.type == "str":
            kw[f.name] = _text(v, f.name)
        elif f.type in ("bool", "int", "float", "str | None", "int | None", "float | None"):
            kw[f.name] = v
        elif isinstance(v, list):
            inner = getattr(tpl, f.type[5:-1], None) if f.type.startswith("list[") else None
            kw[f.name] = [_record(inner, x) if inner and isinstance(x, dict) else x for x in v]
        elif isinstance(v, dict):
            inner = f.type.rsplit(", ", 1)[-1].rstrip("]") if f.type.startswith("dict[str, ") else ""
            inner_cls = getattr(tpl, inner, None)
            if inner_cls is not None and dataclasses.is_dataclass(inner_cls):
                kw[f.name] = {k: _record(inner_cls, x or {}) for k, x in v.items()}
            elif dataclasses.is_dataclass(getattr(tpl, f.type.split(" ")[0], None)):
                kw[f.name] = _record(getattr(tpl, f.type.split(" ")[0]), v)
            else:
                kw[f.name] = copy.deepcopy(v)
        else:
            kw[f.name] = copy.deepcopy(v)
    return cls(**kw)


def python_load(name, cls):
    path = f"{ROOT}/{CLIENT}/{name}_config.yaml"
    st = os.stat(path)
    stamp = (st.st_mtime_ns, st.st_size, st.st_ino, st.st_dev)
    hit = _cache.get(path)
    if hit is None or hit[0] != stamp:
        with open(path, encoding="utf-8") as fh:
            hit = _cache[path] = (stamp, yaml.load(fh.read(), Loader=LOADER) or {})
    return _record(cls, hit[1])


def bench(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def main(n=2000):
    tpl.configure_template_manager(ROOT, default_client=CLIENT)
    loaders = [getattr(tpl, f"load_{name}_config") for name in NAMES]
    classes = [type(load()) for load in loaders]

    def native():
        for load in loaders:
            load()

    def port():
        for name, cls in zip(NAMES, classes):
            python_load(name, cls)

    def cold():
        tpl.clear_template_cache()
        native()

    for _ in range(2):  # warm-up round, then the measured one
        t_native, t_port, t_cold = bench(native, n), bench(port, n), bench(cold, n // 20)
    print(f"native, warm : {t_native * 1e6:8.1f} us for 16 files")
    print(f"python, warm : {t_port * 1e6:8.1f} us for 16 files")
    print(f"native, cold : {t_cold * 1e6:8.1f} us for 16 files (parsing included)")
    print(f"ratio        : {t_native / t_port:.2f}x (goal <= 1x)")


if __name__ == "__main__":
    main()
