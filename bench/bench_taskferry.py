"""Job tools vs a line-by-line Python port (goal: native >= Python).

Two figures: judging prepared answers into result texts, and whole get_job calls against a
loopback job router (dominated by the HTTP exchange).

Run by hand: python bench/bench_taskferry.py
"""

import asyncio
import json
import os
import sys
import time
from pathlib import Path
from urllib.parse import quote

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from corvexa import taskferry  # noqa: E402
from tests.support.job_router import JobRouter  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from secrets_port import without_secrets  # noqa: E402

CODES = {400: "invalid_request", 401: "unauthorized", 403: "unauthorized", 404: "not_found", 422: "invalid_request",
         503: "unavailable"}


def py_error(code, detail, **extras):
    return json.dumps({"status": "error", "error": code, "detail": detail, **extras}, ensure_ascii=False)


def py_detail_of(response):
    # secrets the router quotes are hidden before the cut
    try:
        body = response.json()
    except ValueError:
        return without_secrets((response.text or "").strip())[:500]
    if isinstance(body, dict):
        detail = body.get("detail", body)
        return without_secrets(detail if isinstance(detail, str) else json.dumps(detail))[:500]
    return without_secrets(str(body))[:500]


def py_retry_after(response):
    value = response.headers.get("Retry-After")
    if not value:
        return None
    try:
        return int(value)
    except (ValueError, TypeError):
        return None


def py_judge(response):
    if response.is_success:
        try:
            body = response.json()
        except ValueError:
            return py_error("bad_response", "job service returned a non-JSON body")
        if response.request.method == "POST":
            job_id = body.get("job_id") if isinstance(body, dict) else None
            if not job_id:
                return py_error("bad_response", "job service accepted the job without an id")
            fields = {"job_id": job_id}
        else:
            fields = {"job": body}
        return json.dumps({"status": "ok", **fields}, ensure_ascii=False)
    extras = {"http_status": response.status_code}
    after = py_retry_after(response)
    if after is not None:
        extras["retry_after"] = after
    return py_error(CODES.get(response.status_code, "http_error"), py_detail_of(response), **extras)


async def py_get_job(job_id):
    base = os.environ.get("ROUTER_URL", "").strip().rstrip("/")
    secret = os.environ.get("ROUTER_SECRET", "").strip()
    path = "/jobs/" + quote(job_id, safe="")
    async with httpx.AsyncClient(timeout=30.0) as client:
        response = await client.request("GET", base + path, headers={"x-router-secret": secret})
    return without_secrets(py_judge(response))


def native_judge(response):
    # the same steps, through the module's own helpers
    if response.is_success:
        return taskferry._ok(**taskferry._success_fields(response))
    extras = {"http_status": response.status_code}
    after = taskferry._retry_after(response)
    if after is not None:
        extras["retry_after"] = after
    return taskferry._error(CODES.get(response.status_code, "http_error"), taskferry._detail_of(response), **extras)


def answers():
    get = httpx.Request("GET", "http://router/jobs/j1")
    post = httpx.Request("POST", "http://router/jobs")
    job = {"job_id": "j1", "status": "running", "routing": {"agents": ["a", "b"]}, "nota": "ação"}
    return [
        httpx.Response(200, json=job, request=get),
        httpx.Response(201, json={"job_id": "j1"}, request=post),
        httpx.Response(422, json={"detail": [{"loc": ["body", "task"], "msg": "obrigatório"}]}, request=post),
        httpx.Response(503, json={"detail": "busy"}, headers={"Retry-After": "30"}, request=get),
    ]


def rate(fn, items, n):
    start = time.perf_counter()
    for i in range(n):
        fn(items[i & 3])
    return n / (time.perf_counter() - start)


async def calls_per_second(fn, n):
    start = time.perf_counter()
    for i in range(n):
        await fn(f"j{i}")
    return n / (time.perf_counter() - start)


async def py_get_job_unconfigured(job_id):
    base = os.environ.get("ROUTER_URL", "").strip().rstrip("/")
    if not base:
        return py_error("not_configured", "ROUTER_URL is not set")
    raise AssertionError


async def unconfigured_calls():
    os.environ.pop("ROUTER_URL", None)
    native = python = 0.0
    for _ in range(3):
        native = max(native, await calls_per_second(taskferry.get_job, 50_000))
        python = max(python, await calls_per_second(py_get_job_unconfigured, 50_000))
    return native, python


async def round_trips():
    router = JobRouter()
    router.start()
    os.environ.update(ROUTER_URL=router.url, ROUTER_SECRET="bench-secret")
    try:
        for _ in range(5000):
            router.reply(200, json_body={"status": "done"})
        native = python = 0.0
        for _ in range(3):  # interleaved, best of three
            native = max(native, await calls_per_second(taskferry.get_job, 200))
            python = max(python, await calls_per_second(py_get_job, 200))
    finally:
        router.stop()
    return native, python


if __name__ == "__main__":
    items = answers()
    assert [taskferry._detail_of(r) for r in items[2:]] == [py_detail_of(r) for r in items[2:]]
    rate(py_judge, items, 5_000)
    native = max(rate(native_judge, items, 50_000) for _ in range(3))
    python = max(rate(py_judge, items, 50_000) for _ in range(3))
    print(f"judging answers : native {native:10,.0f}/s  python {python:10,.0f}/s  ratio {native / python:.2f}x")
    native, python = asyncio.run(unconfigured_calls())
    print(f"unconfigured    : native {native:10,.0f}/s  python {python:10,.0f}/s  ratio {native / python:.2f}x")
    native, python = asyncio.run(round_trips())
    print(f"get_job calls   : native {native:10,.0f}/s  python {python:10,.0f}/s  ratio {native / python:.2f}x")
