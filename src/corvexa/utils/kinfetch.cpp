// The user's profile for a conversation: identifiers found in what the user wrote (phone, e-mail,
// document or account number), a lookup by one column of a CSV file, the loader that turns a
// host's lookup into a `UserContext`, and the run wrapper that loads it before an agent runs.
//
// Everything found in messages is unverified user input: it is only found and normalised here.
// Patterns are Python's `re`, compiled once, except the e-mail address, scanned natively in linear
// time; digit runs are read with the interpreter's own decimal-digit test, which is what `\d`
// means to `re`.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/mailscan.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

using cx::id;

// ----- patterns ------------------------------------------------------------------------------

enum Pattern : int { kPhoneIntl, kPhoneLocal, kPhoneBare, kLabelledId, kElevenDigits, kPatternCount };

// One row of kPatterns: the source of a Python regular expression and whether it is compiled with
// re.IGNORECASE.
struct PatternText {
    const char* text;
    bool ignore_case;
};

// Indexed by Pattern, so the rows must stay in the enum's order. The phone patterns are used
// through their whole match, the two id patterns through group 1, so a change to the groups of an
// id pattern changes what extract_user_id returns.
constexpr PatternText kPatterns[kPatternCount] = {
    {R"(\+?55\s*\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4}))", false},
    {R"(\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4}))", false},
    {R"(\b([1-9]\d)(\d{4,5})(\d{4})\b)", false},
    {R"((?:user[_\s]?id|id[_\s]?usuario|cpf|documento)[:\s]+([\d\.\-\/]+))", true},
    {R"(([\d]{11}))", true},
};

// The compiled pattern, made on first use and kept for the process.
nb::handle pattern(Pattern which) {
    // One slot per Pattern, null until that pattern is first asked for. The lambda gives up its
    // reference with release(), so the slot owns the compiled object and callers get a borrowed
    // handle.
    static PyObject* compiled[kPatternCount] = {};
    return cx::kept(compiled[which], [which] {
        nb::handle re = cx::mod<"re">();
        nb::object flags = kPatterns[which].ignore_case ? cx::attr(re, id<"IGNORECASE">()) : nb::int_(0);
        return cx::call(cx::attr(re, id<"compile">()), nb::str(kPatterns[which].text), flags).release().ptr();
    });
}

// pattern.search(text): the match, or an invalid object.
nb::object search(Pattern which, nb::handle text) {
    nb::object m = cx::call_method(pattern(which), id<"search">(), text);
    return m.is_none() ? nb::object() : m;
}

// Group 0 is the whole match; a group number the pattern lacks raises IndexError.
nb::object group(nb::handle match, int n) { return cx::call_method(match, id<"group">(), nb::int_(n)); }

// ----- text helpers --------------------------------------------------------------------------

// The decimal digits of `text` in order (re.sub(r"\D", "", text)).
std::vector<Py_UCS4> decimal_digits(nb::handle text) {
    // The PyUnicode macros do no type check, so `text` must be a str; callers pass match groups or
    // an already normalised identifier.
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::vector<Py_UCS4> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Decimal digits of other scripts count too and are kept as their own code points, not
        // turned into ASCII.
        if (Py_UNICODE_ISDECIMAL(c)) out.push_back(c);
    }
    return out;
}

// Builds a str from chars[from] to the end; `from` must not be greater than the size. An empty
// range gives an empty str, which load_user treats as no identifier.
nb::object to_str(const std::vector<Py_UCS4>& chars, size_t from = 0) {
    return cx::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data() + from,
                                                 static_cast<Py_ssize_t>(chars.size() - from)));
}

