// A tenant's weekly business hours: the windows in which the agent network may answer, read in
// the tenant's time zone. Pure computation: no logging, no locks, no state outside the record.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/isotime.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <datetime.h>

#include <array>
#include <tuple>

namespace nb = nanobind;

namespace {

using cx::id;

// The fallback in from_dict and the default of the dataclass field, so both ways of making a
// schedule agree on the zone.
constexpr const char* kDefaultZone = "America/Sao_Paulo";
constexpr const char* kDefaultMessage =
    "No momento estamos fora do hor\u00e1rio de atendimento. Retornaremos no pr\u00f3ximo dia \u00fatil.";
// Indexed by Python's weekday(), where Monday is 0 and Sunday is 6. The entries are also the keys
// looked up in hours, which is why from_dict lower-cases the day names.
constexpr std::array<const char*, 7> kWeekdays = {"monday", "tuesday", "wednesday", "thursday",
                                                  "friday", "saturday", "sunday"};

using cx::mapping_get;

// Accepts any object, not just text, and passes on an error raised by its own str conversion.
nb::object text_of(nb::handle v) { return cx::checked(PyObject_Str(v.ptr())); }

// A window time given to from_dict: a time of day without offset, or ValueError naming the day.
void check_time(nb::handle day, const char* which, nb::handle value) {
    cx::iso::TimeOfDay t;
    if (!cx::iso::parse_time(value, t)) {
        PyErr_Format(PyExc_ValueError, "hours[%R]: %s %R is not a time of day (HH:MM, HH:MM:SS or HH:MM:SS.ffffff)",
                     day.ptr(), which, value.ptr());
        throw nb::python_error();
    }
    if (t.has_offset) {
        PyErr_Format(PyExc_ValueError,
                     "hours[%R]: %s %R carries a UTC offset; window times are read in the schedule's time zone",
                     day.ptr(), which, value.ptr());
        throw nb::python_error();
    }
}

// Strict about times but lenient about structure: an entry of the wrong shape is skipped, while a
// text that is not a plain time of day raises and no schedule is made.
nb::object from_dict(nb::handle cls, nb::handle data) {
    cx::check_dict(data, "data");
    nb::object source = mapping_get(data, id<"hours">());
    // Absent, None and empty hours all end as an empty dict, which is_available reads as open at
    // every hour.
    if (!cx::truthy(source)) source = nb::dict();
    nb::dict hours;
    nb::object items = cx::call_method(source, id<"items">());
    for (nb::handle pair : items) {
        nb::object day = cx::checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object window = cx::checked(PySequence_GetItem(pair.ptr(), 1));
        // A skipped day is absent from the result. If other days remain, it is closed all day; if
        // none remain, hours is empty and the schedule is open at all times. The same holds for
        // the text check below.
        if (!PyDict_Check(window.ptr())) continue;
        nb::object start = mapping_get(window, id<"start">());
        nb::object end = mapping_get(window, id<"end">());
        if (!PyUnicode_Check(start.ptr()) || !PyUnicode_Check(end.ptr())) continue;
        check_time(day, "start", start);
        check_time(day, "end", end);
        // A new dict holding only the two bounds, so other keys are left behind and later changes
        // to the settings mapping do not reach the schedule.
        nb::dict entry;
        entry[id<"start">()] = start;
        entry[id<"end">()] = end;
        // Monday and monday become the same key, and the later entry replaces the earlier one.
        hours[cx::call_method(text_of(day), id<"lower">())] = entry;
    }
    nb::object zone = mapping_get(data, id<"timezone">());
    zone = cx::truthy(zone) ? text_of(zone) : nb::str(kDefaultZone);
    nb::object message = mapping_get(data, id<"out_of_hours_message">());
    message = cx::truthy(message) ? text_of(message) : nb::str(kDefaultMessage);
    // Goes through cls, so calling it on a subclass makes an instance of that subclass.
    return cx::call_kw(cls, {},
                       {{id<"timezone">(), zone}, {id<"hours">(), hours}, {id<"out_of_hours_message">(), message}});
}

using Clock = std::tuple<int, int, int, int>;

// A window bound read by is_available: false when it is missing or does not parse (that day is
// then open at every hour).
bool window_time(nb::handle window, nb::handle name, nb::handle day, Clock& out) {
    // Bounds are read again here because a schedule can be made through the constructor, without
    // the checks of from_dict.
    PyObject* v = PyObject_GetItem(window.ptr(), name.ptr());
    if (!v) {
        // Only a KeyError means the bound is absent; other failures are passed on. The error must
        // be cleared before returning, or it would stay pending and surface in a later Python
        // call.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object value = nb::steal(v);
    // A bound that is not text raises, whereas text that does not parse only returns false and so
    // leaves the day open.
    if (!PyUnicode_Check(v)) cx::raise(PyExc_TypeError, "fromisoformat: argument must be str");
    cx::iso::TimeOfDay t;
    if (!cx::iso::parse_time(value, t)) return false;
    if (t.has_offset) {
        PyErr_Format(PyExc_ValueError,
                     "hours[%R]: %U %R carries a UTC offset; window times are read in the schedule's time zone",
                     day.ptr(), name.ptr(), v);
        throw nb::python_error();
    }
    // Hour first and microsecond last, so comparing two tuples orders them by time of day.
    out = Clock{t.hour, t.minute, t.second, t.microsecond};
    return true;
}

bool is_available(nb::handle self, nb::handle now) {
    nb::object hours = cx::attr(self, id<"hours">());
    // Decided before the zone is looked up, so an unknown zone name raises only for a schedule
    // that has hours.
    if (!cx::truthy(hours)) return true;
    nb::object zone = cx::call(cx::mod_attr<"zoneinfo", "ZoneInfo">(), cx::attr(self, id<"timezone">()));

    nb::object local;
    if (now.is_none()) {
        // The clock comes from the module's datetime attribute, so a replacement there decides
        // what now means.
        local = cx::call_method(cx::here::seam<"datetime">(), id<"now">(), zone);
    } else {
        if (!PyDateTime_Check(now.ptr()))
            cx::raise(PyExc_TypeError, "now must be a datetime or None, not %s", cx::py_type_name(now).c_str());
        // A naive time keeps its digits and merely gains the zone, so 09:00 stays 09:00. An aware
        // time is converted: 12:00 UTC becomes 09:00 in a zone three hours behind. The weekday is
        // taken after this step, because the conversion can change the date.
        if (cx::attr(now, id<"tzinfo">()).is_none())
            local = cx::call_method_kw(now, id<"replace">(), {}, {{id<"tzinfo">(), zone}});
        else
            local = cx::call_method(now, id<"astimezone">(), zone);
    }
    const long weekday = PyLong_AsLong(cx::call_method(local, id<"weekday">()).ptr());
    // PyLong_AsLong returns -1 on failure, so the pending error has to be checked to tell a
    // failure from a real -1. The range check that follows protects the array index.
    if (weekday == -1 && PyErr_Occurred()) throw nb::python_error();
    if (weekday < 0 || weekday > 6) cx::raise(PyExc_ValueError, "weekday() gave %ld", weekday);
    nb::str day(kWeekdays[static_cast<size_t>(weekday)]);
    nb::object window = mapping_get(hours, day);
    // An absent day and an empty window both mean closed, in contrast to the whole of hours being
    // empty.
    if (!cx::truthy(window)) return false;

    Clock start, end;
    // A window with one unusable bound is not applied at all: the day counts as open, even if the
    // other bound would exclude the time.
    if (!window_time(window, id<"start">(), day, start)) return true;
    if (!window_time(window, id<"end">(), day, end)) return true;
    auto field = [&](nb::handle name) {
        long v = PyLong_AsLong(cx::attr(local, name).ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return static_cast<int>(v);
    };
    const Clock t{field(id<"hour">()), field(id<"minute">()), field(id<"second">()), field(id<"microsecond">())};
    // Both bounds are included, to the microsecond. For 09:00 to 18:00, exactly 18:00:00 is open
    // and one microsecond later is closed. Both belong to the same day, so the test does not wrap
    // past midnight.
    return start <= t && t <= end;
}

}  // namespace

CX_MODULE_INIT(availability, m) {
    // Fills the C pointer that PyDateTime_Check uses. The macro returns nothing, so a null pointer
    // is the sign that the import failed, and is_available must not run without it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.doc() = "A tenant's weekly business hours, read in the tenant's time zone.";
    // The attribute that is_available reads for the current time.
    m.attr("datetime") = cx::mod_attr<"datetime", "datetime">();
    nb::list names;
    for (const char* d : kWeekdays) names.append(nb::str(d));
    m.attr("_WEEKDAY_NAMES") = nb::tuple(names);
    m.attr("DEFAULT_OUT_OF_HOURS_MESSAGE") = nb::str(kDefaultMessage);

    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object dict_t = cx::type_object(&PyDict_Type);
    nb::object window_t = dict_t[nb::make_tuple(str_t, str_t)];
    // The hours field is given the dict type, not a dict, as its default: a dataclass refuses a
    // dict object as a default, since all instances would share it.
    nb::object cls = cx::make_dataclass(
        cx::here::name, "AvailabilitySchedule",
        {{"timezone", str_t, nb::str(kDefaultZone)},
         {"hours", dict_t[nb::make_tuple(str_t, window_t)], dict_t, true},
         {"out_of_hours_message", str_t, nb::str(kDefaultMessage)}},
        false, nb::dict(),
        "Weekly business hours of a tenant.\n\n"
        "`hours` maps a lower-case English weekday name to a window {\"start\": \"HH:MM\", \"end\": \"HH:MM\"} "
        "read in `timezone` (an IANA name), both bounds included. An empty `hours` means always available; "
        "a weekday missing from a non-empty `hours` is closed all day. While closed, the host answers with "
        "`out_of_hours_message`.");
    nb::object make = nb::cpp_function([](nb::handle cls, nb::handle data) { return from_dict(cls, data); },
                                       nb::arg("cls"), nb::arg("data"),
                                       nb::sig("def from_dict(cls, data: dict[str, Any]) -> AvailabilitySchedule"),
                                       "A schedule from a tenant's settings mapping: keys \"hours\", \"timezone\" "
                                       "and \"out_of_hours_message\"; windows whose start or end is not text are "
                                       "dropped. ValueError naming the day for a time that is not HH:MM[:SS[.ffffff]] "
                                       "or that carries a UTC offset.");
    // Wrapped as a classmethod so that Python supplies cls and callers pass only the mapping.
    nb::setattr(cls, "from_dict",
                cx::call(cx::type_object(&PyClassMethod_Type), cx::as_builtin(make, cx::here::name, "from_dict")));
    nb::object check = nb::cpp_function(
        [](nb::handle self, nb::handle now) { return is_available(self, now); }, nb::arg("self"),
        nb::arg("now").none() = nb::none(),
        nb::sig("def is_available(self, now: datetime.datetime | None = None) -> bool"),
        "Whether the schedule is open at `now` (a naive time is read as local time of the schedule's zone; None is "
        "the current instant).");
    cx::add_method(cls, "is_available", cx::as_builtin(check, cx::here::name, "is_available"));
    m.attr("AvailabilitySchedule") = cls;
}
