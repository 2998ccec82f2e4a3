"""Line-by-line Python port of the secret masking (support layer: without_secrets,
without_url_secrets), shared by the benchmarks that compare native code using it."""

import base64
import json
import os
import re
import sys
import urllib.parse

import corvexa._core as _core

SECRET_SETTINGS = (
    "ROUTER_SECRET", "CORVEXA_TYPED_API_KEY", "DOZIVIRE_API_KEY", "ESCALATION_WEBHOOK_SECRET",
    "OPENAI_API_KEY", "AZURE_API_KEY", "CUSTOM_API_KEY", "SMTP_PASSWORD", "KESTOVA_TRACER_TOKEN",
)
URL_SETTINGS = ("ROUTER_URL", "ESCALATION_WEBHOOK_URL", "CUSTOM_BASE_URL", "AZURE_API_ENDPOINT", "CORVEXA_TYPED_ENDPOINT")
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://([^\x00-\x20\x7f\"'`<>\\]*)")
_SCHEME_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
_url_forms = {}


def _replace_whole(text, form, mask="[redacted]"):
    """`form` replaced where it is a whole token (no letter or digit continues a letter or digit edge)."""
    at = text.find(form)
    if at < 0:
        return text
    start, end = form[0].isalnum(), form[-1].isalnum()
    out, done, m, n = [], 0, len(form), len(text)
    while at >= 0:
        nxt = at + 1
        if not (start and at > 0 and text[at - 1].isalnum()) and not (end and at + m < n and text[at + m].isalnum()):
            out.append(text[done:at])
            out.append(mask)
            done = nxt = at + m
        at = text.find(form, nxt)
    if done == 0:
        return text
    out.append(text[done:])
    return "".join(out)


def _mask_value(text, value):
    secret = value.strip()
    if len(secret) < 4:
        return text
    text = _replace_whole(text, secret)
    if secret.isascii() and secret.isprintable() and '"' not in secret and "\\" not in secret:
        return text
    for ascii_only in (False, True):
        form = json.dumps(secret, ensure_ascii=ascii_only)[1:-1]
        if form != secret:
            text = _replace_whole(text, form)
    return text


def _token_like(part):
    if len(part) >= 16:
        return True
    return len(part) >= 8 and any(c.isascii() and c.isalpha() for c in part) and any(c in "0123456789" for c in part)


def _add_tokens(forms, piece, separators, values_only):
    for part in re.split("[" + re.escape(separators) + "]", piece):
        if values_only:
            part = part.partition("=")[2] if "=" in part else part
        if _token_like(part):
            forms += [part, urllib.parse.unquote(part, errors="surrogateescape")]


def _add_url_forms(forms, url, capability, depth=0):
    sep = url.find("://")
    if sep < 0 or depth > 8:
        return
    rest = url[sep + 3:]
    authority_end = min((i for i in (rest.find(c) for c in "/?#") if i >= 0), default=len(rest))
    authority = rest[:authority_end]
    if "@" in authority:
        userinfo = authority[: authority.rfind("@")]
        user, colon, password = userinfo.partition(":")
        unquote = lambda s: urllib.parse.unquote(s, errors="surrogateescape")  # noqa: E731
        forms.append(userinfo)
        if not password or _token_like(user):
            forms += [user, unquote(user)]
        forms += [password, unquote(password)]
        forms.append(base64.b64encode(f"{unquote(user)}:{unquote(password)}".encode("utf-8", "surrogateescape")).decode())
    tail = rest[authority_end:]
    cut = min((i for i in (tail.find(c) for c in "?#") if i >= 0), default=len(tail))
    path = tail[:cut]
    inner = path.find("://")
    if inner >= 0:
        scheme = inner
        while scheme > 0 and path[scheme - 1] in _SCHEME_CHARS:
            scheme -= 1
        _add_url_forms(forms, path[scheme:], capability, depth + 1)
        path = path[:scheme]
    if not capability:
        return
    _add_tokens(forms, path, "/;,", False)
    if cut < len(tail):
        _add_tokens(forms, tail[cut + 1:], "&;#", True)


def _forms_of_url(raw, capability):
    forms = _url_forms.get((raw, capability))
    if forms is None:
        found = []
        _add_url_forms(found, raw.strip(), capability)
        forms = _url_forms[(raw, capability)] = tuple(found)
    return forms


def without_secrets(text):
    for name in SECRET_SETTINGS:
        value = os.environ.get(name)
        if value is not None:
            text = _mask_value(text, value)
    for name in URL_SETTINGS:
        raw = os.environ.get(name)
        if raw:
            for form in _forms_of_url(raw, name == "ESCALATION_WEBHOOK_URL"):
                text = _mask_value(text, form)
    settings_module = sys.modules.get("corvexa.config.settings")
    settings = getattr(settings_module, "_settings", None)
    if settings is not None:
        for field in ("openai_api_key", "azure_api_key", "custom_api_key", "application_insights_connection_string"):
            value = getattr(settings, field, None)
            if isinstance(value, str):
                text = _mask_value(text, value)
        for field in ("custom_base_url", "azure_api_endpoint"):
            value = getattr(settings, field, None)
            if isinstance(value, str) and value:
                for form in _forms_of_url(value, False):
                    text = _mask_value(text, form)
    for name in list(_core._secret_settings):
        value = os.environ.get(name)
        if value is not None:
            text = _mask_value(text, value)
    for value in list(_core._secret_values):
        text = _mask_value(text, value)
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
        return out + _path(rest)
    base, sep, tail = rest[: cut.start()], cut.group(), rest[cut.end():]
    if sep == "?":
        query, hash_, fragment = tail.partition("#")
        return out + _path(base) + "?" + _mask_pairs(query) + (hash_ + _mask_pairs(fragment) if hash_ else "")
    return out + _path(base) + "#" + _mask_pairs(tail)


def _path(host_and_path):
    """A URL written inside the path is shown the same way as the outer one."""
    return _URL.sub(_mask_url, host_and_path) if "://" in host_and_path else host_and_path


def without_url_secrets(text):
    if "://" not in text:
        return text
    return _URL.sub(_mask_url, text)
