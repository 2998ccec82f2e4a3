/*
 * Wraps nanobind functions so that Python tools see ordinary builtin functions or coroutine
 * functions, with readable signatures and with Python's wording when a call does not bind.
 * make_published reads a target's signature and documentation into a Published record, and a
 * PyCFunction or a CoroutineFunction is built on that record. Calls then run through
 * call_published to the target, and explain may replace a TypeError that comes back. Records stay
 * for the whole process, because method definitions, entry points and objects hold raw pointers to
 * them. Separately, documentation_first patches nanobind's own function types so that __doc__
 * gives the written documentation first.
 */
#include "cx/builtin.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <structmember.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace cx {
namespace {

// Splits at commas outside brackets and quotes.
std::vector<std::string> split_top(const std::string& s) {
    // For example, a, b=(1, 2), c='x,y' gives three pieces: the comma in the tuple is at depth 1
    // and the one in the string is under a quote.
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            cur += c;
            // An escaped character is copied together with its backslash, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    // An empty last piece is dropped, so an empty parameter list gives no items at all. An empty
    // piece between two commas is kept, and make_published has to deal with it.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// Position of " = " at the top level of one parameter, or npos.
size_t default_pos(const std::string& p) {
    // The spaces are part of the match: for b: str = 'x' the result is 6, the space before the
    // equals sign, and the caller skips 3 characters to reach the value.
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (depth == 0 && p.compare(i, 3, " = ") == 0) return i;
    }
    return std::string::npos;
}


// A function published from a nanobind function: the target every call goes to, and what the
// parameter list says, to explain a call that does not bind as Python would.
struct Param {
    std::string name;
    bool has_default = false;
};

struct Published {
    // ml_name and ml_doc are pointed into the name and doc strings below, so once a function
    // object exists the record must not move and those strings must not change. Records for
    // coroutine functions leave def empty.
    PyMethodDef def{};
    std::string name;
    std::string doc;          // the builtin's documentation: text signature line, then doc_text
    std::string doc_text;     // the target's documentation
    std::string params_text;  // "(a, b=1, *, c)"
    PyObject* target = nullptr;
    std::vector<Param> params;
    // Parameters from this index on are keyword-only. For (a, b=1, *, c) it is 2, while params
    // holds 3 entries.
    size_t n_positional = 0;
    bool explainable = false;  // no *args, **kwargs or positional-only parameters
};

// nanobind's signature line names each default as "\\N" (the repr of defaults[N]) or "\\=N" (the
// text given by nb::arg(...).sig(), defaults[N]); this puts the texts in.
std::string fill_defaults(const std::string& sig, nb::handle defaults) {
    // Without a tuple of defaults there is nothing to put in, and the signature is returned with
    // its markers.
    if (!PyTuple_Check(defaults.ptr())) return sig;
    const Py_ssize_t count = PyTuple_GET_SIZE(defaults.ptr());
    std::string out;
    size_t i = 0;
    while (i < sig.size()) {
        size_t at = sig.find(" = \\", i);
        if (at == std::string::npos) break;
        // Skips the space, equals sign, space and backslash just matched. With defaults (5,), the
        // text a: int = \0 becomes a: int = 5.
        size_t j = at + 4;
        const bool given = j < sig.size() && sig[j] == '=';
        if (given) ++j;
        size_t digits = j;
        while (digits < sig.size() && sig[digits] >= '0' && sig[digits] <= '9') ++digits;
        // Copies the text before the marker including the equals sign and its spaces, so that just
        // the value remains to be added.
        out.append(sig, i, at + 3 - i);
        i = digits;
        const Py_ssize_t index = digits > j ? std::stol(sig.substr(j, digits - j)) : -1;
        // A marker with no digits or with an index outside the tuple is copied unchanged. Since i
        // is already past it, the loop still moves forward.
        if (index < 0 || index >= count) {
            out.append(sig, at + 3, digits - at - 3);
            continue;
        }
        nb::handle value = PyTuple_GET_ITEM(defaults.ptr(), index);
        // A given text goes in as it is, without quotes; other values go in as their repr. Both
        // branches yield a new reference, released below once the UTF-8 buffer, which belongs to
        // the string object, has been copied.
        PyObject* text = given && PyUnicode_Check(value.ptr()) ? Py_NewRef(value.ptr()) : PyObject_Repr(value.ptr());
        const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        if (utf8) {
            out += utf8;
        } else {
            // A default whose repr fails must not stop publication or leave an exception pending,
            // so it is shown as an ellipsis.
            PyErr_Clear();
            out += "...";
        }
        Py_XDECREF(text);
    }
    out.append(sig, i, std::string::npos);
    return out;
}

// Reads the first overload's entry, in the order signature, documentation, defaults. When the
// attribute is absent or is not a filled tuple, both strings keep what the caller put in them; an
// error raised by the lookup is thrown on.
void describe(nb::handle fn, std::string& sig, std::string& doc) {
    nb::object described = attr_opt(fn, id<"__nb_signature__">());
    if (described.is_valid() && PyTuple_Check(described.ptr()) && PyTuple_GET_SIZE(described.ptr()) > 0) {
        nb::handle first = PyTuple_GET_ITEM(described.ptr(), 0);
        sig = nb::cast<std::string>(first[0]);
        if (!first[1].is_none()) doc = nb::cast<std::string>(first[1]);
        if (PyTuple_GET_SIZE(first.ptr()) > 2) sig = fill_defaults(sig, first[2]);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
}

// Builds the record that the publishing functions share, parsing the finished text signature
// rather than nanobind's own line, so annotations are already gone. The caller gets a raw pointer
// and keeps it for the process.
Published* make_published(nb::handle target, const char* name) {
    auto* p = new Published;
    std::string sig;
    describe(target, sig, p->doc_text);
    p->name = name;
    // The record owns this reference. It keeps the target alive after publication replaces the
    // module attribute that held it.
    p->target = target.inc_ref().ptr();
    p->params_text = text_signature(sig);
    p->explainable = true;
    bool keyword_only = false;
    // Strips the outer parentheses, which text_signature puts there even for an empty list, so the
    // subtraction cannot wrap.
    const std::string inner = p->params_text.substr(1, p->params_text.size() - 2);
    for (const std::string& item : split_top(inner)) {
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        // The bare star was handled above, so a leading star here means *args or **kwargs. explain
        // has no rules for these or for the slash, so the target's own error is kept for such
        // functions.
        if (item.empty() || item[0] == '*' || item == "/") {
            p->explainable = false;
            continue;
        }
        // Annotations are gone, so the first equals sign ends the name: b=1 gives the name b with
        // a default. Without one, eq is npos and substr takes the whole item.
        const size_t eq = item.find('=');
        p->params.push_back({item.substr(0, eq), eq != std::string::npos});
        if (!keyword_only) ++p->n_positional;
    }
    return p;
}

// The TypeError Python would raise for a call that does not bind to `p`'s parameters; false when
// the call binds (the target's own TypeError then stands).
bool explain(const Published& p, Py_ssize_t nargs, PyObject* kwnames) {
    const char* fn = p.name.c_str();
    const size_t n = p.params.size();
    // Must come first: it ensures nargs is at most n_positional, and so at most n, which keeps the
    // writes to bound in range. With (a, b=1, *, c), three positional arguments report that 2 are
    // taken but 3 were given.
    if (static_cast<size_t>(nargs) > p.n_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fn, p.n_positional,
                     p.n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return true;
    }
    std::vector<bool> bound(n, false);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = true;
    // kwnames is null when the call has no keywords. It holds just the names; their values follow
    // the positional arguments and are not needed here.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t found = n;
        for (size_t i = 0; i < n; ++i)
            if (PyUnicode_CompareWithASCIIString(key, p.params[i].name.c_str()) == 0) {
                found = i;
                break;
            }
        if (found == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
            return true;
        }
        // Catches a parameter filled by position and again by name: f(1, a=2) on (a, b=1) has
        // bound[0] set before the keyword a is reached.
        if (bound[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn,
                         p.params[found].name.c_str());
            return true;
        }
        bound[found] = true;
    }
    // Runs after all arguments are placed and reports the first gap, in parameter order. The index
    // decides between the positional and the keyword-only wording.
    for (size_t i = 0; i < n; ++i)
        if (!bound[i] && !p.params[i].has_default) {
            PyErr_Format(PyExc_TypeError,
                         i < p.n_positional ? "%s() missing 1 required positional argument: '%s'"
                                            : "%s() missing 1 required keyword-only argument: '%s'",
                         fn, p.params[i].name.c_str());
            return true;
        }
    return false;
}

// Forwards the call unchanged and looks at the parameters only after a TypeError, so a successful
// call pays nothing for the better messages. A TypeError from inside the target's body passes
// through explain too and is kept if the arguments bind.
PyObject* call_published(const Published& p, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* r = PyObject_Vectorcall(p.target, args, nargsf, kwnames);
    if (!r && p.explainable && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *trace;
        // Takes the pending error away so that explain can set its own. The three references are
        // then ours: they are released if a new error was set, or handed back by PyErr_Restore.
        PyErr_Fetch(&type, &value, &trace);
        if (explain(p, PyVectorcall_NARGS(nargsf), kwnames)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
        } else {
            PyErr_Restore(type, value, trace);
        }
    }
    return r;
}

// A function made by as_builtin: its bound object is a capsule of its Published record.
constexpr const char* kPublishedCapsule = "corvexa.builtin.published";

PyObject* forward_published(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* p = static_cast<Published*>(PyCapsule_GetPointer(capsule, kPublishedCapsule));
    // PyCapsule_GetPointer has already set an exception when it returns null, so returning null
    // passes that on.
    if (!p) return nullptr;
    return call_published(*p, args, static_cast<size_t>(nargs), kwnames);
}

// Each published function gets its own entry point, so that its `__self__` can be the module and
// the entry still finds its target. Entries live as long as the extension module's code.
constexpr size_t kMaxPublished = 160;
Published* g_published[kMaxPublished];
size_t g_used = 0;

// The slot number is a template argument because the self passed in is the module, shared by all
// its functions, and cannot tell which one was called.
template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_published(*g_published[I], args, static_cast<size_t>(nargs), kwnames);
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Instantiates entry for each index of the sequence, so that a slot number known only at run time
// can select a compiled function.
template <size_t... I>
constexpr auto entry_table(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{&entry<I>...};
}
constexpr auto kEntries = entry_table(std::make_index_sequence<kMaxPublished>());

// ----- coroutine functions: a callable that reads like a builtin function (a descriptor with a
// text signature, so inspect and stubtest take it for one) and carries the coroutine-function
// marks in its instance dictionary.

struct CoroutineFunction {
    // Has to stay first, since the object is used through PyObject pointers cast to this struct.
    PyObject_HEAD
    Published* spec;
    // Owned by the object, unlike spec. The interpreter finds this field and vectorcall through
    // the offsets in coroutine_function_members.
    PyObject* dict;
    vectorcallfunc vectorcall;
};

// nargsf is passed on whole, with any vectorcall offset flag; call_published takes the plain count
// out of it when it needs one. spec is null until as_coroutine_function sets it, as the allocator
// zero-fills the object.
PyObject* coroutine_function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    if (!f->spec) {
        PyErr_SetString(PyExc_TypeError, "uninitialised coroutine function");
        return nullptr;
    }
    return call_published(*f->spec, args, nargsf, kwnames);
}

