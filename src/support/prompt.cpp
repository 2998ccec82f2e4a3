/*
 * Renders prompts by joining sections into one Python string, with a newline between those that
 * are present. The Prompt constructor turns a Spec into Python strings once; render() then walks
 * the sections, collects references in a Text and lets take() copy them into a single allocation.
 * make_record() offers the same rendering through a dataclass whose build() reads the fields as
 * arguments. That build() refers to the Prompt by address, so the Prompt must stay in place as
 * long as the class is used.
 */
#include "cx/prompt.hpp"

#include "cx/py.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cx::prompt {
namespace {

// Returns a new reference that belongs to the caller; a handle made from it owns nothing.
PyObject* kept_text(const char* s) {
    PyObject* o = PyUnicode_FromString(s);
    if (!o) throw nb::python_error();
    return o;
}

nb::handle newline() {
    static PyObject* const p = kept_text("\n");
    return p;
}

nb::handle empty_text() {
    static PyObject* const p = kept_text("");
    return p;
}

// Getters take at most this many parameters (the record's build() reads them into an array).
constexpr size_t kMaxParams = 8;

template <class From, class To>
void widen(void* dst, Py_ssize_t at, const void* src, Py_ssize_t n) {
    const From* s = static_cast<const From*>(src);
    To* d = static_cast<To*>(dst) + at;
    for (Py_ssize_t i = 0; i < n; ++i) d[i] = s[i];
}

}  // namespace

// ----- Text ------------------------------------------------------------------------------------

void Text::add(nb::handle s, const char* what) {
    PyObject* o = s.ptr();
    if (!PyUnicode_Check(o)) raise(PyExc_TypeError, "%s must be str, not %s", what, py_type_name(s).c_str());
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw nb::python_error();
#endif
    // The slot has to exist before at(n_) can be assigned, and n_ rises last. The type check comes
    // before both, so a rejected argument leaves the Text unchanged.
    if (n_ >= kInline) more_.push_back(nullptr);
    // Takes its own reference: a module constant arrives borrowed from the module's dict and could
    // be replaced there before take().
    at(n_) = Py_NewRef(o);
    ++n_;
}

void Text::rollback(size_t mark) {
    while (n_ > mark) {
        --n_;
        Py_DECREF(at(n_));
    }
    if (n_ <= kInline) more_.clear();
    else more_.resize(n_ - kInline);
}

nb::object Text::take() const {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    for (size_t i = 0; i < n_; ++i) {
        PyObject* s = const_cast<PyObject*>(at(i));
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // Limits the total to a quarter of PY_SSIZE_T_MAX, as a character takes up to 4 bytes.
        // Subtracting length from the limit, rather than adding n to length, keeps the test itself
        // from overflowing.
        if (n > PY_SSIZE_T_MAX / 4 - length) {
            PyErr_NoMemory();
            throw nb::python_error();
        }
        length += n;
        maxchar = std::max<Py_UCS4>(maxchar, PyUnicode_MAX_CHAR_VALUE(s));
    }
    // Every piece is in canonical form, so the widest piece's kind is the result's kind.
    PyObject* out = PyUnicode_New(length, maxchar);
    if (!out) throw nb::python_error();
    const int kind = PyUnicode_KIND(out);
    void* data = PyUnicode_DATA(out);
    Py_ssize_t pos = 0;
    for (size_t i = 0; i < n_; ++i) {
        PyObject* s = const_cast<PyObject*>(at(i));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const int k = PyUnicode_KIND(s);
        const void* src = PyUnicode_DATA(s);
        // A kind equals its bytes per character, so pos * kind is a byte offset; widen() instead
        // counts pos in destination characters.
        if (k == kind) std::memcpy(static_cast<char*>(data) + pos * kind, src, static_cast<size_t>(n) * kind);
        else if (k == PyUnicode_1BYTE_KIND && kind == PyUnicode_2BYTE_KIND) widen<Py_UCS1, Py_UCS2>(data, pos, src, n);
        else if (k == PyUnicode_1BYTE_KIND) widen<Py_UCS1, Py_UCS4>(data, pos, src, n);
        else widen<Py_UCS2, Py_UCS4>(data, pos, src, n);
        pos += n;
    }
    return nb::steal(out);
}

// ----- annotations -----------------------------------------------------------------------------

nb::object ann_str(nb::handle) { return type_object(&PyUnicode_Type); }

nb::object ann_optional_str(nb::handle) {
    return nb::borrow(mod_attr<"typing", "Optional">())[type_object(&PyUnicode_Type)];
}

nb::object ann_dict_str_any(nb::handle) {
    return type_object(&PyDict_Type)[nb::make_tuple(type_object(&PyUnicode_Type), mod_attr<"typing", "Any">())];
}

nb::object ann_optional_list_str(nb::handle) {
    nb::object list_str = type_object(&PyList_Type)[type_object(&PyUnicode_Type)];
    return nb::borrow(mod_attr<"typing", "Optional">())[list_str];
}

// ----- Prompt ----------------------------------------------------------------------------------

