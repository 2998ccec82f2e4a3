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


def test_json_lines_escape_every_line_break_and_terminal_control():
    question = "a\u2028CRITICAL forged\u2029b\x85c\x9b2J\x1b[0m\x7f\r\n"
    record = make_record("Processing question: %s", (question,), name="corvexa.\u2028x")
    try:
        raise ValueError("quebrou\u2028CRITICAL forged")
    except ValueError:
        record.exc_info = sys.exc_info()
    text = journalset.JSONFormatter().format(record)
    assert len(text.splitlines()) == 1
    for raw in ("\u2028", "\u2029", "\x85", "\x9b", "\x1b", "\x7f", "\r", "\n"):
        assert raw not in text
    data = json.loads(text)
    assert data["msg"] == "Processing question: " + question and data["logger"] == "corvexa.\u2028x"
    assert "\\u2028" in text and "\\u0085" in text and "\\u009b" in text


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


# ----- one list of secret values, masked as whole tokens ----------------------------------------

URL_SETTINGS = ("ROUTER_URL", "ESCALATION_WEBHOOK_URL", "CUSTOM_BASE_URL", "AZURE_API_ENDPOINT", "CORVEXA_TYPED_ENDPOINT")


@pytest.fixture
def no_secret_settings(monkeypatch):
    from corvexa.utils.journalset import mask_secrets  # noqa: F401 - imported for the module's state

    for name in ("ROUTER_SECRET", "CORVEXA_TYPED_API_KEY", "DOZIVIRE_API_KEY", "ESCALATION_WEBHOOK_SECRET",
                 "OPENAI_API_KEY", "AZURE_API_KEY", "CUSTOM_API_KEY", "SMTP_PASSWORD", "KESTOVA_TRACER_TOKEN",
                 *URL_SETTINGS):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize("text, shown", [
    ("Protocolo ESC-20261217-AB12C3 aberto", "Protocolo ESC-20261217-AB12C3 aberto"),
    ("pin 2026, x2026, 2026y, 12026, ano:2026.", "pin [redacted], x2026, 2026y, 12026, ano:[redacted]."),
    ("2026", "[redacted]"),
    ('{"k": "2026"}', '{"k": "[redacted]"}'),
])
def test_a_short_secret_is_masked_only_as_a_whole_token(no_secret_settings, text, shown):
    no_secret_settings.setenv("ROUTER_SECRET", "2026")
    assert journalset.mask_secrets(text) == shown


def test_a_long_secret_inside_a_longer_word_is_left_as_text_and_masked_at_its_edges(no_secret_settings):
    no_secret_settings.setenv("ROUTER_SECRET", "-rs-0123456789-")  # edges that are no letters or digits
    assert journalset.mask_secrets("a-rs-0123456789-b x") == "a[redacted]b x"
    no_secret_settings.setenv("ROUTER_SECRET", "rs0123456789")
    assert journalset.mask_secrets("rs0123456789 xrs0123456789 (rs0123456789)") == \
        "[redacted] xrs0123456789 ([redacted])"


@pytest.mark.parametrize("setting", URL_SETTINGS)
@pytest.mark.parametrize("url, quoted", [
    ("https://KEYk3y-as-user-91:@api.example/v1", "unknown API key KEYk3y-as-user-91"),  # key as the Basic user
    ("https://KEYk3y-as-user-91@api.example/v1", "unknown API key KEYk3y-as-user-91"),
    ("https://svc:p%40ss-w0rd-91@api.example/v1", "password p@ss-w0rd-91 refused"),
    # a URL inside another URL's path keeps its own credentials
    ("https://gw.example/fetch/https://inner:inner-pw-9917@in.example/x", "inner-pw-9917 refused"),
])
def test_every_credential_form_of_every_url_setting_is_masked(no_secret_settings, setting, url, quoted):
    no_secret_settings.setenv(setting, url)
    masked = journalset.mask_secrets(f"{quoted}; POST {url} failed")
    assert "[redacted]" in masked.split(";")[0]
    for secret in ("k3y-as-user", "p@ss", "w0rd", "inner-pw", "x8Yq3kLmN0pQ7rSz", "T0A1B2C3D"):
        assert secret not in masked


