"""Application Insights export: set-up outcomes, log lines, and the process-wide provider."""
import json
import logging
import os
import subprocess
import sys
import textwrap
import types

import pytest

from corvexa.utils import tracing

CONN = "InstrumentationKey=00000000-1111-2222-3333-444444444444;IngestionEndpoint=https://127.0.0.1/"
OTEL_MODULES = ("opentelemetry", "opentelemetry.trace", "opentelemetry.sdk", "opentelemetry.sdk.trace",
                "opentelemetry.sdk.trace.export")
EXPORTER_MODULE = "azure.monitor.opentelemetry.exporter"
OTEL_WARNING = "OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support."
EXPORTER_WARNING = (
    "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' "
    "for Application Insights support."
)
NO_CONN = "No Application Insights connection string provided. Tracing disabled."


class Settings:
    def __init__(self, value):
        self.reads = 0
        self._value = value

    @property
    def application_insights_connection_string(self):
        self.reads += 1
        return self._value


@pytest.fixture
def settings(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, "corvexa.utils.tracing")
    holder = {"settings": Settings(None), "calls": 0}

    def get_config():
        holder["calls"] += 1
        return holder["settings"]

    monkeypatch.setattr(tracing, "get_config", get_config, raising=False)
    return holder


@pytest.fixture
def no_exporter(monkeypatch):
    for name in ("azure", "azure.monitor", "azure.monitor.opentelemetry", EXPORTER_MODULE):
        monkeypatch.setitem(sys.modules, name, None)


def lines(caplog):
    # Only this module's records: the event loop may log about an earlier test's leftovers.
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "corvexa.utils.tracing"]


@pytest.mark.parametrize("fn", [tracing.configure_application_insights, tracing.configure_tracing])
@pytest.mark.parametrize("value", [None, ""])
def test_no_connection_string_is_off(monkeypatch, settings, caplog, fn, value):
    for name in OTEL_MODULES:
        monkeypatch.setitem(sys.modules, name, None)  # an import attempt would warn
    settings["settings"] = Settings(value)
    assert fn() is False
    assert fn("") is False
    assert lines(caplog) == [("DEBUG", NO_CONN)] * 2
    assert settings["calls"] == 2


def test_argument_wins_but_settings_are_still_fetched(settings, no_exporter, caplog):
    settings["settings"] = Settings("from settings")
    assert tracing.configure_application_insights(CONN) is False
    assert settings["calls"] == 1 and settings["settings"].reads == 0
    assert lines(caplog) == [("WARNING", EXPORTER_WARNING)]

    caplog.clear()
    assert tracing.configure_tracing("") is False  # empty text counts as absent
    assert settings["settings"].reads == 1
    assert lines(caplog) == [("WARNING", EXPORTER_WARNING)]


def test_settings_errors_reach_the_caller(monkeypatch, caplog):
    def broken():
        raise RuntimeError("settings unavailable")

    monkeypatch.setattr(tracing, "get_config", broken, raising=False)
    with pytest.raises(RuntimeError, match="settings unavailable"):
        tracing.configure_application_insights(CONN)

    class Unreadable:
        @property
        def application_insights_connection_string(self):
            raise KeyError("missing")

    monkeypatch.setattr(tracing, "get_config", Unreadable, raising=False)
    with pytest.raises(KeyError):
        tracing.configure_application_insights()


def test_missing_opentelemetry_skips_exporter_import(monkeypatch, settings, caplog):
    touched = []
    exporter_mod = types.ModuleType(EXPORTER_MODULE)
    exporter_mod.__getattr__ = lambda name: touched.append(name) or (_ for _ in ()).throw(AttributeError(name))
    monkeypatch.setitem(sys.modules, EXPORTER_MODULE, exporter_mod)
    monkeypatch.setitem(sys.modules, "opentelemetry.sdk.trace", None)
    assert tracing.configure_application_insights(CONN) is False
    assert lines(caplog) == [("WARNING", OTEL_WARNING)]
    assert touched == []


