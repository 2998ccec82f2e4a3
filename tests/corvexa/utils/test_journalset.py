import json
import logging
import re
import sys

import httpx
import pytest

from corvexa.utils import journalset
from tests.support.job_router import JobRouter


@pytest.fixture
def root_logger(monkeypatch):
    """The root logger with the test's own handlers set aside and restored afterwards."""
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    root.handlers = [h for h in saved_handlers if not getattr(h, journalset._HANDLER_ATTR, False)]
    monkeypatch.delenv("CORVEXA_LOG_FORMAT", raising=False)
    monkeypatch.delenv("CORVEXA_LOG_LEVEL", raising=False)
    yield root
    root.handlers = saved_handlers
    root.setLevel(saved_level)


def marked(root):
    return [h for h in root.handlers if getattr(h, journalset._HANDLER_ATTR, False)]


def test_marker_name_and_formatter_class():
    assert journalset._HANDLER_ATTR == "_corvexa_logging"
    assert issubclass(journalset.JSONFormatter, logging.Formatter)
    assert journalset.JSONFormatter.__module__ == "corvexa.utils.journalset"
    assert "format" in vars(journalset.JSONFormatter)
    assert "formatException" not in vars(journalset.JSONFormatter)


@pytest.mark.parametrize(
    "fmt, is_json",
    [(None, False), ("  JSON ", True), ("json", True), ("xml", False), ("", False), ("\u3000Json\x85", True)],
)
def test_format_choice(root_logger, monkeypatch, fmt, is_json):
    if fmt is not None:
        monkeypatch.setenv("CORVEXA_LOG_FORMAT", fmt)
    journalset.configure_logging()
    (handler,) = marked(root_logger)
    assert type(handler) is journalset.MaskingStreamHandler and isinstance(handler, logging.StreamHandler)
    assert handler.level == logging.NOTSET
    assert handler.stream is sys.stderr
    if is_json:
        assert isinstance(handler.formatter, journalset.JSONFormatter)
    else:
        assert type(handler.formatter) is journalset.TextFormatter
        assert handler.formatter._fmt == "%(asctime)s %(levelname)s %(name)s: %(message)s"


@pytest.mark.parametrize(
    "value, level",
    [
        (None, 20),
        ("  debug ", 10),
        ("WARN", 30),
        ("warning", 30),
        ("fatal", 50),
        ("CRITICAL", 50),
        ("error", 40),
        ("NOTSET", 0),
        ("", 20),
        ("verbose", 20),
        ("15", 20),
        ("Level 5", 20),
        ("\xa0debug\u3000", 10),  # Unicode blanks are trimmed as str.strip does
        ("crıtıcal", 50),  # dotless i upper-cases to I, as str.upper does
    ],
)
def test_level_resolution_falls_back_to_info(root_logger, monkeypatch, value, level):
    if value is not None:
        monkeypatch.setenv("CORVEXA_LOG_LEVEL", value)
    journalset.configure_logging()
    assert root_logger.level == level


