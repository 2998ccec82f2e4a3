"""Weekly business hours read in the tenant's time zone (real zones from the zone database)."""

import dataclasses
import datetime as dt
import zoneinfo

import pytest

from corvexa import availability
from corvexa.availability import DEFAULT_OUT_OF_HOURS_MESSAGE, AvailabilitySchedule

UTC = dt.timezone.utc
MONDAY = dt.date(2024, 1, 8)  # Sao Paulo is UTC-3 on this date (no daylight saving)


def at(day, hour, minute=0, second=0, micro=0, tz=None):
    return dt.datetime(day.year, day.month, day.day, hour, minute, second, micro, tzinfo=tz)


@pytest.fixture
def weekdays():
    return AvailabilitySchedule.from_dict(
        {"hours": {"Monday": {"start": "09:00", "end": "18:00", "note": "x"}, "sunday": {"start": "20:00",
                                                                                        "end": "23:59"}}})


def test_record_shape_and_defaults():
    s = AvailabilitySchedule()
    assert (s.timezone, s.hours, s.out_of_hours_message) == ("America/Sao_Paulo", {}, DEFAULT_OUT_OF_HOURS_MESSAGE)
    assert DEFAULT_OUT_OF_HOURS_MESSAGE == (
        "No momento estamos fora do horário de atendimento. Retornaremos no próximo dia útil.")
    assert AvailabilitySchedule().hours is not s.hours
    assert [f.name for f in dataclasses.fields(AvailabilitySchedule)] == ["timezone", "hours", "out_of_hours_message"]
    assert AvailabilitySchedule("UTC", {"monday": {}}, "x") == AvailabilitySchedule(
        timezone="UTC", hours={"monday": {}}, out_of_hours_message="x")
    assert availability._WEEKDAY_NAMES == ("monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                           "sunday")


def test_from_dict_normalises(weekdays):
    assert weekdays.hours == {"monday": {"start": "09:00", "end": "18:00"}, "sunday": {"start": "20:00",
                                                                                       "end": "23:59"}}
    s = AvailabilitySchedule.from_dict({"hours": {"monday": {"start": 900, "end": "18:00"}, "tuesday": "09:00-18:00",
                                                  "wednesday": {"start": "09:00"}},
                                        "timezone": "", "out_of_hours_message": ""})
    assert (s.hours, s.timezone, s.out_of_hours_message) == ({}, "America/Sao_Paulo", DEFAULT_OUT_OF_HOURS_MESSAGE)
    s = AvailabilitySchedule.from_dict({"timezone": 0, "hours": None, "extra": 1})
    assert s == AvailabilitySchedule()
    s = AvailabilitySchedule.from_dict({"hours": {"Monday": {"start": "08:00", "end": "09:00"},
                                                  "monday": {"start": "10:00", "end": "11:00"}},
                                        "timezone": "Europe/Lisbon", "out_of_hours_message": "Fechado"})
    assert s.hours == {"monday": {"start": "10:00", "end": "11:00"}}
    assert (s.timezone, s.out_of_hours_message) == ("Europe/Lisbon", "Fechado")

    class Sub(AvailabilitySchedule):
        pass

    assert type(Sub.from_dict({})) is Sub


@pytest.mark.parametrize("bad", ["9:00", "24:00", "09:60", "09:00 ", " 09:00", "0900", "09:00Z", "09:00:00.5",
                                 "09:00+03:00", "09:00-0300", "", "T09:00", "09:00:00:000"])
def test_from_dict_refuses_times_that_are_not_plain_times_of_day(bad):
    with pytest.raises(ValueError, match=r"hours\['Friday'\]"):
        AvailabilitySchedule.from_dict({"hours": {"Friday": {"start": bad, "end": "18:00"}}})
    with pytest.raises(ValueError, match=r"hours\['Friday'\]: end"):
        AvailabilitySchedule.from_dict({"hours": {"Friday": {"start": "08:00", "end": bad}}})


@pytest.mark.parametrize("good", ["09", "09:00", "09:00:30", "09:00:30.250", "09:00:30.250000"])
def test_from_dict_accepts_python_310_times(good):
    AvailabilitySchedule.from_dict({"hours": {"friday": {"start": good, "end": "23:00"}}})


def test_from_dict_argument_errors():
    for bad in (None, [], "x"):
        with pytest.raises(TypeError, match="data"):
            AvailabilitySchedule.from_dict(bad)
    with pytest.raises(AttributeError):
        AvailabilitySchedule.from_dict({"hours": ["monday"]})


@pytest.mark.parametrize(
    "when, open_",
    [
        (at(MONDAY, 9), True),
        (at(MONDAY, 18), True),
        (at(MONDAY, 18, 0, 0, 1), False),
        (at(MONDAY, 18, 0, 1), False),
        (at(MONDAY, 8, 59, 59, 999999), False),
        (at(MONDAY, 12, 30, tz=UTC), True),  # 09:30 local
        (at(MONDAY, 22, 0, tz=UTC), False),  # 19:00 local
        (at(MONDAY, 1, 0, tz=UTC), True),  # Sunday 22:00 local: the Sunday window decides
        (at(MONDAY + dt.timedelta(days=1), 10), False),  # Tuesday: not in the schedule
    ],
)
def test_is_available(weekdays, when, open_):
    assert weekdays.is_available(when) is open_
    assert weekdays.is_available(now=when) is open_


def test_is_available_now_uses_the_zone(monkeypatch, weekdays):
    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 1, 8, 12, 30, tzinfo=UTC).astimezone(tz)

    monkeypatch.setattr(availability, "datetime", Frozen)
    assert weekdays.is_available() is True


