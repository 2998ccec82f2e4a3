"""Business hours, availability replies and escalation priority."""

import datetime as dt
import os
import time

import pytest

from tests.support.escalation import at, clock, esc  # noqa: F401

OPEN = (
    "✅ **Atendimento Humano DISPONÍVEL**\n\n📅 {day}, {time}\n⏰ Horário de atendimento: {hours}"
    "\n\nUm atendente poderá retornar em breve após o registro."
)
CLOSED = (
    "⚠️ **Atendimento Humano FORA DO HORÁRIO**\n\n📅 {day}, {time}\n⏰ Horário de atendimento: {hours}"
    "\n📆 Dias: {days}\n\nVocê pode deixar seus dados e retornaremos no próximo horário disponível."
)


@pytest.mark.parametrize(
    ("when", "is_open", "day", "time_text"),
    [
        (at(0, 8, 0), True, "Segunda", "08:00"),
        (at(0, 17, 59), True, "Segunda", "17:59"),
        (at(0, 18, 0), False, "Segunda", "18:00"),
        (at(0, 7, 59), False, "Segunda", "07:59"),
        (at(4, 9, 5), True, "Sexta", "09:05"),
        (at(5, 10, 0), False, "Sábado", "10:00"),
        (at(6, 12, 0), False, "Domingo", "12:00"),
    ],
)
def test_default_hours(esc, clock, when, is_open, day, time_text):
    clock(when)
    result = esc._verificar_disponibilidade()
    assert result == {
        "disponivel": is_open,
        "hora_atual": time_text,
        "dia_semana": day,
        "horario_atendimento": "08:00 - 18:00",
        "dias_atendimento": "Segunda a Sexta",
    }
    assert list(result) == ["disponivel", "hora_atual", "dia_semana", "horario_atendimento", "dias_atendimento"]
    template = OPEN if is_open else CLOSED
    assert esc._verificar_horario_atendimento_impl() == template.format(
        day=day, time=time_text, hours="08:00 - 18:00", days="Segunda a Sexta"
    )


def test_environment_hours_apply_only_without_a_mapping(esc, clock, monkeypatch):
    monkeypatch.setenv("ESCALATION_HOUR_START", "9")
    monkeypatch.setenv("ESCALATION_HOUR_END", "17")
    clock(at(0, 8, 30))
    assert esc._verificar_disponibilidade()["disponivel"] is False
    assert esc._verificar_disponibilidade()["horario_atendimento"] == "09:00 - 17:00"
    clock(at(0, 16, 59))
    assert esc._verificar_disponibilidade({})["disponivel"] is True  # an explicit {} reads the environment
    # a non-empty mapping wins, even one that gives only the days
    clock(at(0, 8, 30))
    assert esc._verificar_disponibilidade({"days": [0]})["disponivel"] is True
    assert esc._verificar_disponibilidade({"days": [0]})["horario_atendimento"] == "08:00 - 18:00"
    # the module-level fall-back is used when no mapping is passed, but not for an explicit {}
    monkeypatch.setattr(esc, "_configured_business_hours", {"start": 7, "end": 8, "days": [0]})
    assert esc._verificar_disponibilidade()["horario_atendimento"] == "07:00 - 08:00"
    assert esc._verificar_disponibilidade({})["horario_atendimento"] == "09:00 - 17:00"


@pytest.mark.parametrize(
    ("mapping", "when", "is_open", "hours", "days"),
    [
        ({"start": 22, "end": 6}, at(0, 23), False, "22:00 - 06:00", "Segunda a Sexta"),
        ({"start": 22, "end": 6}, at(0, 3), False, "22:00 - 06:00", "Segunda a Sexta"),
        ({"start": 0, "end": 24, "days": [6]}, at(6, 0), True, "00:00 - 24:00", "Domingo"),
        ({"start": 7, "days": [5]}, at(5, 7), True, "07:00 - 18:00", "Sábado"),
        ({"days": [4, 0, 2]}, at(1, 10), False, "08:00 - 18:00", "Segunda, Quarta, Sexta"),
        ({"days": [4, 3, 2, 1, 0]}, at(0, 10), True, "08:00 - 18:00", "Segunda, Terça, Quarta, Quinta, Sexta"),
        ({"days": [0, 0]}, at(0, 10), True, "08:00 - 18:00", "Segunda, Segunda"),
        ({"days": []}, at(0, 10), False, "08:00 - 18:00", ""),
        ({"days": ["1", "2"]}, at(1, 10), True, "08:00 - 18:00", "Terça, Quarta"),
        ({"days": (0, 1)}, at(4, 10), True, "08:00 - 18:00", "Segunda a Sexta"),
    ],
)
def test_mappings(esc, clock, mapping, when, is_open, hours, days):
    clock(when)
    result = esc._verificar_disponibilidade(mapping)
    assert (result["disponivel"], result["horario_atendimento"], result["dias_atendimento"]) == (is_open, hours, days)


@pytest.mark.parametrize(
    ("mapping", "env", "error"),
    [
        ({"days": [7]}, {}, ValueError),
        ({"days": [-1]}, {}, ValueError),
        ({"days": ["monday"]}, {}, ValueError),
        ({"start": "8"}, {}, TypeError),
        (None, {"ESCALATION_HOUR_START": "oito"}, ValueError),
        (None, {"ESCALATION_HOUR_END": ""}, ValueError),
    ],
)
def test_malformed_settings_raise_where_they_are_read(esc, clock, monkeypatch, mapping, env, error):
    clock(at(0, 10))
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(error):
        esc._verificar_disponibilidade(mapping)


