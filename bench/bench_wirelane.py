"""build_model_for_agent on a warm client cache vs building the provider model from scratch.

Run by hand: python bench/bench_wirelane.py
"""
import time

from agents import OpenAIProvider
from openai import AsyncOpenAI

from corvexa.config import ProviderConfig
from corvexa.utils.wirelane import build_model_for_agent, clear_provider_clients

N = 2000
cfg = ProviderConfig(provider="custom", model="bench-model", api_key="sk-bench", base_url="http://127.0.0.1:9/v1")


def cold():
    client = AsyncOpenAI(api_key="sk-bench", base_url="http://127.0.0.1:9/v1")
    return OpenAIProvider(openai_client=client, use_responses=False).get_model("bench-model")


def timed(fn):
    fn()
    start = time.perf_counter()
    for _ in range(N):
        fn()
    return (time.perf_counter() - start) / N


clear_provider_clients()
warm = timed(lambda: build_model_for_agent(cfg))
fresh = timed(cold)
print(f"warm cache: {warm * 1e6:.1f} us/model, new client each time: {fresh * 1e6:.1f} us/model, "
      f"ratio {fresh / warm:.1f}x")