// Returning the object itself means that no instance is bound: stored on a class and called
// through an instance, it gets the caller's arguments without a self.
PyObject* coroutine_function_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyObject* coroutine_function_repr(PyObject* self) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    return PyUnicode_FromFormat("<built-in coroutine function %s>", f->spec ? f->spec->name.c_str() : "?");
}

// Pickled by reference, like a builtin function: the name is looked up in its module.
PyObject* coroutine_function_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    if (!f->spec) {
        PyErr_SetString(PyExc_TypeError, "uninitialised coroutine function");
        return nullptr;
    }
    // A string from __reduce__ tells pickle to save a global of that name. The module comes from
    // the __module__ attribute set in as_coroutine_function, and the lookup there must give this
    // same object.
    return PyUnicode_FromString(f->spec->name.c_str());
}

int coroutine_function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<CoroutineFunction*>(self)->dict);
    // Instances of a heap type own a reference to their type, so the collector must be told of it
    // as well.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int coroutine_function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CoroutineFunction*>(self)->dict);
    return 0;
}

void coroutine_function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes before the fields are cleared, so the collector cannot visit a
    // half-destroyed object. The type is read before the memory is freed and released last, as the
    // instance held a reference to it. The record in spec is left alone.
    PyObject_GC_UnTrack(self);
    coroutine_function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef coroutine_function_methods[] = {
    {"__reduce__", coroutine_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec treats these member names specially and sets the type's dictionary and
// vectorcall offsets from them. Without the first, the attributes set in as_coroutine_function
// would have nowhere to go.
PyMemberDef coroutine_function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(CoroutineFunction, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CoroutineFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call lets tp_call reach the same vectorcall function, so both calling conventions
// behave alike.
PyType_Slot coroutine_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(coroutine_function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_function_dealloc)},
    {Py_tp_methods, coroutine_function_methods},
    {Py_tp_members, coroutine_function_members},
    {0, nullptr},
};

// Python code cannot create instances; as_coroutine_function allocates them directly. Garbage
// collection is on because the dictionary can take part in reference cycles.
PyType_Spec coroutine_function_spec = {
    "corvexa.builtin_coroutine_function", sizeof(CoroutineFunction), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL,
    coroutine_function_slots};

PyTypeObject* coroutine_function_type() {
    static PyObject* type = nullptr;
    return reinterpret_cast<PyTypeObject*>(kept(type, [] { return checked(PyType_FromSpec(&coroutine_function_spec)).release().ptr(); }));
}

// ----- documentation of nanobind functions

getattrofunc g_func_getattro = nullptr, g_method_getattro = nullptr, g_bound_getattro = nullptr;

// Runs on every attribute read of a patched type, so the cheap length test comes before the
// comparison.
bool is_doc_name(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 7 && PyUnicode_CompareWithASCIIString(name, "__doc__") == 0;
}

// The documentation text of a nanobind function from its __nb_signature__ ((signature, doc,
// defaults) per overload): the doc all documented overloads share, or their docs one after the
// other; nullptr without an error when none is documented.
PyObject* documentation_of(PyObject* self, getattrofunc original) {
    nb::str key("__nb_signature__");
    nb::object sigs = nb::steal(original(self, key.ptr()));
    if (!sigs.is_valid()) PyErr_Clear();  // nanobind's own rendering then
    if (!sigs.is_valid() || !PyTuple_Check(sigs.ptr())) return nullptr;
    nb::list docs;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sigs.ptr()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(sigs.ptr(), i);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) continue;
        PyObject* doc = PyTuple_GET_ITEM(entry, 1);
        if (!PyUnicode_Check(doc) || PyUnicode_GET_LENGTH(doc) == 0) continue;
        // Equal texts are added once: overloads documented A, B, A give A and B with a blank line
        // between. A failed comparison returns null with its error set, which the caller tells
        // apart from having no documentation.
        const int seen = PySequence_Contains(docs.ptr(), doc);
        if (seen < 0) return nullptr;
        if (!seen && PyList_Append(docs.ptr(), doc) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(docs.ptr()) == 0) return nullptr;
    if (PyList_GET_SIZE(docs.ptr()) == 1) return Py_NewRef(PyList_GET_ITEM(docs.ptr(), 0));
    nb::str separator("\n\n");
    return PyUnicode_Join(separator.ptr(), docs.ptr());
}