// Chooses how load_user_from_csv compares: a single letter of any script makes the identifier
// text, while one such as "123.456.789-09" has none and is compared by digits.
bool has_alpha(nb::handle text) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (Py_UNICODE_ISALPHA(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// What may stand between the digits of a phone or document number as people write it.
bool is_separator(Py_UCS4 c) {
    return Py_UNICODE_ISSPACE(c) || c == '.' || c == '-' || c == '/' || c == '(' || c == ')' || c == '+';
}

// A CSV field of digits and separators only whose digits are `digits`.
bool same_number(nb::handle field, const std::vector<Py_UCS4>& digits) {
    // Walks the field once and checks each digit against the next expected one. With the digits
    // 11987654321, the field "(11) 98765-4321" matches; one more digit, a missing digit or a
    // letter makes it fail. Empty `digits` would match a field of separators alone, so scan_csv
    // rules that case out before calling.
    PyObject* s = field.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    size_t matched = 0;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISDECIMAL(c)) {
            if (matched == digits.size() || digits[matched] != c) return false;
            ++matched;
        } else if (!is_separator(c)) {
            return false;
        }
    }
    return matched == digits.size();
}

using cx::mapping_get;

// Python's ==, with identical objects taken as equal at once; an exception raised by an __eq__ is
// passed on, not read as "different".
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ----- identifiers in user messages ------------------------------------------------------------

nb::list user_texts(nb::handle messages) {
    cx::check_list(messages, "messages");
    nb::list out;
    nb::str user("user");
    // The size is read again on each pass and the item is held by a reference of its own, because
    // the lookups below may run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(messages.ptr(), i));
        // Messages of other roles are skipped, so a number or address that the assistant wrote is
        // not taken for the user's.
        if (!equals(mapping_get(item, id<"role">()), user)) continue;
        if (!PyUnicode_Check(mapping_get(item, id<"content">()).ptr())) continue;
        // Read again by item: a mapping's get() and [...] may disagree, and only a str is scanned.
        nb::object content = cx::checked(PyObject_GetItem(item.ptr(), id<"content">().ptr()));
        if (!PyUnicode_Check(content.ptr()) || !cx::truthy(content)) continue;
        out.append(content);
    }
    return out;
}

// Goes through the texts in conversation order and tries the three patterns on each, from the most
// specific to the barest. Only the first match of a pattern in a text is examined; if it is
// refused, the next pattern gets its turn. An earlier message therefore wins over a later one,
// whichever pattern it fits.
nb::object extract_phone(nb::handle messages) {
    nb::list texts = user_texts(messages);
    for (nb::handle text : texts) {
        for (Pattern p : {kPhoneIntl, kPhoneLocal, kPhoneBare}) {
            nb::object m = search(p, text);
            if (!m.is_valid()) continue;
            std::vector<Py_UCS4> digits = decimal_digits(group(m, 0));
            size_t from = 0;
            // Drops the country prefix only when more than 11 digits are there: "+55 11
            // 98765-4321" has 13 and becomes 11987654321, while "(55) 98765-4321" has 11 and keeps
            // its 55, which is the area code.
            if (digits.size() > 11 && digits[0] == '5' && digits[1] == '5') from = 2;
            const size_t n = digits.size() - from;
            if (n != 10 && n != 11) continue;
            // Py_UNICODE_TODECIMAL gives the value of a digit in any script, and the length check
            // above makes both reads valid. An area code below 11 sends the search on: in "01
            // 23456789 11987654321" the local pattern takes "01 23456789" and is refused for area
            // 1, then the bare pattern finds 11987654321.
            const int area = Py_UNICODE_TODECIMAL(digits[from]) * 10 + Py_UNICODE_TODECIMAL(digits[from + 1]);
            if (area < 11 || area > 99) continue;
            return to_str(digits, from);
        }
    }
    return nb::none();
}

