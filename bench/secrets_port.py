"""Line-by-line Python port of the secret masking (support layer: without_secrets,
without_url_secrets), shared by the benchmarks that compare native code using it."""

import json
import os
import re

SECRET_SETTINGS = (
    "ROUTER_SECRET", "CORVEXA_TYPED_API_KEY", "DOZIVIRE_API_KEY", "ESCALATION_WEBHOOK_SECRET",
    "OPENAI_API_KEY", "AZURE_API_KEY", "CUSTOM_API_KEY", "SMTP_PASSWORD", "KESTOVA_TRACER_TOKEN",
)
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://([^\x00-\x20\x7f\"'`<>\\]*)")


def without_secrets(text):
    for name in SECRET_SETTINGS:
        value = os.environ.get(name)
        if value is None:
            continue
        secret = value.strip()
        if len(secret) < 4:
            continue
        text = text.replace(secret, "[redacted]")
        if secret.isascii() and secret.isprintable() and '"' not in secret and "\\" not in secret:
            continue
        for ascii_only in (False, True):
            form = json.dumps(secret, ensure_ascii=ascii_only)[1:-1]
            if form != secret:
                text = text.replace(form, "[redacted]")
    return text


def _mask_pairs(part):
    out = []
    for piece in re.split(r"([&;])", part):
        if piece in ("&", ";"):
            out.append(piece)
        elif "=" in piece:
            name, _, value = piece.partition("=")
            out.append(f"{name}={'***' if value else ''}")
        elif piece:
            out.append("***")
    return "".join(out)


def _mask_url(match):
    whole, rest = match.group(0), match.group(1)
    scheme = whole[: len(whole) - len(rest)]
    authority_end = min((i for i in (rest.find(c) for c in "/?#") if i >= 0), default=len(rest))
    at = rest.rfind("@", 0, authority_end)
    out = scheme + ("***@" if at >= 0 else "")
    rest = rest[at + 1:] if at >= 0 else rest
    cut = re.search(r"[?#]", rest)
    if not cut:
        return out + rest
    base, sep, tail = rest[: cut.start()], cut.group(), rest[cut.end():]
    if sep == "?":
        query, hash_, fragment = tail.partition("#")
        return out + base + "?" + _mask_pairs(query) + (hash_ + _mask_pairs(fragment) if hash_ else "")
    return out + base + "#" + _mask_pairs(tail)


def without_url_secrets(text):
    if "://" not in text:
        return text
    return _URL.sub(_mask_url, text)