// The saved lookup is a template argument because the signature of tp_getattro has no room for
// extra data. Each patched type thus gets a function tied to its own original.
template <getattrofunc* Original>
PyObject* documentation_first_getattro(PyObject* self, PyObject* name) {
    if (is_doc_name(name)) {
        PyObject* doc = documentation_of(self, *Original);
        // Null with an error pending is returned as a failure; null without one falls through to
        // nanobind's own __doc__.
        if (doc || PyErr_Occurred()) return doc;
    }
    return (*Original)(self, name);
}

void replace_getattro(PyTypeObject* type, getattrofunc& original, getattrofunc replacement) {
    // Makes a repeated call harmless. Otherwise the replacement would be saved as its own original
    // and would call itself without end.
    if (type->tp_getattro == replacement) return;
    original = type->tp_getattro;
    type->tp_getattro = replacement;
    // Tells the interpreter to drop what it has cached for the type and its subclasses, as the
    // slot was changed directly.
    PyType_Modified(type);
}

// Does nothing when called; it is wrapped below just to obtain objects of nanobind's function
// types.
void documented_probe() {}

}  // namespace

// Finds the types from sample objects: a plain function, a method, and that method bound to None.
// Every check that can throw comes before the first replacement, so those failures leave the types
// untouched. The change is to the types, so it also reaches functions that already exist.
void documentation_first() {
    nb::object func = nb::cpp_function(&documented_probe);
    nb::object method = nb::cpp_function(&documented_probe, nb::is_method());
    PyTypeObject* method_type = Py_TYPE(method.ptr());
    if (!method_type->tp_descr_get) raise(PyExc_RuntimeError, "nanobind methods are no descriptors");
    nb::object bound = nb::steal(method_type->tp_descr_get(method.ptr(), Py_None, nullptr));
    if (!bound.is_valid()) throw nb::python_error();
    replace_getattro(Py_TYPE(func.ptr()), g_func_getattro, &documentation_first_getattro<&g_func_getattro>);
    // Where two samples share a type, it is patched once, so one replacement is not stacked on
    // another.
    if (method_type != Py_TYPE(func.ptr()))
        replace_getattro(method_type, g_method_getattro, &documentation_first_getattro<&g_method_getattro>);
    if (Py_TYPE(bound.ptr()) != method_type)
        replace_getattro(Py_TYPE(bound.ptr()), g_bound_getattro, &documentation_first_getattro<&g_bound_getattro>);
}