def test_windows_that_cross_midnight_match_nothing():
    s = AvailabilitySchedule(hours={"monday": {"start": "22:00", "end": "06:00"}})
    assert not s.is_available(at(MONDAY, 23)) and not s.is_available(at(MONDAY, 5))


@pytest.mark.parametrize("window", [{"start": "24:00", "end": "18:00"}, {"start": "9:00", "end": "18:00"},
                                    {"start": "09:00"}, {"end": "10:00"}])
def test_malformed_windows_built_directly_leave_the_day_open(window):
    s = AvailabilitySchedule(hours={"monday": window})
    assert s.is_available(at(MONDAY, 3)) and s.is_available(at(MONDAY, 23, 59))


def test_windows_built_directly_with_bad_types_or_offsets():
    with pytest.raises(TypeError):
        AvailabilitySchedule(hours={"monday": {"start": 900, "end": "18:00"}}).is_available(at(MONDAY, 10))
    with pytest.raises(TypeError):
        AvailabilitySchedule(hours={"monday": ["09:00"]}).is_available(at(MONDAY, 10))
    with pytest.raises(ValueError, match="UTC offset"):
        AvailabilitySchedule(hours={"monday": {"start": "09:00-03:00", "end": "18:00"}}).is_available(at(MONDAY, 10))
    assert AvailabilitySchedule(hours={"monday": None}).is_available(at(MONDAY, 10)) is False
    with pytest.raises(TypeError, match="now"):
        AvailabilitySchedule(hours={"monday": {}}).is_available("2024-01-08T10:00")


def test_unknown_zones():
    assert AvailabilitySchedule(timezone="Mars/Olympus").is_available(at(MONDAY, 10)) is True
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        AvailabilitySchedule(timezone="Mars/Olympus", hours={"monday": {}}).is_available(at(MONDAY, 10))
    with pytest.raises(ValueError):
        AvailabilitySchedule(timezone="../etc", hours={"monday": {}}).is_available(at(MONDAY, 10))


def test_daylight_saving_zone():
    s = AvailabilitySchedule(timezone="Europe/Lisbon", hours={"monday": {"start": "09:00", "end": "10:00"}})
    summer = dt.date(2024, 7, 1)  # Lisbon is UTC+1
    assert s.is_available(at(summer, 8, 30, tz=UTC)) and not s.is_available(at(summer, 9, 30, tz=UTC))
    assert s.is_available(at(MONDAY, 9, 30, tz=UTC))  # winter: UTC+0
