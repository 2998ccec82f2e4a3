"""Loading a client's sixteen templates: the native loaders vs a line-by-line Python port of them.

Both keep the parsed document per file and check the file's stat stamp on every load, then build
fresh records; the port builds the same dataclasses with the same type checks, checks the client
key and folder and confines the knowledge template's paths the same way (goal: native <= 1x). A
cold load (cache cleared) adds reading, composing, the alias and depth check of the node graph and
PyYAML's construction, which dominates.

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


def _folder(root, client):
    """The client key checked and <root>/<client>; a link to the root or above it refused."""
    if type(client) is not str or client in ("", ".", "..") or any(c in client for c in "/\\\0"):
        raise ValueError(client)
    client.encode("utf-8")
    folder = os.path.join(os.fsdecode(root), client)
    if os.path.islink(folder):
        real, real_root = os.path.realpath(folder), os.path.realpath(root)
        if os.path.commonpath([real, real_root]) == real:
            raise ValueError(client)
    return folder


def _inside(folder, written):
    """`written` resolved inside the resolved folder, or None."""
    if not written or "\0" in written or os.path.isabs(written):
        return None
    real = os.path.realpath(folder)
    candidate = os.path.realpath(os.path.join(real, written))
    return candidate if os.path.commonpath([real, candidate]) == real else None


def _check(node, max_depth=100, max_values=200_000):
    """The graph check of a composed document: recursion, depth and expanded size."""
    if isinstance(node, yaml.ScalarNode):
        return
    sizes, open_nodes, stack = {}, {id(node)}, [[node, 0, 1]]
    while stack:
        frame = stack[-1]
        items = frame[0].value
        count = len(items) * 2 if isinstance(frame[0], yaml.MappingNode) else len(items)
        if frame[1] >= count:
            stack.pop()
            sizes[id(frame[0])] = frame[2]
            open_nodes.discard(id(frame[0]))
            if stack:
                stack[-1][2] += frame[2]
                if stack[-1][2] > max_values:
                    raise ValueError("expands")
            continue
        i = frame[1]
        frame[1] += 1
        child = items[i // 2][i % 2] if isinstance(frame[0], yaml.MappingNode) else items[i]
        if isinstance(child, yaml.ScalarNode):
            add = 1
        elif id(child) in sizes:
            add = sizes[id(child)]
        elif id(child) in open_nodes:
            raise ValueError("recursive")
        elif len(stack) >= max_depth:
            raise ValueError("deep")
        else:
            open_nodes.add(id(child))
            stack.append([child, 0, 1])
            continue
        frame[2] += add
        if frame[2] > max_values:
            raise ValueError("expands")


def _parse(text):
    loader = LOADER(text)
    try:
        node = loader.get_single_node()
        if node is None:
            return None
        _check(node)
        return loader.construct_document(node)
    finally:
        loader.dispose()


def python_load(name, cls):
    folder = _folder(ROOT, CLIENT)
    path = os.path.join(folder, f"{name}_config.yaml")
    st = os.stat(path)
    stamp = (st.st_mtime_ns, st.st_size, st.st_ino, st.st_dev)
    hit = _cache.get(path)
    if hit is None or hit[0] != stamp:
        with open(path, encoding="utf-8") as fh:
            hit = _cache[path] = (stamp, _parse(fh.read()) or {})
    record = _record(cls, hit[1])
    if name == "knowledge":
        record.documents = [d for d in record.documents if _inside(folder, d.path)]
        if record.embeddings_path:
            record.embeddings_path = _inside(folder, record.embeddings_path)
    return record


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

    def port_cold():
        _cache.clear()
        port()

    for _ in range(2):  # warm-up round, then the measured one
        t_native, t_port = bench(native, n), bench(port, n)
        t_cold, t_port_cold = bench(cold, n // 20), bench(port_cold, n // 20)
    print(f"native, warm : {t_native * 1e6:8.1f} us for 16 files")
    print(f"python, warm : {t_port * 1e6:8.1f} us for 16 files")
    print(f"native, cold : {t_cold * 1e6:8.1f} us for 16 files (parsing included)")
    print(f"python, cold : {t_port_cold * 1e6:8.1f} us for 16 files (parsing included)")
    print(f"ratio        : {t_native / t_port:.2f}x warm, {t_cold / t_port_cold:.2f}x cold (goal <= 1x)")


if __name__ == "__main__":
    main()