// Turns a typed signature into the form inspect reads: def f(a: int, b: str = 'x') -> None becomes
// (a, b='x'). The scan stops at the parenthesis matching the first one, which drops the return
// annotation, and it ignores parentheses inside quotes.
std::string text_signature(const std::string& sig) {
    auto open = sig.find('(');
    if (open == std::string::npos) return "()";
    int depth = 0;
    size_t close = open;
    char quote = 0;
    for (size_t i = open; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) {
            close = i;
            break;
        }
    }
    std::string out = "(";
    bool first = true;
    for (const std::string& p : split_top(sig.substr(open + 1, close - open - 1))) {
        std::string name = p, value;
        // The default is cut off before the colon is searched for, so a colon in the value does no
        // harm: b: dict = {'k': 1} gives b={'k': 1}.
        size_t eq = default_pos(p);
        if (eq != std::string::npos) {
            name = p.substr(0, eq);
            value = p.substr(eq + 3);
        }
        auto colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(0, colon);
        name = trim(name);
        if (!first) out += ", ";
        first = false;
        out += name;
        if (!value.empty()) {
            out += '=';  // appended apart: g++ 12 misreads "=" + text as an overlapping copy (-Wrestrict)
            out += trim(value);
        }
    }
    return out + ")";
}

nb::object as_builtin(nb::handle fn, const char* module, const char* name) {
    Published* p = make_published(fn, name);  // kept for the process: the interpreter points at it
    // CPython splits such a text at the line with two dashes: the part before becomes
    // __text_signature__, the rest __doc__. It must be complete before ml_doc takes its address.
    p->doc = p->name + p->params_text + "\n--\n\n" + p->doc_text;
    p->def.ml_name = p->name.c_str();
    // The flags below tell the interpreter to call with the fastcall and keywords arguments, so
    // the pointer is only stored as a PyCFunction. Flags and function signature must change
    // together.
    p->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_published));
    p->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    p->def.ml_doc = p->doc.c_str();
    // No destructor is given, so freeing the function and its capsule leaves the record in place.
    nb::object self = checked(PyCapsule_New(p, kPublishedCapsule, nullptr));
    nb::str mod_name(module);
    return checked(PyCFunction_NewEx(&p->def, self.ptr(), mod_name.ptr()));
}