// The first match of \b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b, found in linear time:
// `re` takes quadratic time on texts like "a.a.a.a...", and this runs on every turn.
bool ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only, unlike the digit helpers above: the expression spelled out above uses plain A-Z, a-z
// and 0-9 ranges.
bool ascii_alnum(Py_UCS4 c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }
bool email_local(Py_UCS4 c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
// Narrower than the local part: an underscore, a percent sign or a plus sign cannot belong to the
// domain.
bool email_domain(Py_UCS4 c) { return ascii_alnum(c) || c == '.' || c == '-'; }

nb::object extract_email(nb::handle messages) {
    nb::list texts = user_texts(messages);
    for (nb::handle text : texts) {
        // A begin of -1 means that the scan reported no address in this text, and the next text is
        // tried.
        Py_ssize_t begin = -1, end = -1;
        cx::mailscan::scan(cx::mailscan::Chars(text), email_local, email_domain, ascii_letter,
                           [&](Py_ssize_t b, Py_ssize_t e) {
                               begin = b;
                               end = e;
                               return false;
                           });
        // The end offset is exclusive, as PyUnicode_Substring expects. Lower-casing gives a loader
        // the same key however the user typed the address.
        if (begin >= 0)
            return cx::call_method(cx::checked(PyUnicode_Substring(text.ptr(), begin, end)), id<"lower">());
    }
    return nb::none();
}

// Within one text a labelled number is preferred to a bare run of eleven digits, but the texts are
// taken in order, so a bare run in an earlier message wins over a label in a later one. "CPF:
// 123.456.789-09" gives 12345678909, since the punctuation in group 1 is dropped.
nb::object extract_user_id(nb::handle messages) {
    nb::list texts = user_texts(messages);
    for (nb::handle text : texts) {
        nb::object m = search(kLabelledId, text);
        if (m.is_valid()) return to_str(decimal_digits(group(m, 1)));
        m = search(kElevenDigits, text);
        if (m.is_valid()) return group(m, 1);
    }
    return nb::none();
}

// ----- CSV lookup ------------------------------------------------------------------------------

// The row as csv.DictReader gives it: cells by header name, None for the columns a short row
// lacks, surplus cells as a list under None.
nb::dict row_record(nb::handle header, nb::handle row) {
    nb::dict d;
    const Py_ssize_t lf = PyList_GET_SIZE(header.ptr()), lr = PyList_GET_SIZE(row.ptr());
    for (Py_ssize_t i = 0; i < lf && i < lr; ++i)
        if (PyDict_SetItem(d.ptr(), PyList_GET_ITEM(header.ptr(), i), PyList_GET_ITEM(row.ptr(), i)) < 0)
            throw nb::python_error();
    // With the header a,b the row 1,2,3 becomes {a: 1, b: 2, None: [3]}, and the row 1 becomes {a:
    // 1, b: None}.
    if (lf < lr) {
        nb::object rest = cx::checked(PyList_GetSlice(row.ptr(), lf, lr));
        if (PyDict_SetItem(d.ptr(), Py_None, rest.ptr()) < 0) throw nb::python_error();
    } else {
        for (Py_ssize_t i = lr; i < lf; ++i)
            if (PyDict_SetItem(d.ptr(), PyList_GET_ITEM(header.ptr(), i), Py_None) < 0) throw nb::python_error();
    }
    return d;
}

nb::object next_row(nb::handle reader) {
    // The reader reads the file as it goes, letting the GIL go.
    PyObject* r = cx::gil::parked_on_exit([&] { return PyIter_Next(reader.ptr()); });
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart. The end comes back as an invalid object, which stops the loop in scan_csv.
    if (!r) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object row = nb::steal(r);
    // Both callers' helpers use the unchecked PyList macros on the row, so its type is settled
    // here.
    if (!PyList_Check(r)) cx::raise(PyExc_TypeError, "the CSV reader gave a %s, not a list", Py_TYPE(r)->tp_name);
    return row;
}

nb::object scan_csv(nb::handle file, nb::handle field, nb::handle norm, bool text_mode,
                    const std::vector<Py_UCS4>& digits) {
    // Rows are read one at a time, and reading stops at the first match, so the rest of a large
    // file is never parsed.
    nb::object reader = cx::call(cx::attr(cx::mod<"csv">(), id<"reader">()), file);
    nb::object header = next_row(reader);
    if (!header.is_valid()) return nb::none();
    // The value under a repeated name is the one of its last column, as in a dict.
    Py_ssize_t column = -1;
    // No break on a match, so that the last of several equal names wins. If the field is not in
    // the header, column stays -1 and no row can match, yet the file is still read to its end, so
    // decoding errors still surface.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(header.ptr()); ++i)
        if (equals(PyList_GET_ITEM(header.ptr(), i), field)) column = i;
    for (nb::object row = next_row(reader); row.is_valid(); row = next_row(reader)) {
        const Py_ssize_t n = PyList_GET_SIZE(row.ptr());
        // Leaves out blank lines, which the reader gives as empty lists, and rows too short to
        // have the column.
        if (n == 0 || column < 0 || column >= n) continue;
        nb::handle cell = PyList_GET_ITEM(row.ptr(), column);
        bool match;
        if (text_mode) {
            nb::object text = cx::call_method(cx::call_method(cell, id<"strip">()), id<"lower">());
            match = PyUnicode_GET_LENGTH(text.ptr()) > 0 && equals(text, norm);
        } else {
            // An identifier without any digit, such as "--", matches no row.
            match = !digits.empty() && same_number(cell, digits);
        }
        if (match) return row_record(header, row);
    }
    return nb::none();
}

nb::object load_user_from_csv(nb::handle csv_path, nb::handle identifier_field, nb::handle identifier_value) {
    cx::check_str(identifier_field, "identifier_field");
    cx::check_str(identifier_value, "identifier_value");
    if (!cx::truthy(cx::call_method(csv_path, id<"exists">()))) return nb::none();

    nb::object norm = cx::call_method(cx::call_method(identifier_value, id<"strip">()), id<"lower">());
    // The identifier alone sets the mode for the whole file: " Ana " is trimmed to "ana" and
    // compared as text, while "123.456.789-09" is reduced to 12345678909 and compared with
    // same_number.
    const bool text_mode = has_alpha(norm);
    const std::vector<Py_UCS4> digits = text_mode ? std::vector<Py_UCS4>() : decimal_digits(norm);

    // Declared outside the try block so that closing the file and logging, which run Python code,
    // happen after the catch handler has ended.
    nb::object file;
    nb::object result;
    bool failed = false;
    nb::object error_type, error;
    try {
        // The utf-8-sig codec drops a leading byte order mark; otherwise the mark would become
        // part of the first header name and a lookup by that column would find nothing.
        file = cx::call_kw(cx::attr(cx::mod<"io">(), id<"open">()), {csv_path, nb::str("r")},
                           {{id<"encoding">(), nb::str("utf-8-sig")}});
        result = scan_csv(file, identifier_field, norm, text_mode, digits);
    } catch (nb::python_error& e) {
        failed = true;
        error_type = nb::borrow(e.type());
        error = nb::borrow(e.value());
    }
    if (file.is_valid()) {
        // The file is closed on both paths. An error from close() is raised only when the reading
        // went well; after a failure it is cleared, so the first error is the one reported.
        PyObject* r = cx::gil::parked_on_exit([&] { return PyObject_CallMethodNoArgs(file.ptr(), id<"close">().ptr()); });
        if (r) Py_DECREF(r);
        else if (!failed) throw nb::python_error();
        else PyErr_Clear();
    }
    if (!failed) return result;

    nb::handle lg = cx::here::logger();
    // The file can vanish between the exists() test and open(); that counts as no user, just like
    // a missing file. This test and the next must come before the one for Exception, which covers
    // both types.
    if (PyErr_GivenExceptionMatches(error_type.ptr(), PyExc_FileNotFoundError)) return nb::none();
    if (PyErr_GivenExceptionMatches(error_type.ptr(), PyExc_UnicodeDecodeError)) {
        cx::log(lg, cx::WARNING, "Failed to decode CSV %s with UTF-8, skipping", nb::borrow(csv_path));
        return nb::none();
    }
    // Exceptions outside Exception, such as KeyboardInterrupt, are raised again without a log
    // line.
    if (PyErr_GivenExceptionMatches(error_type.ptr(), PyExc_Exception))
        cx::log(lg, cx::ERROR, "Unexpected error loading CSV %s: %s", nb::borrow(csv_path), error);
    PyErr_SetObject(error_type.ptr(), error.ptr());
    throw nb::python_error();
}

// ----- the loader --------------------------------------------------------------------------

nb::object user_context_type() { return cx::attr(cx::here::module(), id<"UserContext">()); }

// Turns a conversation into a UserContext in three steps: find an identifier, pass it to the
// host's lookup, and wrap the record that comes back. Finding no identifier or no record ends in
// None, not in an error.
nb::object load_user(nb::handle loader_func, nb::handle extractor, nb::handle messages) {
    cx::check_list(messages, "messages");
    nb::object identifier;
    // A host's extractor replaces the built-in search completely: when it finds nothing, phone,
    // e-mail and user id are not tried.
    if (extractor.is_valid() && cx::truthy(extractor)) {
        identifier = cx::call(extractor, messages);
    } else {
        identifier = extract_phone(messages);
        if (!cx::truthy(identifier)) identifier = extract_email(messages);
        if (!cx::truthy(identifier)) identifier = extract_user_id(messages);
    }
    if (!cx::truthy(identifier)) return nb::none();
    // loader_clear may have dropped the callable while something still holds the loader, so a late
    // call raises an error and does not use a null reference.
    if (!loader_func.is_valid()) cx::raise(PyExc_RuntimeError, "the user loader was cleared");
    nb::object record = cx::call(loader_func, identifier);
    if (!cx::truthy(record)) return nb::none();

    nb::object user_id = mapping_get(record, id<"user_id">());
    // A record with a missing or empty user_id still gets one: the identifier that found it.
    if (!cx::truthy(user_id)) user_id = identifier;
    nb::object role = mapping_get(record, id<"role">());
    // A shallow copy, so that the loaded_from mark set below does not end up in the loader's own
    // record, which it may keep in a cache. Mappings that are not exactly a dict go through
    // dict(record).
    nb::object metadata = PyDict_CheckExact(record.ptr()) ? cx::checked(PyDict_Copy(record.ptr()))
                                                          : cx::call(cx::type_object(&PyDict_Type), record);
    if (PyDict_SetItem(metadata.ptr(), id<"loaded_from">().ptr(), nb::str("kinfetch").ptr()) < 0)
        throw nb::python_error();
    return cx::call_kw(user_context_type(), {},
                       {{id<"user_id">(), user_id}, {id<"role">(), role}, {id<"metadata">(), metadata}});
}

// The callable create_kinfetch returns. The collector sees the two callables it keeps, so a
// loader that refers back to its network is collected with it.
struct UserLoader {
    nb::object loader_func;
    // None or a falsy value here selects the built-in search in load_user.
    nb::object extractor;
};

// Reports the type as well, since instances of heap types own a reference to it. Before the C++
// object is constructed its fields hold nothing readable, hence the inst_ready test.
int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    UserLoader* l = nb::inst_ptr<UserLoader>(self);
    Py_VISIT(l->loader_func.ptr());
    Py_VISIT(l->extractor.ptr());
    return 0;
}