def test_a_mapping_of_another_type_is_refused(esc):
    class D(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got D"):
        esc._verificar_disponibilidade(D())
    with pytest.raises(TypeError):
        esc._normalize_business_hours([("days", [0])])


@pytest.mark.parametrize(
    ("given", "days"),
    [
        ({"days": ["friday", "Monday", "monday"]}, [4, 0, 0]),
        ({"days": ["saturday", "SUNDAY", "domingo"]}, [5, 6]),
        ({"days": "monday"}, []),
        ({"start": 9, "days": ["Tuesday"], "note": "kept"}, [1]),
    ],
)
def test_weekday_names_become_numbers_in_a_copy(esc, given, days):
    before = {k: (list(v) if isinstance(v, list) else v) for k, v in given.items()}
    normalized = esc._normalize_business_hours(given)
    assert normalized is not given and normalized["days"] == days
    assert {k: v for k, v in normalized.items() if k != "days"} == {k: v for k, v in given.items() if k != "days"}
    assert given == before


def test_numeric_or_empty_mappings_come_back_unchanged(esc):
    for same in ({"days": [0, 1]}, {}, {"start": 8}, {"days": []}):
        assert esc._normalize_business_hours(same) is same
    assert esc._normalize_business_hours(None) is None
    with pytest.raises(AttributeError):
        esc._normalize_business_hours({"days": ["monday", 3]})


def test_the_clock_is_local_time_of_the_configured_zone(esc, clock):
    clock(None)
    saved = os.environ.get("TZ")
    try:
        for zone, offset in (("UTC", 0), ("Etc/GMT+3", -3), ("Asia/Kolkata", 5.5)):
            os.environ["TZ"] = zone
            time.tzset()
            expected = dt.datetime.now(dt.timezone.utc) + dt.timedelta(hours=offset)
            got = esc._now()
            assert got.tzinfo is None and abs(got - expected.replace(tzinfo=None)) < dt.timedelta(seconds=5)
            assert esc._verificar_disponibilidade()["hora_atual"] == esc._now().strftime("%H:%M")
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


# ----- priority ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("motivo", "categoria", "urgent", "high", "expected"),
    [
        ("Tenho uma reclamação: o app não funciona", "solicitacao", None, None, "urgente"),
        ("É URGENTE", "solicitacao", None, None, "urgente"),
        ("CRÍTICO demais", "solicitacao", None, None, "urgente"),
        ("O sistema nao funciona", "solicitacao", None, None, "normal"),
        ("emergencia e critico", "solicitacao", None, None, "urgente"),
        ("o pagamento reparou", "solicitacao", None, None, "urgente"),
        ("Já tentei três vezes", "solicitacao", None, None, "alta"),
        ("Quero falar com alguém", "frustracao", None, None, "alta"),
        ("Quero falar com alguém", "solicitacao", None, None, "normal"),
        ("Quero falar com alguém", "Frustracao", None, None, "normal"),
        ("isso é urgente", "solicitacao", ["URGENTE"], None, "urgente"),
        ("ISSO É IMPORTANTE", "solicitacao", ["importante"], None, "urgente"),
        ("o app parou", "solicitacao", ["importante"], None, "normal"),
        ("tenho uma reclamação", "solicitacao", ["importante"], None, "alta"),
        ("tenho uma reclamação", "solicitacao", ["importante"], ["Demora"], "normal"),
        ("muita DEMORA", "solicitacao", [], ["demora"], "alta"),
        ("o app parou", "solicitacao", [], None, "urgente"),
        # An empty keyword is in every text: it is ignored, not taken as a match.
        ("Quero falar com alguém", "solicitacao", ["urgente", ""], None, "normal"),
        ("Quero falar com alguém", "solicitacao", None, [""], "normal"),
        ("isso é urgente", "solicitacao", ["", "urgente"], None, "urgente"),
    ],
)
def test_priority(esc, motivo, categoria, urgent, high, expected):
    assert esc._classificar_prioridade(motivo, categoria, urgent, high) == expected


def test_module_level_keyword_lists_are_the_fall_back(esc, monkeypatch):
    monkeypatch.setattr(esc, "_priority_keywords_urgent", ["Pix"])
    assert esc._classificar_prioridade("problema no pix", "solicitacao") == "urgente"
    assert esc._classificar_prioridade("o app parou", "solicitacao") == "normal"
    assert esc._classificar_prioridade("problema no pix", "solicitacao", ["boleto"]) == "normal"
    monkeypatch.setattr(esc, "_priority_keywords_urgent", [])
    assert esc._classificar_prioridade("o app parou", "solicitacao") == "urgente"
    monkeypatch.setattr(esc, "_priority_keywords_high", ("a",))
    with pytest.raises(TypeError):
        esc._classificar_prioridade("o app", "solicitacao")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((None, "solicitacao"), {}),
        (("motivo", "solicitacao"), {"urgent_keywords": ("a",)}),
        (("motivo", "solicitacao"), {"high_keywords": [1]}),
    ],
)
def test_priority_argument_errors(esc, args, kwargs):
    with pytest.raises(TypeError):
        esc._classificar_prioridade(*args, **kwargs)


def test_a_clock_that_gives_no_datetime_is_a_type_error(esc, monkeypatch):
    monkeypatch.setattr(esc, "_now", lambda: dt.date(2024, 1, 8))
    with pytest.raises((TypeError, AttributeError)):
        esc._verificar_disponibilidade()
    monkeypatch.setattr(esc, "_now", lambda: "agora")
    with pytest.raises(AttributeError):
        esc._verificar_disponibilidade()
