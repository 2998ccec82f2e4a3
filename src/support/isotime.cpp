/*
 * Converts between ISO 8601 text and Python datetime objects. parse_datetime() copies the string
 * into code points, walks them by index with digits() and hh_mm_ss_ff(), and passes the numbers to
 * the datetime constructor. format_naive() goes the other way, writing into the caller's buffer,
 * and returns 0 without writing for values it does not handle.
 */
#include "cx/isotime.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <Python.h>
#include <datetime.h>

#include <vector>

namespace cx::iso {
namespace {

// The type check in format_naive() goes through PyDateTimeAPI, a pointer that stays null until the
// import has run in this source file.
void ensure_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

// Moves p past each digit it accepts, so on success p is just behind the number. Only ASCII digits
// count.
bool digits(const std::vector<Py_UCS4>& s, size_t& p, size_t end, int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (p >= end) return false;
        Py_UCS4 c = s[p];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<int>(c - '0');
    }
    return true;
}

// HH[:MM[:SS]][.fff|.ffffff] filling s[p, end) exactly; false for anything else.
bool hh_mm_ss_ff(const std::vector<Py_UCS4>& s, size_t p, size_t end, int vals[4]) {
    vals[0] = vals[1] = vals[2] = vals[3] = 0;
    for (int i = 0; i < 3; ++i) {
        if (!digits(s, p, end, 2, vals[i])) return false;
        if (p == end) return true;
        Py_UCS4 c = s[p++];
        // A dot may follow any field, so "12.500" passes as 12 hours and 500000 microseconds. A
        // colon after the third field falls through and is rejected.
        if (c == ':' && i < 2) continue;
        if (c != '.') return false;
        size_t remains = end - p;
        if (remains != 6 && remains != 3) return false;
        int us;
        if (!digits(s, p, end, static_cast<int>(remains), us)) return false;
        vals[3] = remains == 3 ? us * 1000 : us;
        return true;
    }
    return false;
}

[[noreturn]] void invalid(nb::handle text) {
    raise(PyExc_ValueError, "Invalid isoformat string: %R", text.ptr());
}

}  // namespace

nb::object parse_datetime(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "fromisoformat: argument must be str");
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::vector<Py_UCS4> s(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PyUnicode_ReadChar(text.ptr(), i);

    size_t p = 0;
    int year, month, day;
    const size_t len = s.size();
    // The short-circuit order matters: each p >= len test guards the s[p++] after it.
    if (!digits(s, p, len, 4, year) || p >= len || s[p++] != '-' || !digits(s, p, len, 2, month) || p >= len ||
        s[p++] != '-' || !digits(s, p, len, 2, day))
        invalid(text);
    int t[4] = {0, 0, 0, 0};
    nb::object tzinfo = nb::none();
    if (len > 10) {
        size_t start = 11;  // one separator character, whatever it is
        if (start >= len) invalid(text);
        // Starts behind the separator, so the hyphens of the date are not taken for an offset
        // sign.
        size_t tz = start;
        while (tz < len && s[tz] != '+' && s[tz] != '-') ++tz;
        if (!hh_mm_ss_ff(s, start, tz, t)) invalid(text);
        if (tz != len) {
            size_t tzlen = len - tz;
            // Lengths include the sign: +HH:MM is 6, +HH:MM:SS is 9, and with six fraction digits
            // it is 16.
            if (tzlen != 6 && tzlen != 9 && tzlen != 16) invalid(text);
            // Applied to every field, so "-05:30" becomes -5 hours and -30 minutes, not -5 hours
            // plus 30 minutes.
            int sign = s[tz] == '-' ? -1 : 1;
            int z[4];
            if (!hh_mm_ss_ff(s, tz + 1, len, z)) invalid(text);
            nb::object delta = call_kw(mod_attr<"datetime", "timedelta">(), {},
                                       {{id<"hours">(), nb::int_(sign * z[0])},
                                        {id<"minutes">(), nb::int_(sign * z[1])},
                                        {id<"seconds">(), nb::int_(sign * z[2])},
                                        {id<"microseconds">(), nb::int_(sign * z[3])}});
            tzinfo = call(mod_attr<"datetime", "timezone">(), delta);
        }
    }
    // Ranges are left to the constructor: month 13 gets this far and raises there.
    return call(mod_attr<"datetime", "datetime">(), nb::int_(year), nb::int_(month), nb::int_(day), nb::int_(t[0]),
                nb::int_(t[1]), nb::int_(t[2]), nb::int_(t[3]), tzinfo);
}

namespace {
// v must lie in 0..99 to give two digits.
inline char* put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}
}  // namespace

// Writes 19 characters, or 26 with microseconds, and no terminating null, so out needs room for
// 26.
std::size_t format_naive(nb::handle value, char* out) {
    ensure_api();
    PyObject* o = value.ptr();
    if (!PyDateTime_CheckExact(o)) return 0;
    if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) return 0;
    int year = PyDateTime_GET_YEAR(o);
    char* p = out;
    p = put2(p, year / 100);
    p = put2(p, year % 100);
    *p++ = '-';
    p = put2(p, PyDateTime_GET_MONTH(o));
    *p++ = '-';
    p = put2(p, PyDateTime_GET_DAY(o));
    *p++ = 'T';
    p = put2(p, PyDateTime_DATE_GET_HOUR(o));
    *p++ = ':';
    p = put2(p, PyDateTime_DATE_GET_MINUTE(o));
    *p++ = ':';
    p = put2(p, PyDateTime_DATE_GET_SECOND(o));
    int us = PyDateTime_DATE_GET_MICROSECOND(o);
    if (us) {
        *p++ = '.';
        // For 1234 microseconds the pairs are 00, 12 and 34, giving ".001234".
        p = put2(p, us / 10000);
        p = put2(p, us / 100 % 100);
        p = put2(p, us % 100);
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace cx::iso