@pytest.mark.parametrize("url, token", [
    ("https://hooks.example/services/T0A1B2C3D/B0D4E5F6G/x8Yq3kLmN0pQ7rSz", "x8Yq3kLmN0pQ7rSz"),
    ("https://chat.example/api/webhooks/1234567/aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY", "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY"),
    ("https://hooks.example/notify?token=t0k3n-55aa&tenant=acme", "t0k3n-55aa"),
])
def test_the_webhooks_key_in_its_path_or_query_is_masked(no_secret_settings, url, token):
    no_secret_settings.setenv("ESCALATION_WEBHOOK_URL", url)
    masked = journalset.mask_secrets(f"token {token} invalid; POST {journalset.mask_secrets(url)} failed")
    assert token not in masked and masked.startswith("token [redacted] invalid")
    assert "services api webhooks notify acme 1234567" == journalset.mask_secrets("services api webhooks notify acme 1234567")


@pytest.mark.parametrize("setting", URL_SETTINGS)
def test_the_words_of_a_url_settings_path_stay_text(no_secret_settings, setting):
    no_secret_settings.setenv(setting, "https://router.example/v1/jobs/escalations?tenant=acme&api-version=2024")
    line = "jobs escalations v1 acme 2024 notify"
    assert journalset.mask_secrets(line) == line
    no_secret_settings.setenv("CUSTOM_BASE_URL", "https://gw.example/openai/deployments/gpt-4o-mini-2024-07-18/v1")
    assert journalset.mask_secrets("model gpt-4o-mini-2024-07-18") == "model gpt-4o-mini-2024-07-18"


def test_keys_given_through_the_api_are_masked(model_env, no_secret_settings):
    from corvexa.config import ProviderConfig
    from corvexa.utils import wirelane

    wirelane.rotate_credentials(custom_api_key="sk-rotated-4f1c9e", custom_base_url="https://rotuser:rot-pw-55@c.example/v1")
    ProviderConfig(provider="custom", api_key="sk-provider-8d2b7a", base_url="https://KEYprov-user-66:@p.example/v1")
    config = ProviderConfig(provider="custom")
    config.api_key = "sk-assigned-later-3e5f"
    assert config.get_api_key() == "sk-assigned-later-3e5f"  # read for use: masked from then on
    line = "sk-rotated-4f1c9e rot-pw-55 sk-provider-8d2b7a KEYprov-user-66 sk-assigned-later-3e5f"
    assert journalset.mask_secrets(line) == " ".join(["[redacted]"] * 5)
    # the settings object's attributes, assigned as they may be at run time
    model_env.azure_api_key = "az-assigned-9c41d2"
    model_env.azure_api_endpoint = "https://azuser:az-pw-7731@res.example/"
    assert journalset.mask_secrets("az-assigned-9c41d2 az-pw-7731") == "[redacted] [redacted]"


def test_a_secret_too_short_to_mask_is_named_at_start_up(no_secret_settings, caplog):
    import corvexa._core as core
    from corvexa.config import settings

    no_secret_settings.setattr(core, "_short_secrets_warned", set())
    no_secret_settings.setattr(settings, "_networks_built", settings._networks_built)
    no_secret_settings.setenv("ROUTER_SECRET", " ab ")
    no_secret_settings.setenv("SMTP_PASSWORD", "long-enough-pw")
    with caplog.at_level(logging.WARNING, logger="corvexa.secrets"):
        settings._register_network_built()
        settings._register_network_built()  # once per setting and process
    assert [r.getMessage() for r in caplog.records if r.name == "corvexa.secrets"] == [
        "ROUTER_SECRET is shorter than 4 characters: too short to mask safely, its value is shown in log lines and "
        "tool answers; set a longer secret"]
    assert journalset.mask_secrets("ab") == "ab"