// Replaces each named attribute, which must already exist in the module, with a builtin that
// forwards to it. Slots are shared by all calls in the process and are not given back.
void publish_builtins(nb::module_& m, std::initializer_list<const char*> names) {
    nb::object module_name = attr(m, id<"__name__">());
    for (const char* n : names) {
        nb::object target = m.attr(n);
        const size_t slot = g_used;
        if (slot == kMaxPublished) {  // out of entry points: the target itself is the bound object
            setattr(m, n, as_builtin(target, nb::cast<std::string>(module_name).c_str(), n));
            continue;
        }
        Published* p = make_published(target, n);
        // The module is the bound object, as for any builtin function of a module: plain qualname,
        // pickled by reference. The slot's own entry point finds the target.
        p->doc = p->name + "($module" + (p->params_text.size() > 2 ? ", " + p->params_text.substr(1) : ")") +
                 "\n--\n\n" + p->doc_text;
        p->def.ml_name = p->name.c_str();
        p->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[slot]));
        p->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        p->def.ml_doc = p->doc.c_str();
        g_published[slot] = p;
        ++g_used;
        setattr(m, n, checked(PyCFunction_NewEx(&p->def, m.ptr(), module_name.ptr())));
    }
}

nb::object as_coroutine_function(nb::handle fn, const char* module, const char* name) {
    // These are the marker objects that asyncio and inspect compare by identity in their
    // coroutine-function tests. A marker the running Python does not have is skipped below.
    nb::object asyncio_mark = attr_opt(mod<"asyncio.coroutines">(), id<"_is_coroutine">());
    nb::object inspect_mark = attr_opt(mod<"inspect">(), id<"_is_coroutine_mark">());
    Published* p = make_published(fn, name);
    // Direct allocation gets past the ban on instantiation. The new object has no vectorcall
    // function yet, so it must be set before anyone can call the object.
    nb::object out = checked(PyType_GenericAlloc(coroutine_function_type(), 0));
    auto* f = reinterpret_cast<CoroutineFunction*>(out.ptr());
    f->spec = p;  // kept for the process
    f->vectorcall = &coroutine_function_vectorcall;
    set_attr(out, id<"__name__">(), nb::str(name));
    set_attr(out, id<"__qualname__">(), nb::str(name));
    set_attr(out, id<"__module__">(), nb::str(module));
    set_attr(out, id<"__doc__">(), nb::str(p->doc_text.c_str()));
    set_attr(out, id<"__text_signature__">(), nb::str(p->params_text.c_str()));
    if (asyncio_mark.is_valid()) set_attr(out, id<"_is_coroutine">(), asyncio_mark);
    // The attribute is _is_coroutine_marker while its value comes from inspect's
    // _is_coroutine_mark; the two names differ and both must match inspect.
    if (inspect_mark.is_valid()) set_attr(out, id<"_is_coroutine_marker">(), inspect_mark);
    return out;
}

void publish_coroutine_functions(nb::module_& m, std::initializer_list<const char*> names) {
    const std::string module_name = nb::cast<std::string>(attr(m, id<"__name__">()));
    // Each original is read before its name is overwritten, and the new object's record keeps it
    // alive.
    for (const char* n : names) setattr(m, n, as_coroutine_function(m.attr(n), module_name.c_str(), n));
}

}  // namespace cx
