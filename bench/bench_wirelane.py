"""build_model_for_agent on a warm client cache: the native function against a line-by-line
Python port of it that keeps its own cache of the same kind (a dict keyed by provider, URL and
key fingerprint), so both pay only for the cache hit and the model they build.

Run by hand against the installed package:  python bench/bench_wirelane.py [rounds]
Rounds alternate which side runs first; the figures are medians over the rounds.
"""
import hashlib
import statistics
import sys
import time
import urllib.parse

from agents import OpenAIProvider
from agents.models.openai_responses import OpenAIResponsesModel
from openai import AsyncOpenAI

from corvexa.config import ProviderConfig
from corvexa.utils.wirelane import build_model_for_agent, clear_provider_clients

CALLS = 2000

# ----------------------------------------------------------------- the Python port

_provider_clients = {}


def _api_key_fingerprint(api_key):
    if type(api_key) is not str:
        raise TypeError(f"api_key must be str, not {type(api_key).__name__}")
    return hashlib.sha256(api_key.encode("utf-8")).hexdigest()[:16]


def _loggable_url(url):
    if not isinstance(url, str) or not url:
        return url
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<unparseable url>"
    netloc = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


_url_parts = {}


def _url_key_part(base_url):
    shown = _loggable_url(base_url)
    if shown == base_url:
        return base_url
    return shown + "#" + _api_key_fingerprint(base_url)


def _cache_key_url(base_url):
    if type(base_url) is not str:
        return _url_key_part(base_url)
    part = _url_parts.get(base_url)
    if part is not None:
        return part
    part = _url_key_part(base_url)
    if len(_url_parts) >= 64:
        _url_parts.clear()
    _url_parts[base_url] = part
    return part


def _drop_placeholder_ids_on_responses_input():
    if hasattr(OpenAIResponsesModel, "_remove_openai_responses_api_incompatible_fields"):
        return
    raise AssertionError("this bench expects an SDK that drops placeholder ids itself")


def _get_provider_client(provider_config):
    base_url = provider_config.get_base_url()
    api_key = provider_config.get_api_key()
    provider = str(provider_config.provider)
    if api_key is None or not api_key:
        raise RuntimeError(f"API key não encontrada para provider '{provider}'.")
    fingerprint = _api_key_fingerprint(api_key)
    has_url = isinstance(base_url, str) and len(base_url) > 0
    url_part = _cache_key_url(base_url) if has_url else "default"
    cache_key = provider + "::" + url_part + "::" + fingerprint
    cache = _provider_clients
    client = cache.get(cache_key)
    if client is not None:
        return client
    if has_url:
        client = AsyncOpenAI(api_key=api_key, base_url=base_url)
    else:
        client = AsyncOpenAI(api_key=api_key)
    cache[cache_key] = client
    return client


def port_build_model_for_agent(provider_config):
    _drop_placeholder_ids_on_responses_input()
    client = _get_provider_client(provider_config)
    use_responses = provider_config.provider == "openai"
    provider = OpenAIProvider(openai_client=client, use_responses=use_responses)
    return provider.get_model(provider_config.model)


# ----------------------------------------------------------------- timing

def per_call(fn, cfg):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn(cfg)
    return (time.perf_counter() - start) / CALLS


def main(rounds):
    configs = {
        "custom": ProviderConfig(provider="custom", model="bench-model", api_key="sk-bench",
                                 base_url="http://127.0.0.1:9/v1"),
        "openai": ProviderConfig(provider="openai", model="bench-model", api_key="sk-bench",
                                 base_url="http://127.0.0.1:9/v1"),
    }
    clear_provider_clients()
    sides = {"native": build_model_for_agent, "python": port_build_model_for_agent}
    for label, cfg in configs.items():
        for fn in sides.values():  # warm both caches and the SDK's code paths
            assert type(fn(cfg)) is type(sides["native"](cfg))
            per_call(fn, cfg)
        samples = {name: [] for name in sides}
        for r in range(rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(list(sides)))
            for name in order:
                samples[name].append(per_call(sides[name], cfg))
        native = statistics.median(samples["native"])
        python = statistics.median(samples["python"])
        print(f"{label:>7}: native {native * 1e6:6.2f} us/call, python port {python * 1e6:6.2f} us/call, "
              f"ratio native/python {native / python:.3f}")
    clear_provider_clients()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 21)
