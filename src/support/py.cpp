#include "cx/py.hpp"

#include "cx/api.hpp"

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <vector>

namespace cx {

void raise(PyObject* type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

nb::object import(const char* dotted) { return nb::module_::import_(dotted); }

nb::object getattr_or(nb::handle obj, const char* name, nb::handle default_value) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(default_value);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object type_object(PyTypeObject* type) { return nb::borrow(reinterpret_cast<PyObject*>(type)); }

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

std::string py_type_name(nb::handle value) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

void check_exact(nb::handle value, PyTypeObject* type, const char* param) {
    if (Py_TYPE(value.ptr()) == type) return;
    raise(PyExc_TypeError, "%s must be %s, not %s", param, type->tp_name, py_type_name(value).c_str());
}

void check_exact_or_none(nb::handle value, PyTypeObject* type, const char* param) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    raise(PyExc_TypeError, "%s must be %s or None, not %s", param, type->tp_name, py_type_name(value).c_str());
}

nb::object logger(const char* name) { return call_method(mod<"logging">(), id<"getLogger">(), nb::str(name)); }

bool log_enabled(nb::handle lg, int level) {
    return truthy(call_method(lg, id<"isEnabledFor">(), nb::int_(level)));
}

void log_call(nb::handle lg, int level, const char* msg, nb::tuple args, nb::handle exc_info) {
    std::vector<PyObject*> call_args;
    nb::int_ lvl(level);
    nb::str text(msg);
    call_args.push_back(nullptr);  // vectorcall offset slot
    call_args.push_back(lg.ptr());
    call_args.push_back(lvl.ptr());
    call_args.push_back(text.ptr());
    for (nb::handle a : args) call_args.push_back(a.ptr());
    nb::object kwnames;
    if (exc_info.is_valid() && !exc_info.is_none()) {
        kwnames = nb::make_tuple(id<"exc_info">());
        call_args.push_back(exc_info.ptr());
    }
    const size_t npos = 3 + args.size();
    PyObject* r = PyObject_VectorcallMethod(id<"log">().ptr(), call_args.data() + 1,
                                            npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

nb::object env_text(const char* name) {
    return call_method(mod_attr<"os", "environ">(), id<"get">(), nb::str(name));
}

std::optional<std::string> env_get(const char* name) {
    nb::object v = env_text(name);
    if (v.is_none()) return std::nullopt;
    nb::bytes raw = nb::borrow<nb::bytes>(v.attr("encode")("utf-8", "surrogateescape"));
    return std::string(raw.c_str(), raw.size());
}

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

bool env_flag(const char* name, std::initializer_list<std::string_view> extra) {
    nb::object v = env_text(name);
    if (v.is_none()) return false;
    nb::object lowered = v.attr("strip")().attr("lower")();
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(lowered.ptr(), &n);
    if (!text) {  // undecodable bytes: not one of the switch words
        PyErr_Clear();
        return false;
    }
    std::string_view s(text, static_cast<size_t>(n));
    if (s == "1" || s == "true" || s == "yes") return true;
    for (auto e : extra)
        if (s == e) return true;
    return false;
}

nb::object make_dataclass(const char* module, const char* qualname, std::initializer_list<Field> fields,
                          bool frozen, nb::dict ns, const char* doc) {
    nb::object dataclasses = import("dataclasses");
    nb::object field_fn = dataclasses.attr("field");
    nb::list specs;
    for (const Field& f : fields) {
        if (!f.default_value.is_valid()) {
            specs.append(nb::make_tuple(f.name, f.type));
        } else if (f.default_factory) {
            nb::dict kw;
            kw["default_factory"] = f.default_value;
            specs.append(nb::make_tuple(f.name, f.type, field_fn(**kw)));
        } else {
            specs.append(nb::make_tuple(f.name, f.type, f.default_value));
        }
    }
    std::string qn(qualname);
    auto dot = qn.rfind('.');
    std::string name = dot == std::string::npos ? qn : qn.substr(dot + 1);
    nb::dict kw;
    kw["frozen"] = frozen;
    kw["namespace"] = ns;
    nb::object cls = dataclasses.attr("make_dataclass")(name, specs, **kw);
    cls.attr("__module__") = module;
    cls.attr("__qualname__") = qn;
    if (doc) cls.attr("__doc__") = doc;
    return cls;
}

void add_method(nb::handle cls, const char* name, nb::object fn) {
    nb::object method = nb::steal(PyInstanceMethod_New(fn.ptr()));
    if (!method.is_valid()) throw nb::python_error();
    nb::setattr(cls, name, method);
}

// ----- JSON ----------------------------------------------------------------------------------
namespace {

constexpr int kMaxNativeDepth = 64;

void append_escaped(std::string& out, const char* s, Py_ssize_t n) {
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Returns false when the tree holds something the json module must handle itself.
bool encode_native(std::string& out, PyObject* o, int depth) {
    if (depth > kMaxNativeDepth) return false;
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {  // lone surrogates: leave them to the json module
            PyErr_Clear();
            return false;
        }
        append_escaped(out, s, n);
        return true;
    }
    if (o == Py_None) { out += "null"; return true; }
    if (o == Py_True) { out += "true"; return true; }
    if (o == Py_False) { out += "false"; return true; }
    if (t == &PyLong_Type || t == &PyFloat_Type) {
        if (t == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(o))) return false;
        PyObject* r = PyObject_Repr(o);
        if (!r) throw nb::python_error();
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(r, &n);
        out.append(s, static_cast<size_t>(n));
        Py_DECREF(r);
        return true;
    }
    if (t == &PyDict_Type) {
        out.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (Py_TYPE(k) != &PyUnicode_Type) return false;
            if (!first) out.push_back(',');
            first = false;
            if (!encode_native(out, k, depth + 1)) return false;
            out.push_back(':');
            if (!encode_native(out, v, depth + 1)) return false;
        }
        out.push_back('}');
        return true;
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
        out.push_back('[');
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out.push_back(',');
            if (!encode_native(out, PySequence_Fast_GET_ITEM(o, i), depth + 1)) return false;
        }
        out.push_back(']');
        return true;
    }
    return false;
}

}  // namespace

nb::object json_compact(nb::handle obj) {
    std::string out;
    out.reserve(64);
    if (encode_native(out, obj.ptr(), 0)) return nb::str(out.data(), out.size());
    nb::dict kw;
    kw["separators"] = nb::make_tuple(",", ":");
    kw["ensure_ascii"] = false;
    return import("json").attr("dumps")(obj, **kw);
}

nb::object json_loads(std::string_view text) {
    return import("json").attr("loads")(nb::str(text.data(), text.size()));
}

}  // namespace cx