def test_exporter_failure_is_logged_without_the_connection_string(monkeypatch, settings, caplog):
    exporter_mod = types.ModuleType(EXPORTER_MODULE)

    class AzureMonitorTraceExporter:
        def __init__(self, *, connection_string):
            raise ValueError(f"Invalid connection string: {connection_string}")

    exporter_mod.AzureMonitorTraceExporter = AzureMonitorTraceExporter
    monkeypatch.setitem(sys.modules, EXPORTER_MODULE, exporter_mod)
    assert tracing.configure_application_insights(CONN) is False
    (record,) = [r for r in caplog.records if r.name == "corvexa.utils.tracing"]
    assert record.levelname == "ERROR"
    assert record.getMessage().startswith("Failed to configure tracing")
    assert "ValueError: Invalid connection string: ***" in record.getMessage()
    assert CONN not in caplog.text


def test_setup_sequence_with_stand_in_packages(monkeypatch, settings, caplog):
    # The API's trace module is taken as an attribute of its package, as `from ... import` does.
    journal = []
    api = types.ModuleType("opentelemetry")
    api.trace = types.SimpleNamespace(set_tracer_provider=lambda p: journal.append(("set", p)))

    class TracerProvider:
        def __init__(self, *args, **kwargs):
            journal.append(("provider", args, kwargs))

        def add_span_processor(self, processor):
            journal.append(("add", processor))

    class BatchSpanProcessor:
        def __init__(self, *args, **kwargs):
            self.args = args
            journal.append(("processor", args, kwargs))

    class AzureMonitorTraceExporter:
        def __init__(self, *args, **kwargs):
            journal.append(("exporter", args, kwargs))

    sdk = types.ModuleType("opentelemetry.sdk.trace")
    sdk.TracerProvider = TracerProvider
    export = types.ModuleType("opentelemetry.sdk.trace.export")
    export.BatchSpanProcessor = BatchSpanProcessor
    exporter = types.ModuleType(EXPORTER_MODULE)
    exporter.AzureMonitorTraceExporter = AzureMonitorTraceExporter
    for mod in (api, sdk, export, exporter):
        monkeypatch.setitem(sys.modules, mod.__name__, mod)
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)

    for _ in range(2):
        journal.clear()
        assert tracing.configure_application_insights(CONN) is True
        assert [e[0] for e in journal] == ["exporter", "provider", "processor", "add", "set"]
        assert journal[0][1:] == ((), {"connection_string": CONN}) and journal[1][1:] == ((), {})
        assert len(journal[2][1]) == 1 and journal[2][2] == {}
        assert isinstance(journal[3][1], BatchSpanProcessor) and isinstance(journal[4][1], TracerProvider)
    assert lines(caplog) == [("INFO", "Application Insights tracing configured successfully.")] * 2


class StrChild(str):
    pass


@pytest.mark.parametrize("fn", [tracing.configure_application_insights, tracing.configure_tracing])
@pytest.mark.parametrize("value", [42, b"conn", StrChild(CONN)])
def test_argument_type_is_checked_first(settings, caplog, fn, value):
    with pytest.raises(TypeError, match="connection_string"):
        fn(value)
    assert settings["calls"] == 0
    assert lines(caplog) == []


# ----------------------------------------------------------------- the process-wide provider

PRELUDE = textwrap.dedent(
    f"""
    import json, logging, sys, threading, types
    from opentelemetry import trace
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    made = []
    class AzureMonitorTraceExporter(InMemorySpanExporter):
        def __init__(self, *, connection_string):
            super().__init__()
            self.connection_string = connection_string
            self.shut = False
            made.append(self)
        def shutdown(self):
            self.shut = True
            super().shutdown()

    for name in ("azure", "azure.monitor", "azure.monitor.opentelemetry", "{EXPORTER_MODULE}"):
        mod = types.ModuleType(name)
        mod.__path__ = []
        sys.modules[name] = mod
    sys.modules["{EXPORTER_MODULE}"].AzureMonitorTraceExporter = AzureMonitorTraceExporter

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))
    logging.getLogger("corvexa.utils.tracing").addHandler(Keep())
    logging.getLogger("corvexa.utils.tracing").setLevel(logging.DEBUG)

    from corvexa.utils import tracing
    out = {{}}
    """
)


