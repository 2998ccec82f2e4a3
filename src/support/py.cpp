/*
 * Turns Python C API calls, and calls into the logging, os, dataclasses, typing, types and json
 * modules, into helpers that return owned objects and report a Python failure as a thrown
 * nb::python_error. The small helpers at the top, such as checked, truthy, raise and concat, carry
 * the error and reference handling for the larger ones. A log record goes from formatting through
 * masking to the logger's own makeRecord and handle, so its text is masked before handlers run.
 * The class builders call Python's factories and then set names and methods on the result. The one
 * table kept between calls records which thread owns each lock taken through HeldLock, and it is
 * read and changed with the GIL held.
 */
#include "cx/py.hpp"

#include "cx/api.hpp"
#include "cx/gil.hpp"
#include "cx/items.hpp"
#include "cx/json.hpp"
#include "cx/secrets.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace cx {

// The format follows PyUnicode_FromFormat rather than printf, so %U takes a str object. The error
// is set first because nb::python_error picks up the pending Python error when it is constructed,
// and va_end runs before the throw leaves the function.
void raise(PyObject* type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

nb::object import(const char* dotted) {
    return gil::parked_on_exit([&] { return nb::object(nb::module_::import_(dotted)); });
}

// Only AttributeError selects the default. Any other exception from a property or __getattr__ is
// passed on, so a broken attribute is not mistaken for a missing one.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle default_value) {
    PyObject* v = gil::parked_on_exit([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(default_value);
}

// PyObject_IsTrue gives -1 when __bool__ or __len__ raises, which becomes a throw here instead of
// being read as true.
bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Takes over a new reference. A borrowed one must not be passed in, since the returned object
// would give up a reference it never had. Null means the callee has already set the Python error.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object type_object(PyTypeObject* type) { return nb::borrow(reinterpret_cast<PyObject*>(type)); }

// No parts give an empty str, and a single part comes back as the same object without a type
// check. From two parts on, PyUnicode_Concat raises TypeError for anything that is not a str.
nb::object concat(std::initializer_list<nb::handle> parts) {
    auto part = parts.begin();
    if (part == parts.end()) return nb::str("");
    nb::object out = nb::borrow(*part);
    for (++part; part != parts.end(); ++part) out = checked(PyUnicode_Concat(out.ptr(), part->ptr()));
    return out;
}

nb::str join(const char* sep, nb::handle parts) {
    return nb::steal<nb::str>(checked(PyUnicode_Join(nb::str(sep).ptr(), parts.ptr())).release());
}

std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string py_type_name(nb::handle value) {
    return nb::cast<std::string>(cx::type_name(value));
}

// The type must match exactly, so subclasses are refused: True does not pass for PyLong_Type,
// although bool derives from int.
void check_exact(nb::handle value, PyTypeObject* type, const char* param) {
    if (Py_TYPE(value.ptr()) == type) return;
    raise(PyExc_TypeError, "%s must be %s, not %s", param, type->tp_name, py_type_name(value).c_str());
}

void check_exact_or_none(nb::handle value, PyTypeObject* type, const char* param) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    raise(PyExc_TypeError, "%s must be %s or None, not %s", param, type->tp_name, py_type_name(value).c_str());
}

// A str subclass may override the method and return something else, so the result is checked
// before callers use it with str-only calls. Subclasses of str are accepted as results.
nb::object text_method(nb::handle text, nb::handle name, const char* param) {
    nb::object result = call_method(text, name);
    if (!PyUnicode_Check(result.ptr()))
        raise(PyExc_TypeError, "%s.%U() must return str, not %s", param, name.ptr(), py_type_name(result).c_str());
    return result;
}

nb::object logger(const char* name) { return call_method(mod<"logging">(), id<"getLogger">(), nb::str(name)); }

bool log_enabled(nb::handle lg, int level) {
    return truthy(call_method(lg, id<"isEnabledFor">(), nb::int_(level)));
}

namespace {

// The message with its arguments, as logging would format it; a failure to format (an argument
// whose str() raises) leaves the message as written rather than losing the record.
nb::object formatted_message(const char* msg, nb::tuple args) {
    nb::object text = nb::str(msg);
    // Without arguments the text is not treated as a format, so a message such as "50% done" keeps
    // its percent sign.
    if (args.size() == 0) return text;
    PyObject* done = PyUnicode_Format(text.ptr(), args.ptr());
    if (done) return nb::steal(done);
    // Only ordinary exceptions are replaced by the note below. KeyboardInterrupt and SystemExit
    // are not subclasses of Exception and go on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return concat({text, nb::str(" (its arguments could not be shown)")});
}

// The traceback of `exc_info` (an exception, or a (type, value, traceback) triple) as
// logging.Formatter.formatException writes it, or an invalid object when there is none.
nb::object traceback_text(nb::handle exc_info) {
    // These stay invalid for any other kind of exc_info, such as a bare True or a tuple of another
    // length, and the check on value below then returns an invalid object.
    nb::object type, value, tb;
    if (PyExceptionInstance_Check(exc_info.ptr())) {
        value = nb::borrow(exc_info);
        type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc_info.ptr())));
        tb = nb::steal(PyException_GetTraceback(exc_info.ptr()));
        // An exception that was never raised has no traceback, and format_exception expects None
        // for that rather than a null pointer.
        if (!tb.is_valid()) tb = nb::none();
    } else if (PyTuple_Check(exc_info.ptr()) && PyTuple_GET_SIZE(exc_info.ptr()) == 3) {
        type = nb::borrow(PyTuple_GET_ITEM(exc_info.ptr(), 0));
        value = nb::borrow(PyTuple_GET_ITEM(exc_info.ptr(), 1));
        tb = nb::borrow(PyTuple_GET_ITEM(exc_info.ptr(), 2));
    }
    if (!value.is_valid() || value.is_none()) return nb::object();
    nb::object lines = call(mod_attr<"traceback", "format_exception">(), type, value, tb);
    nb::object text = checked(PyUnicode_Join(nb::str("").ptr(), lines.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // Drops one final newline only: "a\nb\n" becomes "a\nb", and the line breaks inside stay.
    if (n > 0 && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '\n') text = checked(PyUnicode_Substring(text.ptr(), 0, n - 1));
    return text;
}

// logger.findCaller(), or logging's own stand-in when no Python frame fits.
nb::object caller_of(nb::handle lg) {
    // The arguments are stack_info False and stacklevel 1. The result is used only if it is a
    // tuple of four: file, line, function and stack text. Any other result is released and the
    // placeholder tuple below stands in, so a custom logger's findCaller cannot stop the record.
    PyObject* found = PyObject_CallMethodObjArgs(lg.ptr(), id<"findCaller">().ptr(), Py_False, nb::int_(1).ptr(), nullptr);
    if (found && PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 4) return nb::steal(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::make_tuple("(unknown file)", 0, "(unknown function)", nb::none());
}

// `exc` as a log record may carry it: `exc` itself when neither its text nor that of the
// exceptions it was raised from or during names a secret; otherwise a stand-in of the same type
// with the same traceback, chain and notes, whose text is the masked one, or an invalid object
// when no stand-in of that type can be made (an exception group, a type whose __new__ needs
// arguments). The exception the caller holds is never changed.
nb::object masked_exception(nb::handle exc, int depth) {
    if (!PyExceptionInstance_Check(exc.ptr()) || depth > 32) return nb::borrow(exc);
    PyObject* shown = PyObject_Str(exc.ptr());
    if (!shown) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(exc);  // traceback shows "<exception str() failed>": nothing to hide
    }
    nb::object text = nb::steal(shown);
    nb::object clean = masked(text);
    nb::object cause = nb::steal(PyException_GetCause(exc.ptr()));
    nb::object context = nb::steal(PyException_GetContext(exc.ptr()));
    nb::object clean_cause = cause.is_valid() ? masked_exception(cause, depth + 1) : nb::object();
    nb::object clean_context = context.is_valid() ? masked_exception(context, depth + 1) : nb::object();
    nb::object notes = attr_opt(exc, id<"__notes__">());
    nb::object clean_notes;
    if (notes.is_valid() && PyList_Check(notes.ptr())) {
        nb::list out;
        // Only str notes can be masked, and others are carried over as they are. A new list is
        // built every time, so the change is detected by comparing values, not by identity as for
        // the text.
        for (nb::handle note : seq_items(notes)) out.append(PyUnicode_Check(note.ptr()) ? masked(note) : nb::borrow(note));
        if (!out.equal(notes)) clean_notes = out;
    }
    const bool same = clean.is(text) && (!cause.is_valid() || clean_cause.is(cause)) &&
                      (!context.is_valid() || clean_context.is(context)) && !clean_notes.is_valid();
    if (same) return nb::borrow(exc);
    if ((cause.is_valid() && !clean_cause.is_valid()) || (context.is_valid() && !clean_context.is_valid()))
        return nb::object();
    PyTypeObject* type = Py_TYPE(exc.ptr());
    nb::object empty = nb::steal(PyTuple_New(0));
    // Calling tp_new directly skips __init__, so a type whose __init__ demands arguments can still
    // be made. A __new__ that demands them raises, and that error is cleared below.
    PyObject* blank = empty.is_valid() && type->tp_new ? type->tp_new(type, empty.ptr(), nullptr) : nullptr;
    if (!blank || !PyExceptionInstance_Check(blank)) {
        Py_XDECREF(blank);
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
        }
        return nb::object();
    }
    nb::object stand_in = nb::steal(blank);
    // With a single argument, str() of a plain exception is that argument. Empty text gets an
    // empty tuple.
    set_attr(stand_in, id<"args">(), PyUnicode_GET_LENGTH(clean.ptr()) ? nb::make_tuple(clean) : nb::tuple());
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    if (tb.is_valid() && PyException_SetTraceback(stand_in.ptr(), tb.ptr()) < 0) throw nb::python_error();
    // PyException_SetCause and PyException_SetContext take over the reference, hence release().
    if (clean_cause.is_valid()) PyException_SetCause(stand_in.ptr(), clean_cause.release().ptr());
    if (clean_context.is_valid()) PyException_SetContext(stand_in.ptr(), clean_context.release().ptr());
    // Must come after the cause is set, because PyException_SetCause also turns
    // __suppress_context__ on. Copying the original's value last keeps the traceback display the
    // same.
    set_attr(stand_in, id<"__suppress_context__">(), attr(exc, id<"__suppress_context__">()));
    if (notes.is_valid()) set_attr(stand_in, id<"__notes__">(), clean_notes.is_valid() ? clean_notes : notes);
    return stand_in;
}

}  // namespace