// Breaks a reference cycle by dropping both callables. The UserLoader itself stays a valid object
// with empty members, which load_user checks for.
int loader_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    UserLoader* l = nb::inst_ptr<UserLoader>(self);
    l->loader_func.reset();
    l->extractor.reset();
    return 0;
}

// The zero entry ends the list; these slots reach the Python type through nb::type_slots in the
// module initialiser.
PyType_Slot kLoaderSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(loader_clear)},
                              {0, nullptr}};

// ----- the run wrapper -----------------------------------------------------------------------

bool is_awaitable(nb::handle value) {
    return cx::truthy(cx::call(cx::attr(cx::mod<"inspect">(), id<"isawaitable">()), value));
}

[[noreturn]] void raise_missing_user_id() {
    nb::str message("O kinfetch deve retornar um UserContext com user_id preenchido para evitar confus\u00e3o entre "
                    "usu\u00e1rios.");
    // Given a str as the value, PyErr_SetObject creates ValueError(message). The type matters:
    // run_with_user_context lets a ValueError through, whereas most other loader errors are only
    // logged.
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// The parameters are taken by value because the coroutine outlives the call that creates it: its
// frame must own them across each co_await.
cx::Coro run_with_user_context(nb::object network, nb::object agent, nb::object messages, nb::object context,
                               nb::object run_config, nb::object hooks) {
    nb::object runner = cx::attr(cx::mod<"agents">(), id<"Runner">());

    // The network keeps the context of the latest turn only: it is cleared first, so a turn
    // whose loading fails never runs with the profile another conversation left there.
    nb::object loader = cx::attr_opt(network, id<"kinfetch">());
    const bool has_loader = loader.is_valid() && cx::truthy(loader);
    // A network with neither a loader nor an existing loaded_user_context is left untouched,
    // without a new attribute.
    if (has_loader || cx::attr_opt(network, id<"loaded_user_context">()).is_valid())
        cx::set_attr(network, id<"loaded_user_context">(), nb::none());

    if (has_loader) {
        // Logged after the handler: no Python code runs inside a catch handler.
        nb::object failure;
        try {
            nb::object loaded = cx::call(loader, messages);
            // The loader may be a plain callable or an async one; an awaitable result is awaited
            // before it is checked.
            if (is_awaitable(loaded)) loaded = co_await cx::py_await(loaded);
            if (cx::truthy(loaded)) {
                nb::object user_id = cx::attr_opt(loaded, id<"user_id">());
                if (!user_id.is_valid() || user_id.is_none()) raise_missing_user_id();
                // The id may be of any type and is judged by its text: 0 passes as "0", while a
                // blank string is refused. The context is stored on the network only after this
                // check.
                nb::object text = cx::call_method(cx::checked(PyObject_Str(user_id.ptr())), id<"strip">());
                if (!cx::truthy(text)) raise_missing_user_id();
                cx::set_attr(network, id<"loaded_user_context">(), loaded);
            }
        } catch (nb::python_error& e) {
            // ValueError, the missing-id error included, stops the run, and so does anything
            // outside Exception, such as a task's cancellation. Other failures are kept for the
            // log, and the run goes on with loaded_user_context set to None.
            if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) {
            nb::object name = cx::attr_or(network, id<"name">(), nb::str("?"));
            cx::log_exception(cx::here::logger(), cx::ERROR, failure,
                              "kinfetch failed in run_with_user_context for network %r; continuing without user "
                              "context",
                              name);
        }
    }

    nb::object turns = cx::call(cx::attr(cx::mod<"corvexa.utils.roundcap">(), id<"get_default_roundcap">()));
    nb::dict kwargs;
    kwargs[id<"max_turns">()] = turns;
    // Options left at None are not passed, so the SDK's own defaults apply. The loaded profile is
    // not merged into `context`; it can be reached only through the network.
    if (!context.is_none()) kwargs[id<"context">()] = context;
    if (!run_config.is_none()) kwargs[id<"run_config">()] = run_config;
    if (!hooks.is_none()) kwargs[id<"hooks">()] = hooks;
    nb::object run = cx::attr(runner, id<"run">());
    nb::object awaitable = cx::checked(PyObject_Call(run.ptr(), nb::make_tuple(agent, messages).ptr(), kwargs.ptr()));
    nb::object result = co_await cx::py_await(awaitable);
    co_return result;
}

}  // namespace