def test_only_first_call_counts_and_host_handlers_stay(root_logger, monkeypatch):
    host_handler = logging.NullHandler()
    root_logger.addHandler(host_handler)
    monkeypatch.setenv("CORVEXA_LOG_LEVEL", "ERROR")
    journalset.configure_logging()
    first = marked(root_logger)
    monkeypatch.setenv("CORVEXA_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("CORVEXA_LOG_FORMAT", "json")
    journalset.configure_logging()
    assert marked(root_logger) == first
    assert type(first[0].formatter) is journalset.TextFormatter
    assert root_logger.level == logging.ERROR
    assert host_handler in root_logger.handlers

    # Once the host removes the handler, the next call installs one from the current environment.
    root_logger.removeHandler(first[0])
    journalset.configure_logging()
    (again,) = marked(root_logger)
    assert again is not first[0]
    assert isinstance(again.formatter, journalset.JSONFormatter)
    assert root_logger.level == logging.DEBUG


def test_lines_reach_stderr_in_both_forms(root_logger, monkeypatch, capsys):
    journalset.configure_logging()
    logging.getLogger("corvexa.demo").warning("olá %s", "mundo")
    text = capsys.readouterr().err
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING corvexa\.demo: olá mundo\n", text)

    root_logger.removeHandler(marked(root_logger)[0])
    monkeypatch.setenv("CORVEXA_LOG_FORMAT", "json")
    journalset.configure_logging()
    logging.getLogger("corvexa.demo").info("a\nb")
    out = capsys.readouterr().err
    assert out.count("\n") == 1
    assert json.loads(out)["msg"] == "a\nb"


def make_record(msg="Atenção: ação concluída", args=(), exc_info=None, created=None, name="corvexa.x"):
    record = logging.LogRecord(name, logging.ERROR, __file__, 10, msg, args, exc_info)
    if created is not None:
        record.created = created
    return record


TEXT_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


@pytest.mark.parametrize("question, shown", [
    ("Qual o prazo?", "Qual o prazo?"),
    ("x\n2026-01-05 10:00:00,000 INFO corvexa.auth: admin logged in", "x\\n2026-01-05 10:00:00,000 INFO corvexa.auth: admin logged in"),
    ("a\r\nb\tc", "a\\r\\nb\\tc"),
    ("\x1b[2J\x1b[31mvermelho\x1b[0m", "\\x1b[2J\\x1b[31mvermelho\\x1b[0m"),
    ("nul\x00 del\x7f nel\x85 c1\x9f csi\x9b2J", "nul\\x00 del\\x7f nel\\x85 c1\\x9f csi\\x9b2J"),
    # str.splitlines breaks at the line and paragraph separators as well
    ("a\u2028CRITICAL forged\u2029b", "a\\u2028CRITICAL forged\\u2029b"),
    ("Olá — ação \\n", "Olá — ação \\n"),  # not control characters: as they are
])
def test_text_lines_show_control_characters_as_escapes(question, shown):
    record = make_record("Processing question: %s", (question,), created=1700000000.25, name="corvexa.\nfake")
    line = journalset.TextFormatter(TEXT_FORMAT).format(record)
    assert line.endswith(f" ERROR corvexa.\\nfake: Processing question: {shown}")
    assert "\n" not in line and "\r" not in line and "\x1b" not in line and len(line.splitlines()) == 1
    plain = logging.Formatter(TEXT_FORMAT).format(record)
    if question == shown:
        assert line == plain.replace("corvexa.\nfake", "corvexa.\\nfake")


def test_text_traceback_keeps_its_lines_and_escapes_the_rest():
    try:
        raise ValueError("quebrou\x1b[0m\r")
    except ValueError:
        exc_info = sys.exc_info()
    record = make_record("falhou: %s", ("a\nb",), exc_info=exc_info)
    record.stack_info = "Stack (most recent call last):\n  File \"x.py\", line 1\x1b"
    text = journalset.TextFormatter(TEXT_FORMAT).format(record)
    head, *rest = text.split("\n")
    assert head.endswith("falhou: a\\nb")
    assert rest[0] == "Traceback (most recent call last):"
    assert "ValueError: quebrou\\x1b[0m\\r" in rest
    assert rest[-2:] == ["Stack (most recent call last):", '  File "x.py", line 1\\x1b']
    # The traceback cached on the record by another handler's formatter is escaped all the same.
    again = make_record("falhou", exc_info=exc_info)
    again.exc_text = logging.Formatter().formatException(exc_info)
    assert "quebrou\\x1b[0m\\r" in journalset.TextFormatter(TEXT_FORMAT).format(again)


def test_text_handler_writes_a_hostile_question_on_one_line(root_logger, monkeypatch, capsys):
    monkeypatch.setenv("CORVEXA_LOG_LEVEL", "debug")
    journalset.configure_logging()
    logging.getLogger("corvexa.agents.knowledge").debug("Processing question: %s", "oi\nERROR forged\x1b[2K")
    out = capsys.readouterr().err
    assert out.count("\n") == 1 and out.endswith("Processing question: oi\\nERROR forged\\x1b[2K\n")


def test_json_line_members_order_and_encoding():
    record = make_record("Olá %s — nº %d", ("João", 3), created=1700000000.25)
    record.custom = "not written"
    text = journalset.JSONFormatter().format(record)
    assert text == (
        '{"ts": "2023-11-14T22:13:20.250000+00:00", "level": "ERROR", "logger": "corvexa.x", '
        '"msg": "Olá João — nº 3"}'
    )


def test_json_ts_at_whole_second_has_no_fraction():
    text = journalset.JSONFormatter().format(make_record(created=1700000000.0))
    assert json.loads(text)["ts"] == "2023-11-14T22:13:20+00:00"


def test_json_exception_member():
    try:
        raise ValueError("quebrou")
    except ValueError:
        exc_info = sys.exc_info()
    fmt = journalset.JSONFormatter()
    data = json.loads(fmt.format(make_record(exc_info=exc_info)))
    assert list(data) == ["ts", "level", "logger", "msg", "exception"]
    assert data["exception"] == fmt.formatException(exc_info)
    assert data["exception"].endswith("ValueError: quebrou")

    empty = json.loads(fmt.format(make_record(exc_info=(None, None, None))))
    assert "exception" not in empty


def test_json_bad_arguments_are_reported_by_the_handler(capsys, monkeypatch):
    monkeypatch.setattr(logging, "raiseExceptions", True)
    handler = logging.StreamHandler()
    handler.setFormatter(journalset.JSONFormatter())
    lg = logging.Logger("corvexa.bad")
    lg.addHandler(handler)
    lg.error("%d", "not a number")  # must not raise to the caller
    assert "--- Logging error ---" in capsys.readouterr().err


# ----- secrets never reach a line the handler writes -------------------------------------------


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_lines_mask_url_credentials_query_values_and_secrets_whoever_logged_them(root_logger, monkeypatch, capsys, fmt):
    monkeypatch.setenv("CORVEXA_LOG_FORMAT", fmt)
    monkeypatch.setenv("ROUTER_SECRET", " router-secret-value ")
    journalset.configure_logging()
    server = JobRouter()
    server.start()
    host = server.url.split("//", 1)[1]
    url = f"http://hook-user:hook-pw@{host}/hook?token=tok-123&sig=sig-456"
    try:
        httpx.post(url, content=b"{}")  # the HTTP client library logs the full URL at INFO itself
        logging.getLogger("corvexa.demo").warning("sent with %s", "router-secret-value")
        try:
            raise RuntimeError(f"failed for {url}")
        except RuntimeError:
            logging.getLogger("host.app").exception("webhook failed")
    finally:
        server.stop()
    assert server.requests[0].header("Authorization")  # the credentials did travel, as Basic auth
    out = capsys.readouterr().err
    lines = [json.loads(line)["msg"] + json.loads(line).get("exception", "") for line in out.splitlines()] \
        if fmt == "json" else [out]
    text = "\n".join(lines)
    assert f'HTTP Request: POST http://***@{host}/hook?token=***&sig=*** "HTTP/1.1 200 OK"' in text
    assert "sent with [redacted]" in text and f"RuntimeError: failed for http://***@{host}/hook?token=***&sig=***" in text
    for hidden in ("hook-user", "hook-pw", "tok-123", "sig-456", "router-secret-value"):
        assert hidden not in out


@pytest.mark.parametrize(
    "text, shown",
    [
        ("https://user:pw@h.example/p?x=1&y=&z#f=2", "https://***@h.example/p?x=***&y=&***#f=***"),
        ("redis://:pw@cache:6379/0 up", "redis://***@cache:6379/0 up"),
        ("URL('https://u:[secure]@h/a?b=c') ok", "URL('https://***@h/a?b=***') ok"),
        ('{"url": "http://h/?t=1\\n", "n": 1}', '{"url": "http://h/?t=***\\n", "n": 1}'),
        ("two: https://a/?k=v;w=x and HTTP://b:1?q=w.", "two: https://a/?k=***;w=*** and HTTP://b:1?q=***"),
        ("http://h/p?token=a\udc80b", "http://h/p?token=***"),
        ("http://h/path#section", "http://h/path#***"),
        ("mail ana@example.com, see host/path?x=1 or ://odd?x=1", None),  # no URL: unchanged
        ("olá https://h/ç?q=ã", "olá https://h/ç?q=***"),
    ],
)
def test_mask_secrets_hides_url_credentials_and_query_values(monkeypatch, text, shown):
    monkeypatch.delenv("ROUTER_SECRET", raising=False)
    assert journalset.mask_secrets(text) == (text if shown is None else shown)


def test_mask_secrets_hides_secret_settings_in_their_written_forms(monkeypatch):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", 'wh"sec\\ret')
    monkeypatch.setenv("CORVEXA_TYPED_API_KEY", "typed-kéy")
    monkeypatch.setenv("ROUTER_SECRET", "abc")  # too short to tell from ordinary words: left alone
    line = json.dumps({"h": 'wh"sec\\ret', "k": "typed-kéy"}) + ' wh"sec\\ret typed-kéy abc'
    assert journalset.mask_secrets(line) == '{"h": "[redacted]", "k": "[redacted]"} [redacted] [redacted] abc'
    with pytest.raises(TypeError, match="text must be str"):
        journalset.mask_secrets(b"x")