def run_script(body):
    env = dict(os.environ)
    env.pop("APPLICATIONINSIGHTS_CONNECTION_STRING", None)
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(out))"],
        capture_output=True, text=True, timeout=300, env=env, cwd="/",
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_export_installs_global_provider_once():
    out = run_script(
        f"""
        conn = {CONN!r}
        out["first"] = tracing.configure_application_insights(conn)
        provider = trace.get_tracer_provider()
        out["provider_is_sdk"] = type(provider).__module__ == "opentelemetry.sdk.trace"
        with trace.get_tracer("t").start_as_current_span("atendimento"):
            pass
        provider.force_flush()
        out["exported"] = [s.name for s in made[0].get_finished_spans()]
        out["conn_passed"] = made[0].connection_string == conn
        threads = threading.active_count()
        out["again"] = tracing.configure_tracing(conn)
        out["same_provider"] = trace.get_tracer_provider() is provider
        out["other"] = tracing.configure_application_insights("InstrumentationKey=other")
        out["exporters_made"] = len(made)
        out["threads_stable"] = threading.active_count() == threads
        out["records"] = records
        out["leak"] = any(conn in m or "InstrumentationKey" in m for _, m in records)
        """
    )
    assert out["first"] is True and out["provider_is_sdk"]
    assert out["exported"] == ["atendimento"] and out["conn_passed"]
    assert out["again"] is True and out["same_provider"]
    assert out["other"] is False
    assert out["exporters_made"] == 1 and out["threads_stable"]
    assert [tuple(r) for r in out["records"]][:2] == [
        ("INFO", "Application Insights tracing configured successfully."),
        ("INFO", "Application Insights tracing configured successfully."),
    ]
    assert out["records"][2][0] == "WARNING"
    assert not out["leak"]


def test_foreign_provider_is_reported_and_ours_is_shut_down():
    out = run_script(
        f"""
        from opentelemetry.sdk.trace import TracerProvider
        foreign = TracerProvider()
        trace.set_tracer_provider(foreign)
        threads = threading.active_count()
        out["result"] = tracing.configure_application_insights({CONN!r})
        out["kept_foreign"] = trace.get_tracer_provider() is foreign
        out["exporter_shut"] = [e.shut for e in made]
        out["threads_stable"] = threading.active_count() == threads
        out["records"] = records
        """
    )
    assert out["result"] is False and out["kept_foreign"]
    assert out["exporter_shut"] == [True] and out["threads_stable"]
    assert [r[0] for r in out["records"]] == ["WARNING"]


def test_setter_failure_releases_the_new_exporter():
    out = run_script(
        f"""
        def refuse(provider):
            raise RuntimeError("setter broke")
        trace.set_tracer_provider = refuse
        out["result"] = tracing.configure_application_insights({CONN!r})
        out["exporter_shut"] = [e.shut for e in made]
        out["records"] = records
        """
    )
    assert out["result"] is False
    assert out["exporter_shut"] == [True]
    assert [r[0] for r in out["records"]] == ["ERROR"]
    assert out["records"][0][1] == "Failed to configure tracing"


def test_setter_that_keeps_nothing_global_still_counts_as_installed():
    # A setter that records the provider without installing it (the global stays a proxy) is
    # no refusal: every call builds and hands over a new provider and reports success.
    out = run_script(
        f"""
        handed = []
        trace.set_tracer_provider = handed.append
        out["results"] = [tracing.configure_application_insights({CONN!r}) for _ in range(2)]
        out["handed"] = len(handed)
        out["distinct"] = handed[0] is not handed[1]
        out["exporters_made"] = len(made)
        out["records"] = records
        """
    )
    assert out["results"] == [True, True]
    assert out["handed"] == 2 and out["distinct"] and out["exporters_made"] == 2
    assert [tuple(r) for r in out["records"]] == [("INFO", "Application Insights tracing configured successfully.")] * 2