CX_MODULE_INIT(kinfetch, m) {
    m.doc() = "The user's profile for a conversation: identifiers in user messages, CSV lookup, loader and run "
              "wrapper.";
    // user_context_type() looks this attribute up at each call, so load_user depends on it, and a
    // class that a host puts in its place is the one used.
    m.attr("UserContext") = cx::attr(cx::mod<"corvexa.models">(), id<"UserContext">());
    m.attr("Path") = cx::attr(cx::mod<"pathlib">(), id<"Path">());
    m.attr("logger") = cx::here::logger();

    m.def("_iter_user_message_contents", [](nb::handle messages) { return user_texts(messages); },
          nb::arg("messages"), nb::sig("def _iter_user_message_contents(messages: list[Any]) -> list[str]"),
          "The texts of the messages whose role is \"user\", in conversation order (empty texts and content "
          "part lists left out).");
    m.def("extract_phone_from_messages", [](nb::handle messages) { return extract_phone(messages); },
          nb::arg("messages"), nb::sig("def extract_phone_from_messages(messages: list[Any]) -> str | None"),
          "The first Brazilian phone number in the user's messages: 10 or 11 digits, area code first, no "
          "country prefix; None when there is none.");
    m.def("extract_email_from_messages", [](nb::handle messages) { return extract_email(messages); },
          nb::arg("messages"), nb::sig("def extract_email_from_messages(messages: list[Any]) -> str | None"),
          "The first e-mail address in the user's messages, lower-cased; None when there is none.");
    m.def("extract_user_id_from_messages", [](nb::handle messages) { return extract_user_id(messages); },
          nb::arg("messages"), nb::sig("def extract_user_id_from_messages(messages: list[Any]) -> str | None"),
          "The first user id in the user's messages: the digits after a label (user id, id usuario, cpf, "
          "documento), else a run of eleven digits; None when there is none.");
    m.def("load_user_from_csv", &load_user_from_csv, nb::arg("csv_path"), nb::arg("identifier_field"),
          nb::arg("identifier_value"),
          nb::sig("def load_user_from_csv(csv_path: pathlib.Path, identifier_field: str, identifier_value: str) "
                  "-> dict[str | None, Any] | None"),
          "The first row of the CSV file whose column `identifier_field` holds `identifier_value`, as a dict; "
          "None when no row does or the file does not exist.\n\n"
          "Text identifiers compare trimmed and lower-cased; identifiers without letters compare by their digits, "
          "against fields made of digits and separators only.");

    nb::class_<UserLoader>(m, "_UserLoader", nb::type_slots(kLoaderSlots),
                           "A user-context loader made by create_kinfetch: call it with the conversation's "
                           "messages.")
        .def(
            "__call__",
            [](UserLoader& self, nb::handle messages) {
                return load_user(self.loader_func, self.extractor, messages);
            },
            nb::arg("messages"), nb::sig("def __call__(self, messages: list[Any]) -> UserContext | None"));

    m.def(
        "create_kinfetch",
        [](nb::object loader_func, nb::object identifier_extractor) {
            return UserLoader{std::move(loader_func), std::move(identifier_extractor)};
        },
        nb::arg("loader_func"), nb::arg("identifier_extractor").none() = nb::none(),
        nb::sig("def create_kinfetch(loader_func: Callable[[str], Mapping[str, Any] | None], identifier_extractor: "
                "Callable[[list[Any]], str | None] | None = None) -> _UserLoader"),
        "A loader that finds an identifier in the conversation (with `identifier_extractor`, else phone, e-mail "
        "and user id in that order), looks the user up with `loader_func` and returns a UserContext, or None.");

    m.def(
        "run_with_user_context",
        [](nb::object network, nb::object agent, nb::object messages, nb::object context, nb::object run_config,
           nb::object hooks) {
            // Runs when the function is called, before the coroutine is created, so a wrong
            // argument is reported at the call and not at the first await.
            cx::check_list(messages, "messages");
            return cx::to_python(run_with_user_context(network, agent, messages, context, run_config, hooks),
                                 "run_with_user_context");
        },
        nb::arg("network").none(), nb::arg("agent").none(), nb::arg("messages").none(), nb::kw_only(),
        nb::arg("context").none() = nb::none(), nb::arg("run_config").none() = nb::none(),
        nb::arg("hooks").none() = nb::none(),
        "Run `agent` on `messages` with the agents SDK after loading the user context with the network's "
        "kinfetch loader; the loaded context is stored as network.loaded_user_context. Returns the run result.");
    cx::publish_coroutine_functions(m, {"run_with_user_context"});

    cx::publish_builtins(m, {"_iter_user_message_contents", "extract_phone_from_messages",
                             "extract_email_from_messages", "extract_user_id_from_messages", "load_user_from_csv",
                             "create_kinfetch"});
}