// The library's own records are masked here, before any filter, handler or formatter sees them
// (the host's logging.basicConfig, its JSON formatter, a log shipper). A record whose message
// with its arguments names a secret carries that message masked and no arguments; the others
// keep their message and arguments as written. The traceback is in exc_text, formatted and
// masked; exc_info keeps the exception's type and traceback, with a masked stand-in of the
// exception where its text (or its chain's) names a secret, or None where none can be made.
void log_call(nb::handle lg, int level, const char* msg, nb::tuple args, nb::handle exc_info) {
    nb::object message = nb::str(msg), arguments = args;
    // The message is judged with its arguments filled in, since a secret may stand in an argument
    // or only appear once the two are joined.
    nb::object full = formatted_message(msg, args);
    nb::object clean = masked(full);
    if (!clean.is(full) && !clean.equal(full)) {
        message = clean;
        // The masked text is already complete. With empty arguments logging does not apply % to it
        // again, so percent signs in it stay literal.
        arguments = nb::tuple();
    }
    nb::object info = nb::none(), tb;
    if (exc_info.is_valid() && !exc_info.is_none()) {
        tb = traceback_text(exc_info);
        if (tb.is_valid()) {
            const bool triple = PyTuple_Check(exc_info.ptr());
            // A valid traceback text means that a tuple here has exactly three items, so reading
            // items 1 and 2 stays in range.
            nb::handle value = triple ? nb::handle(PyTuple_GET_ITEM(exc_info.ptr(), 1)) : exc_info;
            nb::object trace = triple ? nb::borrow(PyTuple_GET_ITEM(exc_info.ptr(), 2))
                                      : nb::steal(PyException_GetTraceback(value.ptr()));
            if (!trace.is_valid()) trace = nb::none();
            nb::object shown = masked_exception(value, 0);
            if (shown.is_valid())
                info = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(shown.ptr()))), shown, trace);
            tb = masked(tb);
        }
    }
    nb::object make = attr_opt(lg, id<"makeRecord">());
    if (!make.is_valid()) {  // not a logging.Logger: hand it the masked text alone
        PyObject* r = gil::parked_on_exit([&] {
            return PyObject_CallMethodObjArgs(lg.ptr(), id<"log">().ptr(), nb::int_(level).ptr(), clean.ptr(), nullptr);
        });
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        return;
    }
    nb::object where = caller_of(lg);
    auto part = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(where.ptr(), i)); };
    // The order is that of logging.Logger.makeRecord: name, level, file, line, message, arguments,
    // exc_info, function, extra, stack text. That is why part(2) comes after info.
    nb::object record = call(make, attr(lg, id<"name">()), nb::int_(level), part(0), part(1), message, arguments, info,
                             part(2), nb::none(), part(3));
    // logging.Formatter uses an exc_text that is already set instead of formatting exc_info
    // itself, so the masked traceback is what it prints, even when exc_info is None.
    if (tb.is_valid()) set_attr(record, id<"exc_text">(), tb);
    // Handlers write to streams, letting the GIL go.
    PyObject* r = gil::parked_on_exit(
        [&] { return PyObject_CallMethodObjArgs(lg.ptr(), id<"handle">().ptr(), record.ptr(), nullptr); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// Reads Python's os.environ, so changes made through that mapping are seen, and gives None when
// the variable is unset.
nb::object env_text(const char* name) {
    return call_method(mod_attr<"os", "environ">(), id<"get">(), nb::str(name));
}

nb::object env_text(nb::handle name) {
    return call_method(mod_attr<"os", "environ">(), id<"get">(), name);
}

std::optional<std::string> env_get(const char* name) {
    nb::object v = env_text(name);
    if (v.is_none()) return std::nullopt;
    // surrogateescape restores bytes that were not valid UTF-8 when Python decoded the
    // environment: byte 0xFF is held as U+DCFF and becomes 0xFF again. The function utf8 would
    // write a backslash escape instead.
    nb::object raw = checked(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogateescape"));
    return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    // Nothing but whitespace, or an empty view, ends here. Otherwise both ends exist: for "  a b "
    // b is 2 and e is 4, so three characters, "a b", are copied.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// An unset variable is false, and so is any word not listed. The value is stripped and lowercased
// first, so " Yes" counts as "yes". Words in extra are compared with that lowercased text and must
// be lowercase themselves to match.
bool env_flag(const char* name, std::initializer_list<std::string_view> extra) {
    nb::object v = env_text(name);
    if (v.is_none()) return false;
    nb::object lowered = call_method(call_method(v, id<"strip">()), id<"lower">());
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(lowered.ptr(), &n);
    if (!text) {  // undecodable bytes: not one of the switch words
        PyErr_Clear();
        return false;
    }
    // The view points into UTF-8 text cached inside lowered, which has to stay alive until the
    // comparisons are done.
    std::string_view s(text, static_cast<size_t>(n));
    if (s == "1" || s == "true" || s == "yes") return true;
    for (auto e : extra)
        if (s == e) return true;
    return false;
}

nb::object make_dataclass(const char* module, const char* qualname, std::initializer_list<Field> fields,
                          bool frozen, nb::dict ns, const char* doc) {
    return make_dataclass(module, qualname, std::span<const Field>(fields.begin(), fields.size()), frozen, ns, doc);
}

nb::object make_dataclass(const char* module, const char* qualname, std::span<const Field> fields, bool frozen,
                          nb::dict ns, const char* doc) {
    nb::handle dataclasses = mod<"dataclasses">();
    nb::object field_fn = attr(dataclasses, id<"field">());
    nb::list specs;
    for (const Field& f : fields) {
        // There are three forms. A shown field without a default is a (name, type) pair, and one
        // with a plain default adds the value as a third item. A hidden field or one with a
        // default factory needs a dataclasses.field() object, because only that can carry
        // repr=False or a factory.
        const bool plain = f.repr && !f.default_factory;
        if (!f.default_value.is_valid() && f.repr) {
            specs.append(nb::make_tuple(f.name, f.type));
        } else if (plain) {
            specs.append(nb::make_tuple(f.name, f.type, f.default_value));
        } else {
            nb::object spec;
            if (!f.default_value.is_valid())
                spec = call_kw(field_fn, {}, {{id<"repr">(), nb::bool_(f.repr)}});
            else
                spec = call_kw(field_fn, {},
                               {{f.default_factory ? id<"default_factory">() : id<"default">(), f.default_value},
                                {id<"repr">(), nb::bool_(f.repr)}});
            specs.append(nb::make_tuple(f.name, f.type, spec));
        }
    }
    std::string qn(qualname);
    // Only the last part names the class: "Outer.Inner" gives "Inner", and the full path is set as
    // __qualname__ below.
    auto dot = qn.rfind('.');
    std::string name = dot == std::string::npos ? qn : qn.substr(dot + 1);
    nb::object cls = call_kw(attr(dataclasses, id<"make_dataclass">()), {nb::str(name.c_str()), specs},
                             {{id<"frozen">(), nb::bool_(frozen)}, {id<"namespace">(), ns}});
    // make_dataclass cannot know where the class belongs. Pickle finds a class by its __module__
    // and __qualname__, so both must lead to the place where it is published.
    set_attr(cls, id<"__module__">(), nb::str(module));
    set_attr(cls, id<"__qualname__">(), nb::str(qualname));
    if (doc) set_attr(cls, id<"__doc__">(), nb::str(doc));
    return cls;
}

nb::object make_named_tuple(const char* module, const char* name,
                            std::initializer_list<std::pair<const char*, nb::object>> fields, const char* doc,
                            std::initializer_list<const char*> unshown) {
    nb::list spec;
    std::vector<std::pair<Py_ssize_t, std::string>> shown;  // position and name of each field repr() shows
    for (const auto& [field, type] : fields) {
        const bool hidden = std::any_of(unshown.begin(), unshown.end(),
                                        [&](const char* u) { return std::string_view(u) == field; });
        // The length of spec before the append is this field's position in the tuple. With fields
        // a, b and c and b unshown, shown holds (0, a) and (2, c), so repr() still reads the right
        // items and gives T(a=1, c=3) for a type T.
        if (!hidden) shown.emplace_back(nb::len(spec), field);
        spec.append(nb::make_tuple(field, type));
    }
    nb::object cls = call(mod_attr<"typing", "NamedTuple">(), nb::str(name), spec);
    set_attr(cls, id<"__module__">(), nb::str(module));
    set_attr(cls, id<"__qualname__">(), nb::str(name));
    set_attr(cls, id<"__doc__">(), nb::str(doc));
    if (unshown.size() == 0) return cls;
    // Type name and the shown fields, as the namedtuple's own repr() writes them.
    auto repr = [shown](nb::handle self) -> nb::object {
        std::vector<nb::object> parts{nb::steal(PyUnicode_FromFormat("%s(", Py_TYPE(self.ptr())->tp_name))};
        if (!parts.back().is_valid()) throw nb::python_error();
        for (size_t i = 0; i < shown.size(); ++i) {
            nb::object value = checked(PySequence_GetItem(self.ptr(), shown[i].first));
            parts.push_back(nb::str((std::string(i ? ", " : "") + shown[i].second + "=").c_str()));
            parts.push_back(nb::repr(value));
        }
        parts.push_back(nb::str(")"));
        nb::list pieces;
        for (nb::object& p : parts) pieces.append(p);
        return call_method(nb::str(""), id<"join">(), pieces);
    };
    add_method(cls, "__repr__", nb::cpp_function(repr, nb::name("__repr__"), nb::arg("self"),
                                                 "The record without its secret fields."));
    return cls;
}

// None and exact ints pass unchanged, and other real numbers are converted by int(): 3.7 becomes 3
// and True becomes 1. A str fails the numbers.Real test with TypeError, even "3". NaN raises
// ValueError and infinity OverflowError in the conversion, and both are reported as one
// ValueError.
nb::object optional_int(nb::handle value, const char* param) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    const int real = PyObject_IsInstance(value.ptr(), mod_attr<"numbers", "Real">().ptr());
    if (real < 0) throw nb::python_error();
    if (!real) raise(PyExc_TypeError, "%s must be int or None, not %s", param, py_type_name(value).c_str());
    PyObject* n = PyNumber_Long(value.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_ValueError, "%s must be a finite number", param);
    }
    return nb::steal(n);
}

// May run while a Python error is pending, so that error is put aside before release() is called
// and restored last. A failure of release() is only reported as unraisable, since throwing from a
// destructor during unwinding would end the process.
ReleaseOnExit::~ReleaseOnExit() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethodNoArgs(held_.ptr(), id<"release">().ptr());
    if (!r) PyErr_WriteUnraisable(held_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, trace);
}

namespace {
// One entry per lock held. The table's key is the lock's address without a reference of its own,
// so the lock must outlive its entry.
struct LockOwner {
    unsigned long thread;
    long depth;  // re-entrant locks
};
// The library's locks held through HeldLock, by lock; GIL held.
std::unordered_map<PyObject*, LockOwner>& lock_owners() {
    static auto* m = new std::unordered_map<PyObject*, LockOwner>();  // threads may outlive the module
    return *m;
}
}  // namespace

// Blocks in the lock's own acquire() in normal running. While the process is finalizing it tries
// for 20 ms at a time and looks at the recorded owner between tries. A lock with no entry in the
// table is simply tried again.
nb::object HeldLock::acquired(nb::object lock) {
    if (!gil::finalizing()) {
        call_method(lock, id<"acquire">());
    } else {
        // Waited in steps: an owner the exit parks meanwhile never releases it.
        nb::object step = nb::float_(0.02);
        while (!truthy(call_method(lock, id<"acquire">(), nb::bool_(true), step))) {
            auto it = lock_owners().find(lock.ptr());
            if (it != lock_owners().end() && gil::parked(it->second.thread)) gil::raise_owner_parked();
        }
    }
    const unsigned long me = PyThread_get_thread_ident();
    // Written only after the acquire succeeded. A new entry starts with depth 0 and takes the
    // second branch, as does an entry of another thread, which is overwritten. The same thread
    // coming in again only raises the depth, from 1 to 2.
    LockOwner& owner = lock_owners()[lock.ptr()];
    if (owner.depth > 0 && owner.thread == me) {
        ++owner.depth;
    } else {
        owner.thread = me;
        owner.depth = 1;
    }
    return lock;
}

// Undoes one level of the count. With depth 2 the entry stays at 1, and from 1 it is erased, so
// the address cannot later be taken for a lock that is still held.
HeldLock::~HeldLock() {
    auto it = lock_owners().find(lock_);
    if (it != lock_owners().end() && --it->second.depth <= 0) lock_owners().erase(it);
}

nb::object make_class(const char* module, const char* qualname, nb::tuple bases, nb::dict ns) {
    std::string_view qn(qualname);
    auto dot = qn.rfind('.');
    std::string_view name = dot == std::string_view::npos ? qn : qn.substr(dot + 1);
    // A copy, so that the caller's dict does not gain __module__ and __qualname__.
    nb::dict body = nb::borrow<nb::dict>(checked(PyDict_Copy(ns.ptr())));
    body[id<"__module__">()] = nb::str(module);
    body[id<"__qualname__">()] = nb::str(qualname);
    // types.new_class calls exec_body(ns) with the namespace the metaclass prepared.
    nb::object fill = nb::cpp_function([body](nb::dict prepared) {
        if (PyDict_Update(prepared.ptr(), body.ptr()) < 0) throw nb::python_error();
    });
    // types.new_class resolves the bases and picks the metaclass, which calling type() directly
    // would not fully do. The name is passed with its length.
    return call(attr(mod<"types">(), id<"new_class">()), nb::str(name.data(), name.size()), bases, nb::none(), fill);
}

// PyInstanceMethod_New wraps the callable so that looking it up on an instance binds self. A
// callable without binding of its own would otherwise be called without the instance.
void add_method(nb::handle cls, const char* name, nb::object fn) {
    nb::object method = nb::steal(PyInstanceMethod_New(fn.ptr()));
    if (!method.is_valid()) throw nb::python_error();
    nb::setattr(cls, name, method);
}

// ----- JSON ----------------------------------------------------------------------------------

nb::object json_compact(nb::handle obj) {
    JsonText out;
    if (out.value(obj)) return out.build();
    return call_kw(attr(mod<"json">(), id<"dumps">()), {obj},
                   {{id<"separators">(), nb::make_tuple(",", ":")}, {id<"ensure_ascii">(), nb::bool_(false)}});
}

// The text is passed with its length, so it need not end in a null byte. It must be UTF-8, or
// making the str fails before json sees it.
nb::object json_loads(std::string_view text) {
    return call(attr(mod<"json">(), id<"loads">()), nb::str(text.data(), text.size()));
}

}  // namespace cx
