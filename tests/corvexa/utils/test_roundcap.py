import logging

import pytest

from corvexa.utils import roundcap
from corvexa.utils.roundcap import get_default_roundcap

NOT_INT = "CORVEXA_ROUNDCAP=%r is not an integer \u2014 falling back to %d."
NOT_POSITIVE = "CORVEXA_ROUNDCAP=%d must be positive \u2014 falling back to %d."


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.DEBUG, logger="corvexa.utils.roundcap")

    def records():
        return [(r.levelno, r.msg, r.args, r.getMessage()) for r in caplog.records
                if r.name == "corvexa.utils.roundcap"]

    return records


def test_module_constants():
    assert (roundcap.DEFAULT_ROUNDCAP, roundcap.ONE_SHOT_ROUNDCAP) == (16, 2)
    assert roundcap.logger is logging.getLogger("corvexa.utils.roundcap")


@pytest.mark.parametrize(
    "value, expected",
    [(None, 16), ("", 16), ("   \t\n", 16), (" 24 ", 24), ("+8", 8), ("0016", 16), ("1_0", 10), ("1", 1),
     ("1000", 1000), ("123456789012345678901234567890", 123456789012345678901234567890), ("\u0661\u0662", 12)],
)
def test_valid_values(monkeypatch, warnings, value, expected):
    if value is None:
        monkeypatch.delenv("CORVEXA_ROUNDCAP", raising=False)
    else:
        monkeypatch.setenv("CORVEXA_ROUNDCAP", value)
    result = get_default_roundcap()
    assert result == expected and type(result) is int
    assert warnings() == []


@pytest.mark.parametrize(
    "value, shown",
    [("abc", "'abc'"), (" 16.0 ", "'16.0'"), ("1__0", "'1__0'"), ("0x10", "'0x10'"), ("1e3", "'1e3'"),
     ("it's", "\"it's\""), ("- 3", "'- 3'"),
     ("\udcff1", "'\\udcff1'")],  # bytes that are not UTF-8 reach Python surrogate-escaped
)
def test_non_integer_warns_and_falls_back(monkeypatch, warnings, value, shown):
    monkeypatch.setenv("CORVEXA_ROUNDCAP", value)
    assert get_default_roundcap() == 16
    ((level, msg, args, text),) = warnings()
    assert (level, msg, args) == (logging.WARNING, NOT_INT, (value.strip(), 16))
    assert text == f"CORVEXA_ROUNDCAP={shown} is not an integer \u2014 falling back to 16."


@pytest.mark.parametrize("value, shown", [("0", 0), ("-0", 0), ("-3", -3), (" -0000 ", 0)])
def test_non_positive_warns_and_falls_back(monkeypatch, warnings, value, shown):
    monkeypatch.setenv("CORVEXA_ROUNDCAP", value)
    assert get_default_roundcap() == 16
    ((level, msg, args, text),) = warnings()
    assert (level, msg, args) == (logging.WARNING, NOT_POSITIVE, (shown, 16))
    assert text == f"CORVEXA_ROUNDCAP={shown} must be positive \u2014 falling back to 16."


def test_rebound_default_is_read_at_each_call(monkeypatch, warnings):
    monkeypatch.setattr(roundcap, "DEFAULT_ROUNDCAP", 20)
    monkeypatch.delenv("CORVEXA_ROUNDCAP", raising=False)
    assert get_default_roundcap() == 20
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "many")
    assert get_default_roundcap() == 20
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "-1")
    assert get_default_roundcap() == 20
    assert [r[3] for r in warnings()] == [
        "CORVEXA_ROUNDCAP='many' is not an integer \u2014 falling back to 20.",
        "CORVEXA_ROUNDCAP=-1 must be positive \u2014 falling back to 20.",
    ]


def test_environment_is_read_at_every_call_and_each_bad_call_warns(monkeypatch, warnings):
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "x")
    assert [get_default_roundcap(), get_default_roundcap()] == [16, 16]
    assert len(warnings()) == 2
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "7")
    assert get_default_roundcap() == 7
    assert len(warnings()) == 2
    with pytest.raises(TypeError):
        get_default_roundcap(7)


@pytest.mark.parametrize("value", ["many", "-1"])
def test_default_is_read_again_for_the_returned_value(monkeypatch, value):
    """A handler that rebinds the default while the warning is emitted: the new value is returned."""

    class Rebinder(logging.Handler):
        def emit(self, record):
            self.shown = record.getMessage()
            monkeypatch.setattr(roundcap, "DEFAULT_ROUNDCAP", 30)

    handler = Rebinder()
    roundcap.logger.addHandler(handler)
    monkeypatch.setattr(roundcap, "DEFAULT_ROUNDCAP", 20)
    monkeypatch.setenv("CORVEXA_ROUNDCAP", value)
    try:
        assert get_default_roundcap() == 30
    finally:
        roundcap.logger.removeHandler(handler)
    assert handler.shown.endswith("falling back to 20.")