Prompt::Prompt(nb::module_& m, const Spec& spec) : spec_(spec), module_(m.ptr()), dict_(PyModule_GetDict(m.ptr())) {
    if (spec.getter.params.size() > kMaxParams) throw std::logic_error("too many prompt parameters");
    Py_INCREF(module_);
    Py_INCREF(dict_);
    for (const table::Param& p : spec.getter.params) names_.push_back(intern_forever(p.name));
    for (const Section& s : spec.sections) {
        Compiled c{s.kind, nullptr, nullptr, nullptr, s.fallback_is_text, s.param, s.optional, s.custom};
        switch (s.kind) {
            // A Constant keeps only its name and is looked up at each render, so a changed module
            // attribute takes effect; a Literal keeps the text itself.
            case Section::Constant: c.text = intern_forever(s.text); break;
            case Section::Literal: c.text = kept_text(s.text); break;
            case Section::Built:
                c.text = kept_text(s.text);
                c.tail = kept_text(s.tail);
                if (s.fallback) c.fallback = s.fallback_is_text ? kept_text(s.fallback) : intern_forever(s.fallback);
                break;
            case Section::Custom: break;
        }
        sections_.push_back(c);
    }
}

nb::handle Prompt::constant(nb::handle name) const {
    PyObject* v = PyDict_GetItemWithError(dict_, name.ptr());
    if (v) return v;
    if (PyErr_Occurred()) throw nb::python_error();
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(module_), name.ptr());
    throw nb::python_error();
}

// The argument of a Built section must already be None or a str, since PyUnicode_GET_LENGTH does
// not check the type; build() runs table::check before it calls this.
nb::object Prompt::render(const nb::handle* args) const {
    Text out;
    bool first = true;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Compiled& s = sections_[i];
        // Taken before the newline, so dropping an absent section drops its separator too: A,
        // absent, C gives A, newline, C. While first is still true no newline is added, so an
        // absent opening section leaves no blank line.
        const size_t mark = out.mark();
        if (!first) out.add(newline());
        bool present = true;
        switch (s.kind) {
            case Section::Constant: out.add(constant(s.text), spec_.sections[i].text); break;
            case Section::Literal: out.add(s.text); break;
            case Section::Built: {
                nb::handle value = args[s.param];
                // None and the empty string count alike. An optional section then disappears;
                // otherwise the fallback fills in or, without one, nothing stands between text and
                // tail.
                const bool empty = value.is_none() || PyUnicode_GET_LENGTH(value.ptr()) == 0;
                if (empty && s.optional) {
                    present = false;
                    break;
                }
                // Names the value in the type error of add(); it switches to the constant's name
                // when the value comes from one.
                const char* what = spec_.getter.params[s.param].name;
                if (empty) {
                    if (!s.fallback) value = empty_text();
                    else if (s.fallback_is_text) value = s.fallback;
                    else value = constant(s.fallback), what = spec_.sections[i].fallback;
                }
                out.add(s.text);
                out.add(value, what);
                out.add(s.tail);
                break;
            }
            // A custom section may add pieces and still return false; the rollback below removes
            // them.
            case Section::Custom: present = s.custom(out, *this, args); break;
        }
        if (present) first = false;
        else out.rollback(mark);
    }
    return out.take();
}

nb::object Prompt::make_record(nb::module_& m) const {
    const Record& r = *spec_.record;
    const auto& params = spec_.getter.params;
    if (r.fields.size() != params.size()) throw std::logic_error("record and getter differ");
    nb::handle dataclasses = mod<"dataclasses">();
    nb::list specs;
    for (size_t i = 0; i < params.size(); ++i) {
        nb::object name = nb::borrow(names_[i]);
        nb::object annotation = r.fields[i].annotation(m);
        switch (r.fields[i].kind) {
            case Field::Same:
                specs.append(nb::make_tuple(name, annotation, table::default_of(params[i])));
                break;
            case Field::DictFactory:
            case Field::ListFactory: {
                // dataclasses rejects a plain list or dict as a default; a factory gives each
                // record its own.
                nb::object factory = type_object(r.fields[i].kind == Field::DictFactory ? &PyDict_Type : &PyList_Type);
                nb::object field = call_kw(attr(dataclasses, id<"field">()), {}, {{id<"default_factory">(), factory}});
                specs.append(nb::make_tuple(name, annotation, field));
                break;
            }
        }
    }
    nb::object cls = call_kw(attr(dataclasses, id<"make_dataclass">()), {nb::str(r.qualname), specs},
                             {{id<"namespace">(), nb::dict()}});
    // pickle looks a class up by its module and qualified name, and make_dataclass is not told
    // about m.
    set_attr(cls, id<"__module__">(), attr(m, id<"__name__">()));
    set_attr(cls, id<"__qualname__">(), nb::str(r.qualname));
    set_attr(cls, id<"__doc__">(), nb::str(r.doc));

    const Prompt* self = this;
    auto build = [self](nb::handle record) -> nb::object {
        const size_t n = self->names_.size();
        // values owns the attributes while args only borrows them, so it must live until render()
        // returns.
        nb::object values[kMaxParams];
        nb::handle args[kMaxParams];
        for (size_t i = 0; i < n; ++i) {
            values[i] = attr(record, self->names_[i]);
            args[i] = values[i];
        }
        table::check(self->spec_.getter.params, args);
        return self->render(args);
    };
    add_method(cls, "build",
               nb::cpp_function(std::move(build), nb::name("build"), nb::arg("self"), nb::sig("def build(self) -> str"),
                                r.build_doc));
    return cls;
}

nb::handle keep(const char* text) { return kept_text(text); }

// render() looks Constant sections up by name in the module, so those names must be set before the
// first render, though not before the Prompt is constructed.
void set_constants(nb::module_& m, std::span<const Constant> constants) {
    for (const Constant& c : constants) m.attr(c.name) = nb::str(c.text);
}

}  // namespace cx::prompt
