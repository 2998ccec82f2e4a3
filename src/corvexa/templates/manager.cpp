// Client templates: one YAML file per configuration under <root>/<client>/<name>_config.yaml,
// read with PyYAML's safe loader and turned into typed records (dataclasses) whose fields and
// operations are what the network builder and the agents read.
//
// Every record is described by a table of fields (YAML key = attribute name, kind, default);
// one generic routine converts a parsed mapping into a record, checking each value's type and
// naming the file and the key path of any bad value. A YAML null counts as an absent key.
// Parsed files are cached per path and re-read when the file's stat stamp (mtime, size, inode)
// changes: the tuning pipeline edits these files in place.
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/client.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"
#include "cx/yamldoc.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace nb = nanobind;
using cx::id;

namespace {

// ----- field tables ---------------------------------------------------------------------------

enum class K : unsigned char {
    Text,           // str ("" default); a list of str is rendered as "- item" lines
    OptText,        // str or None
    Bool,           // bool (default in `flag`)
    // The default is stored in a double and cast back by default_of, so 10 is kept as 10.0 and
    // comes out as the Python int 10.
    Int,            // int (default in `num`)
    OptInt,         // int or None
    Float,          // int or float, kept as float (default in `num`)
    OptFloat,       // int or float, or None
    TextList,       // list of str
    TextMap,        // mapping str -> str
    AnyMap,         // mapping with str keys, any values (copied)
    Any,            // any YAML value (copied), None default
    Record,         // nested record (a default record when absent)
    OptRecord,      // nested record or None
    // A null item in the list is dropped, whereas a null entry in a RecordMap becomes a default
    // record.
    RecordList,     // list of nested records
    RecordMap,      // mapping str -> nested record
    RecordListMap,  // mapping str -> list of nested records
    RecordMapMap,   // mapping str -> mapping str -> nested record
};

// Each value indexes kClasses, State::classes and State::keys, so the order here must be the order
// of the entries in kClasses. The static_assert after that table compares only the counts: two
// swapped entries would still compile and would build records from the wrong fields. A class named
// by a K::Record field must also come before the class that holds it, because make_record_class
// reads the nested class object while it makes the outer one.
enum C : int {
    kAgentStyleConfig,
    kStyleConfig,
    kAccessFilter,
    kPromptSection,
    kAccessConfig,
    kAgentProviderConfig,
    kProviderTemplateConfig,
    kMCPServerSpec,
    kMCPConfig,
    kRoutingRules,
    kTriageConfig,
    kLocation,
    kSchedulingConfig,
    kEscalationConfig,
    kAgentMetadataConfig,
    kMultiAgentConfig,
    kFlowConfig,
    kInterviewConfig,
    kConfirmationConfig,
    kContextDefaults,
    kAnswerConfig,
    kContactChannel,
    kFaqEntry,
    kUsageConfig,
    kRagConfig,
    kDocumentConfig,
    kDataSource,
    kKnowledgeConfig,
    kTicketType,
    kFeedbackConfig,
    kOnboardingFieldConfig,
    kOnboardingConfig,
    kClassCount
};

// Agent limits a map's keys to the twelve names in kAgentKeys; McpAgent accepts the same names
// without "farewell"; Any accepts each key that is text. check_map_key applies the limit.
enum class Keys : unsigned char { Any, Agent, McpAgent };

// The tables fill this struct by position, so a row that sets a late member has to spell out the
// ones before it. In {"agents", K::RecordMap, kAgentStyleConfig, 0, false, "", Keys::Agent} the 0,
// false and "" are only there to reach `keys`. Reordering the members would silently change the
// meaning of the rows.
struct F {
    const char* key;
    K kind;
    // Stays -1 for kinds without a nested record; convert passes it on as an index into kClasses,
    // so a Record, OptRecord, RecordList, RecordMap, RecordListMap or RecordMapMap row must set
    // it.
    int cls = -1;           // nested record class
    double num = 0;         // Int / Float default
    bool flag = false;      // Bool default
    const char* text = "";  // Text default
    Keys keys = Keys::Any;  // the keys a map may hold
};

// Declared early because the Check signature in Cls needs it, while its definition comes with the
// error helpers.
struct Ctx;
using Check = void (*)(nb::dict& kw, nb::handle raw, Ctx& c);
using Make = nb::object (*)(nb::dict& kw);

// build reads a Cls in a fixed order: the fields are converted into a kw dict, `check` may then
// refuse or replace values in kw, and only after that does `make` or the plain attribute loop turn
// kw into an object. A check therefore sees every field present, with defaults already filled in.
struct Cls {
    const char* name;  // dotted for a record of another component
    std::span<const F> fields;
    const char* doc;
    const char* scalar_key = nullptr;  // a bare str stands for {scalar_key: str}
    // Gets the converted values in kw and also the raw mapping, which still shows keys that are
    // not in the field table, such as "api_key".
    Check check = nullptr;             // semantic checks after the fields are converted
    // The record belongs to the component that uses it: the fields (as written in YAML) are
    // turned into that component's own record, and no class of that name is made here.
    Make make = nullptr;
};
// Declared ahead of its definition because record_of and build index the table, while the table
// itself needs the addresses of check and make functions that are defined after them. The size is
// unknown until the definition, so std::size works only below it.
extern const Cls kClasses[];

// ----- module state ---------------------------------------------------------------------------

struct State {
    // The slot of a record that has a `make` function stays null, because no class is created for
    // it here. Such a record must not be used in a K::Record field, whose default is made by
    // calling cls_of.
    PyObject* classes[kClassCount] = {};
    // Filled for every table entry, including those with a `make` function, since build looks
    // values up through these names for all records. Position i here is position i in the record's
    // field table.
    std::vector<PyObject*> keys[kClassCount];  // interned field names, in table order
    PyObject* error = nullptr;        // TemplateConfigError
    // A null pointer until configure_template_manager runs; client_folder then uses "." as the
    // root.
    PyObject* root = nullptr;         // str; None until configured
    // A null pointer until configured, in which case default_client answers "standard".
    PyObject* default_client = nullptr;
    PyObject* cache = nullptr;        // dict path -> (stat stamp, parsed document)
};
// The function-local static is created on first use, so no order of initialisation between
// translation units matters.
State& st() {
    static State s;
    return s;
}
nb::handle cls_of(int c) { return st().classes[c]; }

// The order is also the order in which check_map_key lists the valid keys in its error message.
constexpr const char* kAgentKeys[] = {"triage",     "flow",         "interview", "answer",     "knowledge",
                                      "confirmation", "usage",      "onboarding", "scheduling", "escalation",
                                      "feedback",   "farewell"};

// `key` must be a str: the comparison below is only defined for Unicode objects. check_map_key
// makes that test before it calls here.
bool is_agent_key(nb::handle key, bool mcp) {
    for (const char* k : kAgentKeys) {
        // With `mcp` set, "farewell" is passed over, so it comes out as unknown just like a
        // misspelt key.
        if (mcp && std::string_view(k) == "farewell") continue;
        if (PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) return true;
    }
    return false;
}

// ----- errors ---------------------------------------------------------------------------------

struct Ctx {
    // One step of the key path, kept cheap: the text is made only when an error is reported.
    struct Part {
        const char* key = nullptr;  // a field name
        // Borrowed from the mapping being walked, so that mapping must outlive the Push that
        // refers to it.
        PyObject* name = nullptr;   // a mapping key (borrowed; alive while the step is)
        Py_ssize_t index = -1;      // a list position
    };
    // Wrapping the position in its own type keeps the Push overloads apart: a bare 0 could
    // otherwise also be taken as a null `const char*`.
    struct Index {
        Py_ssize_t i;
    };
    // Set by load_file before any conversion starts, since fail puts it into each error message.
    nb::object file;  // str: the path as the os functions take it
    std::vector<Part> path;
    bool collect_unknown = true;       // only when the file was parsed now
    // Kept as finished text, not as Parts, because the path steps are popped before load_file logs
    // the list.
    std::vector<std::string> unknown;  // unknown keys seen (full key paths)

    std::string where() const;
    // Adds a path step for the length of a scope. The destructor also runs while an exception
    // unwinds, and locals are destroyed in reverse order, so nested steps come off in the right
    // order. Give each Push a name: an unnamed temporary would be popped at the end of its own
    // statement.
    struct Push {
        Ctx& c;
        Push(Ctx& c_, const char* key) : c(c_) { c.path.push_back({key, nullptr, -1}); }
        Push(Ctx& c_, nb::handle name) : c(c_) { c.path.push_back({nullptr, name.ptr(), -1}); }
        Push(Ctx& c_, Index at) : c(c_) { c.path.push_back({nullptr, nullptr, at.i}); }
        ~Push() { c.path.pop_back(); }
    };
};

using cx::utf8;

// Text keys are shown as they are, others through repr, because YAML allows keys such as 1 or
// true. A key 1 appears in a path as 1.
std::string key_text(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) return utf8(key);
    return utf8(cx::checked(PyObject_Repr(key.ptr())));
}

// Joins the steps with dots and appends list positions in brackets without a dot. The steps
// "servers", index 2, "url" give servers[2].url; an empty path gives an empty text.
std::string Ctx::where() const {
    std::string out;
    for (const Part& p : path) {
        if (p.index >= 0) {
            out += "[" + std::to_string(p.index) + "]";
            continue;
        }
        if (!out.empty()) out += '.';
        out += p.key ? std::string(p.key) : key_text(p.name);
    }
    return out;
}

// Raises TemplateConfigError("<file>: key '<key path>': <msg>").
[[noreturn]] void fail(Ctx& c, const std::string& msg) { cx::yamldoc::raise_error(c.file, c.where(), msg); }

// Names follow YAML, not Python. bool is tested before int because Python's bool is a subclass of
// int, so true would otherwise be reported as "int". Types outside the list, such as a date, fall
// back to the Python type name.
const char* kind_name(nb::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return "bool";
    if (PyLong_Check(v.ptr())) return "int";
    if (PyFloat_Check(v.ptr())) return "float";
    if (PyUnicode_Check(v.ptr())) return "text";
    if (PyList_Check(v.ptr())) return "list";
    if (PyDict_Check(v.ptr())) return "mapping";
    return Py_TYPE(v.ptr())->tp_name;
}

// Call it while the Push of the bad value is still alive, since the key path is read at that
// moment.
[[noreturn]] void wrong(Ctx& c, const char* expected, nb::handle v) {
    fail(c, std::string("expected ") + expected + ", got " + kind_name(v));
}

// ----- value conversion -----------------------------------------------------------------------

// A new copy of plain YAML data: mappings and lists copied all the way down, scalars shared.
nb::object copy_data(nb::handle v) {
    // The parsed document stays in the cache and is used again by later loads. Copying here is
    // what lets a caller or a check change a record's mappings without changing what the next load
    // sees.
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        for (auto [k, x] : nb::borrow<nb::dict>(v)) out[k] = copy_data(x);
        return out;
    }
    if (PyList_Check(v.ptr())) {
        nb::list out;
        for (nb::handle x : nb::borrow<nb::list>(v)) out.append(copy_data(x));
        return out;
    }
    return nb::borrow(v);
}

// datetime.datetime is a subclass of date, so YAML timestamps with a time of day are accepted here
// as well.
bool is_date(nb::handle v) {
    return PyObject_IsInstance(v.ptr(), cx::mod_attr<"datetime", "date">().ptr()) == 1;
}

// Gives a str in each accepted case: text as it is, a date in ISO form, a list as one line per
// item. The list ["a", null, "b"] becomes "- a\n- b"; an empty list becomes an empty text.
nb::object text_of(nb::handle v, Ctx& c) {
    if (PyUnicode_Check(v.ptr())) return nb::borrow(v);
    // An unquoted date in YAML (2025-03-10) is meant as text.
    if (is_date(v)) return cx::call_method(v, id<"isoformat">());
    if (PyList_Check(v.ptr())) {
        nb::list lines;
        Py_ssize_t i = 0;
        for (nb::handle item : nb::borrow<nb::list>(v)) {
            // The position is advanced before the null test, so items after a skipped null still
            // report their place in the YAML list.
            Ctx::Push p(c, Ctx::Index{i++});
            if (item.is_none()) continue;
            if (!PyUnicode_Check(item.ptr())) wrong(c, "text", item);
            lines.append(cx::concat({nb::str("- "), item}));
        }
        return cx::join("\n", lines);
    }
    wrong(c, "text or a list of texts", v);
}

// The stricter sibling of text_of: a list is refused. Used for optional texts, items of text lists
// and values of text maps, where joined lines would have no meaning.
nb::object plain_text(nb::handle v, Ctx& c) {
    if (PyUnicode_Check(v.ptr())) return nb::borrow(v);
    if (is_date(v)) return cx::call_method(v, id<"isoformat">());
    wrong(c, "text", v);
}

// The result is another reference to the same dict, not a copy, so changing it changes the value
// that was passed in. check_escalation relies on this.
nb::dict mapping_of(nb::handle v, Ctx& c) {
    if (!PyDict_Check(v.ptr())) wrong(c, "a mapping", v);
    return nb::borrow<nb::dict>(v);
}

// Callers run it before they push the key, so a bad key is reported at the path of the map that
// holds it, with the key itself in the message.
void check_map_key(nb::handle k, Keys keys, Ctx& c) {
    if (!PyUnicode_Check(k.ptr())) fail(c, "keys must be text, got " + std::string(kind_name(k)) + " " + key_text(k));
    // Even with Keys::Any the key has been required to be text by now, which the code after this
    // call depends on.
    if (keys == Keys::Any) return;
    if (!is_agent_key(k, keys == Keys::McpAgent)) {
        std::string valid;
        for (const char* a : kAgentKeys) {
            if (keys == Keys::McpAgent && std::string_view(a) == "farewell") continue;
            // The separator goes in front of each name but the first, when `valid` is still empty.
            valid += valid.empty() ? "" : ", ";
            valid += a;
        }
        fail(c, "unknown agent key '" + key_text(k) + "' (valid keys: " + valid + ")");
    }
}

// Declared here because record_of and build call each other through convert: a record's fields may
// hold further records.
nb::object build(int cls, nb::handle raw, Ctx& c);

// Turns a mapping, or a bare text for classes with a scalar_key, into a record. For Location,
// whose scalar_key is "name", the text "Centro" is built as if {name: "Centro"} had been written,
// so defaults and checks apply to both forms alike.
nb::object record_of(int cls, nb::handle v, Ctx& c) {
    const char* scalar = kClasses[cls].scalar_key;
    if (scalar && PyUnicode_Check(v.ptr())) {
        nb::dict d;
        d[scalar] = v;
        return build(cls, d, c);
    }
    // The message mentions the text form only for classes that accept it.
    if (!PyDict_Check(v.ptr())) wrong(c, scalar ? "a mapping or a text" : "a mapping", v);
    return build(cls, v, c);
}

// A bare text given in place of the whole list counts as a list with one entry, but only for
// classes with a scalar_key. `data_sources: Sales` gives one DataSource named "Sales"; for a class
// without that key, a text here is an error.
nb::list record_list(int cls, nb::handle v, Ctx& c) {
    nb::list out;
    if (kClasses[cls].scalar_key && PyUnicode_Check(v.ptr())) {
        out.append(record_of(cls, v, c));
        return out;
    }
    if (!PyList_Check(v.ptr())) wrong(c, "a list", v);
    Py_ssize_t i = 0;
    for (nb::handle item : nb::borrow<nb::list>(v)) {
        Ctx::Push p(c, Ctx::Index{i++});
        // A null item is dropped, not turned into a default record, so the result can be shorter
        // than the YAML list.
        if (item.is_none()) continue;
        out.append(record_of(cls, item, c));
    }
    return out;
}

// Converts one value that is present and not null; build deals with absent and null values before
// it calls here. Containers in the result are new objects, so they share no dict or list with the
// cached document. The caller must have pushed the field's name, because errors take their path
// from `c`.
nb::object convert(const F& f, nb::handle v, Ctx& c) {
    switch (f.kind) {
        case K::Text: return text_of(v, c);
        case K::OptText: return plain_text(v, c);
        case K::Bool:
            if (!PyBool_Check(v.ptr())) wrong(c, "true or false", v);
            return nb::borrow(v);
        case K::Int:
        case K::OptInt:
            // Python's bool passes PyLong_Check, so it is excluded by hand: without that, `true`
            // would be accepted as the integer 1.
            if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) wrong(c, "an integer", v);
            return nb::borrow(v);
        case K::Float:
        case K::OptFloat:
            if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))) wrong(c, "a number", v);
            // Integers become floats here, so `30` and `30.0` give the same field value.
            if (PyObject* x = PyNumber_Float(v.ptr())) return nb::steal(x);
            // A YAML integer has no size limit: one with 400 digits makes the conversion raise
            // OverflowError. Only that error is turned into a template error with a key path;
            // others are passed on as they are.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            // The pending Python error has to be cleared before fail raises another one in its
            // place.
            PyErr_Clear();
            fail(c, "the number is too large");
        case K::TextList: {
            if (!PyList_Check(v.ptr())) wrong(c, "a list of texts", v);
            nb::list out;
            Py_ssize_t i = 0;
            for (nb::handle item : nb::borrow<nb::list>(v)) {
                Ctx::Push p(c, Ctx::Index{i++});
                if (item.is_none()) continue;
                out.append(plain_text(item, c));
            }
            return out;
        }
        case K::TextMap: {
            nb::dict out;
            for (auto [k, x] : mapping_of(v, c)) {
                check_map_key(k, f.keys, c);
                Ctx::Push p(c, k);
                // A null value leaves the key out of the result altogether, in line with null
                // meaning absent.
                if (x.is_none()) continue;
                out[k] = plain_text(x, c);
            }
            return out;
        }
        case K::AnyMap: {
            nb::dict m = mapping_of(v, c);
            // Only the keys of the top level are checked; mappings nested in the values may have
            // keys of other types.
            for (auto [k, x] : m) check_map_key(k, f.keys, c);
            return copy_data(m);
        }
        case K::Any: return copy_data(v);
        case K::Record:
        case K::OptRecord: return record_of(f.cls, v, c);
        case K::RecordList: return record_list(f.cls, v, c);
        case K::RecordMap: {
            nb::dict out;
            for (auto [k, x] : mapping_of(v, c)) {
                check_map_key(k, f.keys, c);
                Ctx::Push p(c, k);
                // A null entry is still an entry: the key stays and gets a record of defaults,
                // built from an empty mapping so that the class's check and make functions run
                // too.
                out[k] = x.is_none() ? build(f.cls, nb::dict(), c) : record_of(f.cls, x, c);
            }
            return out;
        }
        case K::RecordListMap: {
            nb::dict out;
            for (auto [k, x] : mapping_of(v, c)) {
                check_map_key(k, f.keys, c);
                Ctx::Push p(c, k);
                // A key with a null value is kept with an empty list, while null items inside a
                // list are dropped by record_list.
                out[k] = x.is_none() ? nb::list() : record_list(f.cls, x, c);
            }
            return out;
        }
        case K::RecordMapMap: {
            nb::dict out;
            for (auto [k, x] : mapping_of(v, c)) {
                check_map_key(k, f.keys, c);
                Ctx::Push p(c, k);
                nb::dict inner;
                if (!x.is_none()) {
                    for (auto [k2, y] : mapping_of(x, c)) {
                        // The keys of the outer map may be limited by the field's table row, but
                        // those of the inner map are free as long as they are text.
                        check_map_key(k2, Keys::Any, c);
                        Ctx::Push p2(c, k2);
                        inner[k2] = y.is_none() ? build(f.cls, nb::dict(), c) : record_of(f.cls, y, c);
                    }
                }
                // Stored for a null outer value too, so that key maps to an empty dict.
                out[k] = inner;
            }
            return out;
        }
    }
    // Each kind in K has a case that returns or raises, so control gets here only if a kind is
    // added to the enum without a case of its own.
    fail(c, "unsupported field kind");
}

// Makes a new object on each call for lists, dicts and nested records, so two records never share
// a mutable default. Optional kinds and K::Any end in the last case as None.
nb::object default_of(const F& f) {
    switch (f.kind) {
        case K::Text: return nb::str(f.text);
        case K::Bool: return nb::bool_(f.flag);
        case K::Int: return nb::int_(static_cast<long long>(f.num));
        case K::Float: return nb::float_(f.num);
        case K::TextList:
        case K::RecordList: return nb::list();
        case K::TextMap:
        case K::AnyMap:
        case K::RecordMap:
        case K::RecordListMap:
        case K::RecordMapMap: return nb::dict();
        // Calls the dataclass without arguments, so its own field defaults apply. The class object
        // must exist by then, which the order of the tables provides.
        case K::Record: return cx::call(cls_of(f.cls));
        default: return nb::none();
    }
}

// Makes one record from a raw mapping, which must be a dict; callers test that first. An empty
// dict is valid and gives the defaults, though a check may still refuse them, for instance when a
// required text is empty.
nb::object build(int cls, nb::handle raw, Ctx& c) {
    const Cls& k = kClasses[cls];
    nb::dict kw;
    // Kept apart from kw: the raw mapping may belong to the cached document and must not be
    // changed, while kw is new and belongs to this call.
    nb::dict m = nb::borrow<nb::dict>(raw);
    const std::vector<PyObject*>& names = st().keys[cls];
    // Walks the table, not the mapping, so every field ends up in kw whether or not the file names
    // it.
    for (size_t i = 0; i < k.fields.size(); ++i) {
        const F& f = k.fields[i];
        PyObject* v = PyDict_GetItemWithError(m.ptr(), names[i]);  // borrowed
        // A null result means either "no such key" or a failed lookup; only the pending error
        // tells them apart.
        if (!v && PyErr_Occurred()) throw nb::python_error();
        Ctx::Push p(c, f.key);
        // Defaults do not pass through convert, so the tables must hold defaults that already have
        // the right type.
        nb::object value = (!v || v == Py_None) ? default_of(f) : convert(f, v, c);
        if (PyDict_SetItem(kw.ptr(), names[i], value.ptr()) < 0) throw nb::python_error();
    }
    // For a document that came from the cache the loop runs over an empty dict, which keeps the
    // same warning from being repeated on each load. Keys that are not text match no field and are
    // reported as unknown.
    for (auto [key, value] : c.collect_unknown ? m : nb::dict()) {
        bool known = false;
        if (PyUnicode_Check(key.ptr()))
            for (const F& f : k.fields)
                if (PyUnicode_CompareWithASCIIString(key.ptr(), f.key) == 0) known = true;
        // An API key written into a provider entry is refused by its check, not ignored.
        if (!known && !(cls == kAgentProviderConfig && PyUnicode_Check(key.ptr()) &&
                        PyUnicode_CompareWithASCIIString(key.ptr(), "api_key") == 0)) {
            Ctx::Push p(c, key);
            c.unknown.push_back(c.where());
        }
    }
    // Has to follow the field loop, because the checks read fields from kw by name, and to precede
    // the construction below, because some of them put new values into kw.
    if (k.check) k.check(kw, m, c);
    // A record with a `make` function ends here: it has no class in State, so the code below would
    // have no type to allocate.
    if (k.make) return k.make(kw);
    // Every field is set, in field order, so the instance is what the generated __init__ would
    // make (the records have no __post_init__ and no slots). Set attribute by attribute: from
    // 3.13 on, an instance keeps its attributes inline and reads ignore a __dict__ put in place.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st().classes[cls]);
    nb::object obj = nb::steal(type->tp_alloc(type, 0));
    if (!obj.is_valid()) throw nb::python_error();
    // Values are taken from kw again instead of being remembered from the first loop, so
    // replacements made by a check, such as the cleaned "keywords" of the triage record, reach the
    // instance.
    for (size_t i = 0; i < k.fields.size(); ++i) {
        nb::object value = nb::borrow(PyDict_GetItemWithError(kw.ptr(), names[i]));
        if (!value.is_valid()) {
            // A missing key without a pending error would otherwise throw with no Python exception
            // set. It can only arise if a check removed a field from kw.
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, names[i]);
            throw nb::python_error();
        }
        if (PyObject_GenericSetAttr(obj.ptr(), names[i], value.ptr()) < 0) throw nb::python_error();
    }
    return obj;
}

// ----- semantic checks ------------------------------------------------------------------------

// An int's value, clamped to the range of long long (a YAML 10**30 must not raise OverflowError).
long long int_value(PyObject* v) {
    // The flag is +1 or -1 when the value does not fit. 10**30 gives LLONG_MAX, which the range
    // tests in the checks then treat like other large numbers.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    // -1 is a legal value as well as the error mark, so the pending error decides.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// Anything that is not text counts as empty, so an optional field left at None is covered by the
// same test.
bool empty_text(nb::handle v) { return !PyUnicode_Check(v.ptr()) || PyUnicode_GET_LENGTH(v.ptr()) == 0; }

// `key` must be a field of the record. The step is pushed only on failure, since the check is
// called with the record's own path.
void require_text(nb::dict& kw, const char* key, Ctx& c) {
    if (empty_text(kw[key])) {
        Ctx::Push p(c, key);
        fail(c, "a non-empty text is required");
    }
}

void check_prompt_section(nb::dict& kw, nb::handle, Ctx& c) { require_text(kw, "content", c); }

void check_agent_provider(nb::dict& kw, nb::handle raw, Ctx& c) {
    // Looks in the raw mapping, because api_key is not in the field table and so never reaches kw.
    // Its presence is enough to refuse the entry, whatever the value. build leaves this key out of
    // the unknown-key list for the same class.
    if (PyDict_GetItemString(raw.ptr(), "api_key")) {
        Ctx::Push p(c, "api_key");
        fail(c, "API keys are not kept in templates; name the environment variable that holds the key with "
                "'api_key_env'");
    }
    // The field has a default, so this fails only when the file sets `provider` to an empty text.
    require_text(kw, "provider", c);
}

// Shared by the check at load time and by to_failover_config, so both accept and refuse the same
// sections.
nb::object parse_failover(nb::handle section) {
    return cx::call(cx::attr(cx::mod<"corvexa.providers.failover">(), id<"parse_failover_config">()), section);
}

// The failover section is the failover component's to read: a section it refuses fails the load
// with its own error, naming the file.
void check_provider_template(nb::dict& kw, nb::handle, Ctx& c) {
    nb::object section = kw["failover"];
    if (section.is_none()) return;
    try {
        // Called only for the errors it may raise; the result is dropped, and to_failover_config
        // parses the section again when it is called.
        parse_failover(section);
    } catch (nb::python_error& e) {
        nb::object cls = cx::attr(cx::mod<"corvexa.providers.failover">(), id<"FailoverConfigError">());
        // Errors of other types pass through unchanged, without the file name.
        if (!e.matches(cls)) throw;
        nb::object exc = nb::borrow(e.value());
        nb::object err = cx::call(cls, cx::concat({c.file, nb::str(": "), nb::str(exc)}));
        // PyException_SetCause takes over the reference it is given, hence the release. The first
        // error stays visible as the cause of the new one.
        PyException_SetCause(err.ptr(), exc.release().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        // python_error picks up the error that is set at this moment, so PyErr_SetObject has to
        // come first.
        throw nb::python_error();
    }
}

// Reads three entries of kw and ignores others, which is why make_prompt_section can pass its own
// kw, with "content" in it, unchanged.
nb::object make_access_filter(nb::dict& kw) {
    return cx::call_kw(cx::mod_attr<"corvexa.models.access", "AccessFilter">(), {},
                       {{id<"roles">(), kw["roles"]}, {id<"user_ids">(), kw["user_ids"]}, {id<"metadata">(), kw["metadata"]}});
}

// In YAML a prompt section is flat: content, roles, user_ids and metadata side by side. The last
// three are moved into a nested filter object here.
nb::object make_prompt_section(nb::dict& kw) {
    return cx::call_kw(cx::mod_attr<"corvexa.models.access", "FilteredPromptSection">(), {},
                       {{id<"content">(), kw["content"]}, {id<"filter">(), make_access_filter(kw)}});
}

constexpr const char* kTransports[] = {"stdio", "sse", "streamable_http"};

// Runs before make_mcp_spec, which relies on what is established here: a known transport, and a
// command or url that fits it.
void check_mcp_server(nb::dict& kw, nb::handle, Ctx& c) {
    require_text(kw, "name", c);
    nb::object transport = kw["transport"];
    bool known = false;
    for (const char* t : kTransports)
        if (PyUnicode_CompareWithASCIIString(transport.ptr(), t) == 0) known = true;
    if (!known) {
        Ctx::Push p(c, "transport");
        fail(c, "unknown transport '" + utf8(transport) + "' (valid: stdio, sse, streamable_http)");
    }
    // Splits the three transports into two groups: stdio needs a command, while sse and
    // streamable_http both need a url.
    const bool stdio = PyUnicode_CompareWithASCIIString(transport.ptr(), "stdio") == 0;
    // Keys of the other transport are not used by this server: they are reported with the
    // file's other ignored keys.
    static constexpr const char* kStdioKeys[] = {"command", "args", "env", "cwd"};
    static constexpr const char* kHttpKeys[] = {"url", "headers"};
    // Walks the keys that belong to the other group: url and headers for a stdio server; command,
    // args, env and cwd for an HTTP one.
    for (const char* key : stdio ? std::span<const char* const>(kHttpKeys) : std::span<const char* const>(kStdioKeys)) {
        nb::object v = kw[key];
        // Fields the file left out are in kw as None, an empty list or an empty dict; those are
        // passed over so that only values really written are reported.
        if (v.is_none() || ((PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) && !cx::truthy(v))) continue;
        Ctx::Push p(c, key);
        // Added even when the document came from the cache; load_file looks at the list only after
        // a new parse, so nothing is logged twice.
        c.unknown.push_back(c.where());
    }
    if (stdio) {
        if (kw["command"].is_none() || empty_text(kw["command"])) {
            Ctx::Push p(c, "command");
            fail(c, "a stdio server needs a command");
        }
    } else if (kw["url"].is_none() || empty_text(kw["url"])) {
        Ctx::Push p(c, "url");
        fail(c, "an HTTP server needs a url");
    }
    nb::object agents = kw["agents"];
    Ctx::Push p(c, "agents");
    if (PyList_GET_SIZE(agents.ptr()) == 0) fail(c, "name at least one agent key the server serves");
    Py_ssize_t i = 0;
    for (nb::handle a : nb::borrow<nb::list>(agents)) {
        Ctx::Push q(c, Ctx::Index{i++});
        // "*" is accepted next to the agent keys and is not looked up in kAgentKeys. Other entries
        // must be agent keys, and "farewell" is refused.
        if (PyUnicode_Check(a.ptr()) && PyUnicode_CompareWithASCIIString(a.ptr(), "*") == 0) continue;
        check_map_key(a, Keys::McpAgent, c);
    }
    if (!kw["timeout_s"].is_none()) {
        double t = PyFloat_AsDouble(kw["timeout_s"].ptr());
        if (!(t > 0) || !std::isfinite(t)) {
            Ctx::Push q(c, "timeout_s");
            fail(c, "must be a positive number of seconds");
        }
    }
}

// The MCP component's spec: the transport's keys become the parameters its server class takes.
nb::object make_mcp_spec(nb::dict& kw) {
    // Only the keys of the chosen transport go in. env, cwd and headers are added when they hold
    // something, so an unset one is absent from params instead of being None or empty; args is
    // passed even when it is an empty list.
    nb::dict params;
    if (PyUnicode_CompareWithASCIIString(kw["transport"].ptr(), "stdio") == 0) {
        params["command"] = kw["command"];
        params["args"] = kw["args"];
        if (cx::truthy(kw["env"])) params["env"] = kw["env"];
        if (!kw["cwd"].is_none()) params["cwd"] = kw["cwd"];
    } else {
        params["url"] = kw["url"];
        if (cx::truthy(kw["headers"])) params["headers"] = kw["headers"];
    }
    return cx::call_kw(cx::mod_attr<"corvexa.mcp", "MCPServerSpec">(), {},
                       {{id<"name">(), kw["name"]},
                        {id<"agents">(), kw["agents"]},
                        {id<"transport">(), kw["transport"]},
                        {id<"params">(), params},
                        {id<"cache_tools_list">(), kw["cache_tools_list"]},
                        {id<"client_session_timeout_seconds">(), kw["timeout_s"]}});
}

// Runs on finished specs, after each server has passed its own check, so `name` is known to be a
// non-empty text. Names are compared exactly: "Crm" and "crm" count as two servers.
void check_mcp(nb::dict& kw, nb::handle, Ctx& c) {
    nb::set seen;
    Py_ssize_t i = 0;
    for (nb::handle s : nb::borrow<nb::list>(kw["servers"])) {
        nb::object name = cx::attr(s, id<"name">());
        if (PySet_Contains(seen.ptr(), name.ptr()) == 1) {
            Ctx::Push p(c, "servers");
            Ctx::Push q(c, Ctx::Index{i});
            fail(c, "duplicate server name '" + utf8(name) + "'");
        }
        seen.add(name);
        ++i;
    }
}

void check_triage(nb::dict& kw, nb::handle raw, Ctx& c) {
    // keywords: agent name -> list of words, or -> {keywords: [...], other keys kept by tuning}
    nb::object v = nb::borrow(PyDict_GetItemString(raw.ptr(), "keywords"));
    nb::dict out;
    if (v.is_valid() && !v.is_none()) {
        Ctx::Push p(c, "keywords");
        for (auto [agent, entry] : mapping_of(v, c)) {
            check_map_key(agent, Keys::Any, c);
            Ctx::Push q(c, agent);
            // An agent with a null entry is left out of the result instead of getting an empty
            // list.
            if (entry.is_none()) continue;
            nb::object words = nb::borrow(entry);
            // In the long form only the inner "keywords" list is kept: {flow: {keywords: [a, b],
            // weight: 2}} ends up as {flow: [a, b]}. An entry without that list is left out.
            if (PyDict_Check(entry.ptr())) {
                words = nb::borrow(PyDict_GetItemString(entry.ptr(), "keywords"));
                if (!words.is_valid() || words.is_none()) continue;
                Ctx::Push r(c, "keywords");
                // A table row made on the spot, so convert can be used for a list that has no row
                // of its own.
                F f{"keywords", K::TextList};
                out[agent] = convert(f, words, c);
                continue;
            }
            // A single text stands for a list of one word: `flow: price` gives {flow: ["price"]}.
            if (PyUnicode_Check(entry.ptr())) {
                nb::list one;
                one.append(entry);
                out[agent] = one;
                continue;
            }
            F f{"keywords", K::TextList};
            out[agent] = convert(f, words, c);
        }
    }
    // Replaces the copy made by the field loop, so readers of the record meet one form only: agent
    // name to list of texts.
    kw["keywords"] = out;
}

// Three of this record's fields are loosely typed in the table, so their inner structure is
// checked here: business_hours is validated and has its nulls removed, priority is rebuilt, and
// triggers is validated but left as written.
void check_escalation(nb::dict& kw, nb::handle, Ctx& c) {
    nb::object hours = kw["business_hours"];
    if (!hours.is_none()) {
        Ctx::Push p(c, "business_hours");
        // Refers to the same dict that kw holds. The deletions below therefore show up in the
        // record, but not in the cached document, because the field loop had already copied the
        // value.
        nb::dict h = mapping_of(hours, c);
        for (const char* key : {"start", "end"}) {
            nb::handle v = PyDict_GetItemString(h.ptr(), key);
            if (!v) continue;
            Ctx::Push q(c, key);
            if (v.is_none()) {
                // Removing the key makes a null hour look the same as an hour that was never
                // written. The borrowed `v` must not be used after this, hence the `continue`.
                PyDict_DelItemString(h.ptr(), key);
                continue;
            }
            if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) wrong(c, "a whole hour (0 to 24)", v);
            // 24 is allowed so that a day can end at midnight; -1 and 25 are refused.
            long long n = int_value(v.ptr());
            if (n < 0 || n > 24) fail(c, "a whole hour from 0 to 24 is required, got " + std::to_string(n));
        }
        nb::handle days = PyDict_GetItemString(h.ptr(), "days");
        if (days) {
            Ctx::Push q(c, "days");
            if (days.is_none()) {
                PyDict_DelItemString(h.ptr(), "days");
            } else {
                if (!PyList_Check(days.ptr())) wrong(c, "a list of weekdays", days);
                static const char* names[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
                // The first entry decides the form of the whole list: after "monday", a 2 is an
                // error, and after 0, a "tuesday" is. An empty list takes the number branch, where
                // the loop has nothing to refuse.
                bool texts = PyList_GET_SIZE(days.ptr()) > 0 && PyUnicode_Check(PyList_GET_ITEM(days.ptr(), 0));
                Py_ssize_t i = 0;
                for (nb::handle d : nb::borrow<nb::list>(days)) {
                    Ctx::Push r(c, Ctx::Index{i++});
                    if (texts) {
                        if (!PyUnicode_Check(d.ptr())) wrong(c, "an English weekday name like the first entry", d);
                        // The lower-case copy is used for the comparison only. "Monday" is
                        // accepted and stays "Monday" in the record.
                        nb::object low = cx::call_method(d, id<"lower">());
                        bool ok = false;
                        for (const char* n : names)
                            if (PyUnicode_CompareWithASCIIString(low.ptr(), n) == 0) ok = true;
                        if (!ok) fail(c, "unknown weekday '" + utf8(d) + "' (monday ... sunday)");
                    } else {
                        // bool is excluded because true and false would otherwise pass as weekdays
                        // 1 and 0.
                        if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr())) wrong(c, "a weekday number 0-6", d);
                        long long n = int_value(d.ptr());
                        if (n < 0 || n > 6) fail(c, "a weekday number from 0 (Monday) to 6 (Sunday) is required");
                    }
                }
            }
        }
    }
    nb::object priority = kw["priority"];
    {
        Ctx::Push p(c, "priority");
        // The result is gathered in a new dict, since the loop is still walking the old one.
        nb::dict out;
        for (auto [level, words] : nb::borrow<nb::dict>(priority)) {
            if (!PyUnicode_Check(level.ptr()) || (PyUnicode_CompareWithASCIIString(level.ptr(), "urgent") != 0 &&
                                                  PyUnicode_CompareWithASCIIString(level.ptr(), "high") != 0))
                fail(c, "unknown priority level '" + key_text(level) + "' (valid: urgent, high)");
            Ctx::Push q(c, level);
            // A level without words is dropped, so a level present in the record always has a
            // list.
            if (words.is_none()) continue;
            F f{"words", K::TextList};
            out[level] = convert(f, words, c);
        }
        // Puts the checked lists in place of the raw copy, with null levels and null words gone.
        kw["priority"] = out;
    }
    {
        Ctx::Push p(c, "triggers");
        for (auto [key, value] : nb::borrow<nb::dict>(kw["triggers"])) {
            Ctx::Push q(c, key);
            // A trigger may be null, a single text or a list of texts; the first two need no
            // further test.
            if (value.is_none() || PyUnicode_Check(value.ptr())) continue;
            F f{"t", K::TextList};
            // Called only to raise on a bad list. The converted list is dropped, so the trigger
            // keeps the value as written, null items included.
            convert(f, value, c);
        }
    }
}

void check_multiagent(nb::dict& kw, nb::handle, Ctx& c) {
    nb::object type = kw["network_type"];
    if (PyUnicode_CompareWithASCIIString(type.ptr(), "sequential") != 0 &&
        PyUnicode_CompareWithASCIIString(type.ptr(), "parallel") != 0) {
        Ctx::Push p(c, "network_type");
        fail(c, "unknown network type '" + utf8(type) + "' (valid: sequential, parallel)");
    }
    double t = PyFloat_AsDouble(kw["parallel_timeout_s"].ptr());
    // Written as !(t > 0) so that NaN, for which each comparison is false, is refused as well;
    // isfinite then refuses infinity. YAML can express both, as .nan and .inf.
    if (!(t > 0) || !std::isfinite(t)) {
        Ctx::Push p(c, "parallel_timeout_s");
        fail(c, "must be a positive number of seconds");
    }
    // int_value clamps instead of raising, so a huge number passes this lower bound and a huge
    // negative one fails it.
    if (int_value(kw["parallel_max_concurrency"].ptr()) < 1) {
        Ctx::Push p(c, "parallel_max_concurrency");
        fail(c, "must be at least 1");
    }
    nb::object cap = kw["parallel_per_agent_roundcap"];
    // None means the file sets no cap, which is allowed; a cap of 0 is not.
    if (!cap.is_none() && int_value(cap.ptr()) < 1) {
        Ctx::Push p(c, "parallel_per_agent_roundcap");
        fail(c, "must be at least 1");
    }
}

void check_rag(nb::dict& kw, nb::handle, Ctx& c) {
    nb::object n = kw["max_results"];
    if (!n.is_none() && int_value(n.ptr()) < 1) {
        Ctx::Push p(c, "max_results");
        fail(c, "must be at least 1");
    }
    nb::object s = kw["similarity_threshold"];
    if (!s.is_none()) {
        double v = PyFloat_AsDouble(s.ptr());
        // Both bounds are included. The negated form also refuses NaN, which would slip through a
        // test such as v < -1 || v > 1.
        if (!(v >= -1.0 && v <= 1.0)) {
            Ctx::Push p(c, "similarity_threshold");
            fail(c, "must be a cosine similarity between -1 and 1");
        }
    }
}

// An entry written as a bare text arrives with that text as `path`, so only an empty text or a
// mapping without a path fails.
void check_document(nb::dict& kw, nb::handle, Ctx& c) { require_text(kw, "path", c); }

// Shared by data sources, ticket types and onboarding fields. All three take a bare text as their
// name, and the mapping form has to supply one too.
void check_named(nb::dict& kw, nb::handle, Ctx& c) { require_text(kw, "name", c); }

// Keys other than the three known ones are only reported; they stay in the record's `email` dict.
// Null values were already dropped by the field loop, so a key without a value is not reported.
void check_feedback(nb::dict& kw, nb::handle, Ctx& c) {
    Ctx::Push p(c, "email");
    for (auto [key, value] : nb::borrow<nb::dict>(kw["email"])) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), "brand_color") != 0 &&
            PyUnicode_CompareWithASCIIString(key.ptr(), "brand_name") != 0 &&
            PyUnicode_CompareWithASCIIString(key.ptr(), "sla_message") != 0) {
            Ctx::Push q(c, key);
            c.unknown.push_back(c.where());
        }
    }
}

// ----- the tables -----------------------------------------------------------------------------

constexpr F kAgentStyleFields[] = {{"tone", K::Text}, {"language_style", K::Text}, {"response_length", K::Text},
                                   {"custom_rules", K::Text}};
// A style for an agent outside kAgentKeys is an error, not a warning: key limits are enforced by
// check_map_key, while unknown field names are merely logged.
constexpr F kStyleFields[] = {{"global_style", K::Record, kAgentStyleConfig},
                              {"agents", K::RecordMap, kAgentStyleConfig, 0, false, "", Keys::Agent}};
constexpr F kAccessFilterFields[] = {{"roles", K::TextList}, {"user_ids", K::TextList}, {"metadata", K::AnyMap}};
// The last three rows repeat the names in kAccessFilterFields, because make_access_filter reads
// those names from the kw of either record.
constexpr F kPromptSectionFields[] = {
    {"content", K::Text}, {"roles", K::TextList}, {"user_ids", K::TextList}, {"metadata", K::AnyMap}};
// tool_access has two levels: the outer key is an agent key, the inner one a free text, each
// leading to its own filter.
constexpr F kAccessFields[] = {{"agent_filters", K::RecordMap, kAccessFilter, 0, false, "", Keys::Agent},
                               {"conditional_prompts", K::RecordListMap, kPromptSection, 0, false, "", Keys::Agent},
                               {"tool_access", K::RecordMapMap, kAccessFilter, 0, false, "", Keys::Agent}};
constexpr F kAgentProviderFields[] = {{"provider", K::Text, -1, 0, false, "openai"},
                                      {"model", K::OptText},
                                      {"base_url", K::OptText},
                                      {"api_key_env", K::OptText},
                                      {"api_version", K::OptText}};
// `failover` is kept as a plain copy of the YAML value and is given meaning only by
// parse_failover.
constexpr F kProviderTemplateFields[] = {
    {"agents", K::RecordMap, kAgentProviderConfig, 0, false, "", Keys::Agent},
    {"agent_models", K::TextMap, -1, 0, false, "", Keys::Agent},
    {"failover", K::Any}};
// Holds the keys of both transports side by side; check_mcp_server sorts out which apply. `name`
// is optional in the table, yet the check requires it, so leaving it out gives the required-text
// error.
constexpr F kMCPServerFields[] = {{"name", K::OptText},
                                  {"transport", K::Text, -1, 0, false, "stdio"},
                                  {"command", K::OptText},
                                  {"args", K::TextList},
                                  {"env", K::TextMap},
                                  {"cwd", K::OptText},
                                  {"url", K::OptText},
                                  {"headers", K::TextMap},
                                  {"agents", K::TextList},
                                  {"cache_tools_list", K::Bool},
                                  {"timeout_s", K::OptFloat}};
constexpr F kMCPFields[] = {{"servers", K::RecordList, kMCPServerSpec}};
constexpr F kRoutingFields[] = {{"priority_order", K::TextList},
                                {"default_agent", K::OptText},
                                {"deterministic_agents", K::TextList}};
// `keywords` is loose here because its entries have several written forms; check_triage brings
// them to one.
constexpr F kTriageFields[] = {{"keywords", K::AnyMap},
                               {"custom_prompt", K::OptText},
                               {"custom_prompt_prefix", K::OptText},
                               {"custom_prompt_suffix", K::OptText},
                               {"routing_rules", K::OptRecord, kRoutingRules}};
constexpr F kLocationFields[] = {{"id", K::OptText},          {"name", K::OptText},    {"city", K::OptText},
                                 {"window_start", K::OptText}, {"window_end", K::OptText}, {"address_full", K::OptText},
                                 {"maps_url", K::OptText}};
// The write permissions default to true, so a client without a scheduling file allows creating,
// rescheduling and cancelling.
constexpr F kSchedulingFields[] = {{"about", K::Text},
                                   {"template", K::Text},
                                   {"format", K::Text},
                                   {"allow_create", K::Bool, -1, 0, true},
                                   {"allow_reschedule", K::Bool, -1, 0, true},
                                   {"allow_cancel", K::Bool, -1, 0, true},
                                   {"locations", K::RecordList, kLocation}};
// `channels` is copied as it is written and not checked further in check_escalation.
constexpr F kEscalationFields[] = {{"business_hours", K::Any},
                                   {"priority", K::AnyMap},
                                   {"triggers", K::AnyMap},
                                   {"channels", K::Any},
                                   {"instructions", K::Text}};
constexpr F kAgentMetadataFields[] = {{"output_schema", K::OptText},
                                      {"exposed_to_user", K::Bool, -1, 0, true},
                                      {"builtin_tools", K::TextList},
                                      {"description", K::Text}};
// The keys of `agents` are not limited to kAgentKeys, so a template can declare agents with names
// of its own.
constexpr F kMultiAgentFields[] = {{"network_type", K::Text, -1, 0, false, "sequential"},
                                   {"agents", K::RecordMap, kAgentMetadataConfig},
                                   {"fanout", K::TextList},
                                   {"coordinator", K::Text},
                                   {"parallel_timeout_s", K::Float, -1, 30.0},
                                   {"parallel_max_concurrency", K::Int, -1, 10},
                                   {"parallel_partial_ok", K::Bool},
                                   {"parallel_per_agent_roundcap", K::OptInt}};
// `keywords` is one text here, unlike the per-agent mapping of the triage record; a YAML list is
// still accepted and becomes "- item" lines.
constexpr F kFlowFields[] = {{"template", K::Text}, {"keywords", K::Text}};
constexpr F kInterviewFields[] = {{"interview_questions", K::Text}};
constexpr F kConfirmationFields[] = {{"about", K::Text}, {"template", K::Text}, {"format", K::Text}};
constexpr F kContextDefaultsFields[] = {{"values", K::AnyMap}, {"announce_template", K::OptText}};
constexpr F kAnswerFields[] = {{"template", K::Text}, {"context_defaults", K::OptRecord, kContextDefaults}};
constexpr F kContactChannelFields[] = {{"name", K::Text}, {"value", K::Text}};
constexpr F kFaqFields[] = {{"question", K::Text}, {"answer", K::Text}};
constexpr F kUsageFields[] = {{"description", K::Text},
                              {"contact_channels", K::RecordList, kContactChannel},
                              {"faq", K::RecordList, kFaqEntry},
                              {"how_to_order", K::Text},
                              {"system_context", K::Text},
                              {"instructions", K::Text}};
constexpr F kRagFields[] = {{"max_results", K::OptInt}, {"similarity_threshold", K::OptFloat}};
constexpr F kDocumentFields[] = {{"name", K::Text}, {"path", K::Text}, {"description", K::Text}};
constexpr F kDataSourceFields[] = {{"name", K::Text}, {"description", K::Text}};
constexpr F kKnowledgeFields[] = {{"about", K::Text},
                                  {"template", K::Text},
                                  {"format", K::Text},
                                  {"instructions", K::Text},
                                  {"rag_config", K::OptRecord, kRagConfig},
                                  {"embeddings_path", K::OptText},
                                  {"documents", K::RecordList, kDocumentConfig},
                                  {"data_sources", K::RecordList, kDataSource}};
constexpr F kTicketTypeFields[] = {{"name", K::Text}, {"description", K::Text}, {"priority", K::Text}};
// An absent or null protocol_prefix gives the default, but an empty text written in the file is
// kept as empty.
constexpr F kFeedbackFields[] = {{"protocol_prefix", K::Text, -1, 0, false, "TKT"},
                                 {"email", K::TextMap},
                                 {"ticket_types", K::RecordList, kTicketType},
                                 {"instructions", K::Text}};
constexpr F kOnboardingFieldFields[] = {{"name", K::Text}, {"prompt", K::Text}, {"priority", K::Int}};
constexpr F kOnboardingFields[] = {{"required_fields", K::RecordList, kOnboardingFieldConfig},
                                   {"instructions", K::Text}};

}  // namespace

namespace {
// Entries are found by position, so they must stand in the order of enum C. The string after the
// doc text, where there is one, is the scalar_key; a nullptr in its place is needed whenever a
// check follows. The external records have dotted names, which go into type annotations, and no
// doc, since no class is made for them.
const Cls kClasses[] = {
    {"AgentStyleConfig", kAgentStyleFields, "Communication style of one agent (or of every agent) in a style template."},
    {"StyleConfig", kStyleFields, "style_config.yaml: the global style and per-agent styles."},
    {"corvexa.models.access.AccessFilter", kAccessFilterFields, nullptr, nullptr, nullptr, &make_access_filter},
    {"corvexa.models.access.FilteredPromptSection", kPromptSectionFields, nullptr, nullptr,
     &check_prompt_section, &make_prompt_section},
    {"AccessConfig", kAccessFields,
     "access_config.yaml: per-agent access rules, conditional prompt sections and per-tool access rules."},
    {"AgentProviderConfig", kAgentProviderFields,
     "A model back-end named in a provider template; the API key is read from the variable named by api_key_env.",
     nullptr, &check_agent_provider},
    {"ProviderTemplateConfig", kProviderTemplateFields,
     "provider_config.yaml: per-agent back-ends and models, and the provider failover section as written (read "
     "by corvexa.providers.failover).",
     nullptr, &check_provider_template},
    {"corvexa.mcp.MCPServerSpec", kMCPServerFields, nullptr, nullptr, &check_mcp_server, &make_mcp_spec},
    {"MCPConfig", kMCPFields, "mcp_config.yaml: the client's MCP servers.", nullptr, &check_mcp},
    {"RoutingRules", kRoutingFields, "Deterministic routing hints of the triage agent."},
    {"TriageConfig", kTriageFields,
     "triage_config.yaml: routing keywords per agent, prompt overrides and routing rules.", nullptr, &check_triage},
    {"Location", kLocationFields, "One place where appointments are scheduled.", "name"},
    {"SchedulingConfig", kSchedulingFields,
     "scheduling_config.yaml: the scheduling texts, the allowed write actions and the locations."},
    {"EscalationConfig", kEscalationFields,
     "escalation_config.yaml: business hours, priority keywords, triggers, contact channels and extra "
     "instructions.",
     nullptr, &check_escalation},
    {"AgentMetadataConfig", kAgentMetadataFields, "One agent declared in a multi-agent template."},
    {"MultiAgentConfig", kMultiAgentFields,
     "multiagent_config.yaml: the network type, declared agents and the parallel ensemble settings.", nullptr,
     &check_multiagent},
    {"FlowConfig", kFlowFields, "flow_config.yaml: the topic list and the routing keywords of the flow agent."},
    {"InterviewConfig", kInterviewFields, "interview_config.yaml: the questions of the interview agent."},
    {"ConfirmationConfig", kConfirmationFields, "confirmation_config.yaml: what is confirmed, its template and format."},
    {"ContextDefaults", kContextDefaultsFields,
     "Values the answer agent assumes when the user gives none, and the sentence announcing them."},
    {"AnswerConfig", kAnswerFields, "answer_config.yaml: the answer template and context defaults."},
    {"ContactChannel", kContactChannelFields, "One way to reach the company.", "value"},
    {"FaqEntry", kFaqFields, "One frequently asked question and its answer."},
    {"UsageConfig", kUsageFields, "usage_config.yaml: how to use the service: description, channels, FAQ, ordering."},
    {"RagConfig", kRagFields, "Document-search settings: result count and minimum cosine similarity.", nullptr,
     &check_rag},
    {"DocumentConfig", kDocumentFields, "One document of the knowledge agent, its path relative to the client folder.",
     "path", &check_document},
    {"DataSource", kDataSourceFields, "A structured data source the knowledge agent may mention.", "name",
     &check_named},
    {"KnowledgeConfig", kKnowledgeFields,
     "knowledge_config.yaml: the knowledge agent's texts, document-search settings, archive and documents."},
    {"TicketType", kTicketTypeFields, "One ticket type of the feedback agent.", "name", &check_named},
    {"FeedbackConfig", kFeedbackFields,
     "feedback_config.yaml: ticket protocol prefix, e-mail branding, ticket types and extra instructions.", nullptr,
     &check_feedback},
    {"OnboardingFieldConfig", kOnboardingFieldFields, "One field the onboarding agent must collect.", "name",
     &check_named},
    {"OnboardingConfig", kOnboardingFields, "onboarding_config.yaml: the fields to collect, most important first."},
};
// Catches an entry added to the table or to the enum alone; it cannot see entries in the wrong
// order.
static_assert(std::size(kClasses) == kClassCount);

// Returns null for the record kinds, whose annotation depends on the nested class and is put
// together in make_record_class.
const char* annotation(const F& f) {
    switch (f.kind) {
        case K::Text: return "str";
        case K::OptText: return "str | None";
        case K::Bool: return "bool";
        case K::Int: return "int";
        case K::OptInt: return "int | None";
        case K::Float: return "float";
        case K::OptFloat: return "float | None";
        case K::TextList: return "list[str]";
        case K::TextMap: return "dict[str, str]";
        case K::AnyMap: return "dict[str, typing.Any]";
        case K::Any: return "typing.Any";
        default: return nullptr;
    }
}

// Creates the public dataclass from the same table that build uses, so a record made by calling
// the class and one made from an empty mapping start from the same field defaults. The checks
// belong to build only and do not run when the class is called directly.
nb::object make_record_class(int i) {
    const Cls& k = kClasses[i];
    std::vector<cx::Field> fields;
    for (const F& f : k.fields) {
        std::string ann;
        if (const char* a = annotation(f)) {
            ann = a;
        } else {
            // Annotations are texts, so a record of another component is named by its dotted path
            // without importing that component here.
            std::string inner = f.cls >= 0 ? kClasses[f.cls].name : "typing.Any";
            switch (f.kind) {
                case K::Record: ann = inner; break;
                case K::OptRecord: ann = inner + " | None"; break;
                case K::RecordList: ann = "list[" + inner + "]"; break;
                case K::RecordMap: ann = "dict[str, " + inner + "]"; break;
                case K::RecordListMap: ann = "dict[str, list[" + inner + "]]"; break;
                case K::RecordMapMap: ann = "dict[str, dict[str, " + inner + "]]"; break;
                default: break;
            }
        }
        cx::Field field{f.key, nb::str(ann.c_str())};
        // Lists, dicts and nested records need a factory: dataclasses refuse a plain list or dict
        // as a default, and a shared nested record would let a change in one instance show up in
        // others.
        switch (f.kind) {
            case K::TextList:
            case K::RecordList: field.default_value = cx::type_object(&PyList_Type); field.default_factory = true; break;
            case K::TextMap:
            case K::AnyMap:
            case K::RecordMap:
            case K::RecordListMap:
            case K::RecordMapMap: field.default_value = cx::type_object(&PyDict_Type); field.default_factory = true; break;
            // The nested class is its own factory. It must have been created in an earlier round
            // of the module's loop, otherwise cls_of returns null.
            case K::Record: field.default_value = nb::borrow(cls_of(f.cls)); field.default_factory = true; break;
            default: field.default_value = default_of(f); break;
        }
        fields.push_back(std::move(field));
    }
    return cx::make_dataclass(cx::here::name, k.name, std::span<const cx::Field>(fields), false, nb::dict(), k.doc);
}

// ----- the template manager -------------------------------------------------------------------

nb::object default_client() {
    return st().default_client ? nb::borrow(st().default_client) : nb::object(nb::str("standard"));
}

// Refuses None with the parameter's name in the message before fs_text sees the value.
nb::object root_text(nb::handle root, const char* param) {
    if (root.is_none()) cx::raise(PyExc_TypeError, "%s must be str or os.PathLike, not NoneType", param);
    return cx::files::fs_text(root);
}

// Both arguments are checked and converted before either is stored, so a call that fails leaves
// the previous settings whole. Cached documents are kept: they are stored by path, and a new root
// leads to other paths.
void configure_template_manager(nb::object root, nb::object client) {
    nb::object text = root_text(root, "root");
    if (client.is_none()) client = nb::str("standard");
    cx::client::check_key(client, "default_client");
    State& s = st();
    // Puts the new pointer in place before it drops the reference to the old one, so State does
    // not point at a released object in between.
    Py_XSETREF(s.root, text.release().ptr());
    Py_XSETREF(s.default_client, client.release().ptr());
}

// What stat says about a file. `error` has meaning only when `exists` is false; the four numbers
// together form the cache stamp.
struct Stamp {
    bool exists = false;
    int error = 0;
    // The inode and device catch a file that was replaced by a rename, even when the size and time
    // are the same.
    long long mtime_ns = 0, size = 0, ino = 0, dev = 0;
};

// Does not raise: the errno goes back to load_file, which decides whether a missing file is an
// error.
Stamp stat_file(const std::string& path) {
    struct stat sb {};
    Stamp s;
    int rc, err;
    {
        cx::gil::Released unlocked;
        rc = ::stat(path.c_str(), &sb);
        // Saved inside the block, because taking the GIL back may make system calls that change
        // errno.
        err = errno;
    }
    if (rc != 0) {
        s.error = err;
        return s;
    }
    s.exists = true;
    // Seconds and nanoseconds in one number: 1700000000 s and 500 ns give 1700000000000000500,
    // which fits in 64 bits. Two edits within the same second can then still be told apart where
    // the file system records fractions.
    s.mtime_ns = static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
    s.size = static_cast<long long>(sb.st_size);
    s.ino = static_cast<long long>(sb.st_ino);
    s.dev = static_cast<long long>(sb.st_dev);
    return s;
}

// The parsed document of one file, from the cache while its stamp is unchanged. `fresh` tells
// whether it was parsed now (unknown keys are reported once per version of a file).
nb::object parsed(const std::string& path, nb::handle path_text, const Stamp& stamp, bool& fresh) {
    // The stamp was taken before the file is read. If the file changes in between, newer content
    // is stored under the older stamp; the next load sees a different stamp and reads again.
    // Taking the stamp after the read could keep old content under a new stamp.
    State& s = st();
    nb::object key = nb::make_tuple(stamp.mtime_ns, stamp.size, stamp.ino, stamp.dev);
    PyObject* hit = PyDict_GetItemWithError(s.cache, path_text.ptr());
    if (!hit && PyErr_Occurred()) throw nb::python_error();
    // Entries are (stamp, document) tuples. The document is returned without a copy, so callers
    // must treat it as read-only; build and convert do.
    if (hit && PyObject_RichCompareBool(PyTuple_GET_ITEM(hit, 0), key.ptr(), Py_EQ) == 1) {
        fresh = false;
        return nb::borrow(PyTuple_GET_ITEM(hit, 1));
    }
    fresh = true;
    // Read and decode in C++; parse with PyYAML's safe loader (never the full loader).
    // Read without the GIL; a FIFO, device or oversized file is refused, never waited on.
    cx::files::Content content;
    {
        // Other Python threads can run meanwhile, so two of them may miss the cache and parse the
        // same file. Each stores a complete entry, and the later one stays.
        cx::gil::Released unlocked;
        content = cx::files::read_whole(path);
    }
    // A file that is gone by the time it is read has no error code of its own and is reported as
    // ENOENT.
    if (content.error || !content.exists) {
        nb::object err = cx::files::os_error(content.error ? content.error : ENOENT, path_text);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw nb::python_error();
    }
    nb::object data = cx::yamldoc::load_file(content.data, path_text);
    if (!data.is_none() && !PyDict_Check(data.ptr()))
        cx::yamldoc::raise_error(path_text, "",
                                 std::string("the top level must be a mapping of keys, got ") + kind_name(data));
    // An empty file, or one with comments only, parses to None and is treated as a mapping without
    // keys.
    if (data.is_none()) data = nb::dict();
    // Reached only after a successful parse, so a broken file is not cached and each load tries it
    // again. The entry replaces the one of the previous version, which keeps a single version per
    // path.
    if (PyDict_SetItem(s.cache, path_text.ptr(), nb::make_tuple(key, data).ptr()) < 0) throw nb::python_error();
    return data;
}

// What load_file does when the file is not there: raise the OS error, or return a record of
// defaults.
enum class Missing { Raise, Defaults };

// <root>/<client>, the client key checked (None: the default client).
nb::object client_folder(nb::object client) {
    if (client.is_none()) client = default_client();
    State& s = st();
    return cx::client::folder(s.root ? nb::handle(s.root) : nb::handle(nb::str(".")), client, "client");
}

// The path from file to record: stat, cache or parse, build, and one log line for the unknown
// keys. The record is built anew each time, even from a cached document, so callers may change
// what they get.
nb::object load_file(nb::handle folder, const char* name, int cls, Missing missing) {
    nb::object path_text = cx::call_method(cx::mod<"os.path">(), id<"join">(), folder,
                                           cx::concat({nb::str(name), nb::str("_config.yaml")}));
    std::string path = cx::files::fs_path(path_text);
    Stamp stamp = stat_file(path);
    Ctx c;
    c.file = path_text;
    if (!stamp.exists) {
        // ENOTDIR, where a part of the path is not a directory, counts as a missing file too.
        // Other failures, such as a permission error, are raised even for files that may be
        // missing, so they do not pass for an empty configuration.
        if ((stamp.error == ENOENT || stamp.error == ENOTDIR) && missing == Missing::Defaults) return build(cls, nb::dict(), c);
        cx::raise_object(cx::files::os_error(stamp.error, path_text));
    }
    bool fresh = false;
    nb::object data = parsed(path, path_text, stamp, fresh);
    // Must be set before build, which reads it for each record, nested ones included.
    c.collect_unknown = fresh;
    nb::object out = build(cls, data, c);
    if (fresh && !c.unknown.empty()) {
        // Sorted so that the order in the log does not depend on how the keys stand in the file.
        std::sort(c.unknown.begin(), c.unknown.end());
        nb::list keys;
        for (const std::string& k : c.unknown) keys.append(nb::str(k.c_str(), k.size()));
        cx::log(cx::here::logger(), cx::WARNING, "%s: unknown key(s) %s ignored", path_text, keys);
    }
    return out;
}

// `name` is the file name without "_config.yaml", so "triage" reads triage_config.yaml.
nb::object load(const char* name, int cls, nb::object client, Missing missing) {
    return load_file(client_folder(std::move(client)), name, cls, missing);
}

nb::object template_file(nb::handle folder, const char* name) {
    return cx::call_method(cx::mod<"os.path">(), id<"join">(), folder, nb::str(name));
}

// Paths written in the client's templates are read only inside the client folder: a document
// or archive that leaves it is dropped with a WARNING and never read.
nb::object load_knowledge(nb::object client) {
    // Resolved once and used for both the load and the containment tests, so a change of root in
    // between cannot make them refer to different folders.
    nb::object folder = client_folder(std::move(client));
    nb::object cfg = load_file(folder, "knowledge", kKnowledgeConfig, Missing::Raise);
    // Used only as the file name in the warnings below.
    nb::object file = template_file(folder, "knowledge_config.yaml");
    nb::object documents = cx::attr(cfg, id<"documents">());
    nb::list kept;
    for (nb::handle doc : documents) {
        nb::object path = cx::attr(doc, id<"path">());
        // An invalid result means the path leaves the folder. The document keeps its path as
        // written, relative to the client folder; the resolved form is not stored.
        if (cx::client::inside(folder, path).is_valid()) {
            kept.append(doc);
        } else {
            cx::log(cx::here::logger(), cx::WARNING,
                    "%s: the document path %r leaves the client folder; the document is not read", file, path);
        }
    }
    // The attribute is replaced only if something was dropped. The record is this call's own, so
    // the cached document keeps the full list and each later load filters and warns again.
    if (PyList_GET_SIZE(kept.ptr()) != PyObject_Length(documents.ptr())) cx::set_attr(cfg, id<"documents">(), kept);
    nb::object emb = cx::attr(cfg, id<"embeddings_path">());
    if (!emb.is_none() && PyUnicode_GET_LENGTH(emb.ptr()) > 0) {
        nb::object resolved = cx::client::inside(folder, emb);
        if (!resolved.is_valid())
            cx::log(cx::here::logger(), cx::WARNING,
                    "%s: the embeddings_path %r leaves the client folder; the archive is not read", file, emb);
        // Unlike document paths, the archive path is stored in resolved form. One that leaves the
        // folder becomes None, and has_documents then no longer counts it.
        cx::set_attr(cfg, id<"embeddings_path">(), resolved.is_valid() ? resolved : nb::none());
    }
    return cfg;
}

// ----- operations of the configuration records -------------------------------------------------

nb::object triage_keywords_text(nb::handle self) {
    nb::list lines;
    nb::object keywords = cx::attr(self, id<"keywords">());
    // The record is an ordinary dataclass whose attributes a caller can set to other types, so the
    // type is tested again here.
    if (PyDict_Check(keywords.ptr())) {
        for (auto& [agent, words] : cx::dict_items(keywords)) {
            // An agent without words would give a line with nothing after the colon, so it is left
            // out.
            if (!cx::truthy(words)) continue;
            lines.append(cx::concat({nb::str("- "), nb::str(agent), nb::str(": "), cx::join(", ", words)}));
        }
    }
    nb::object rules = cx::attr(self, id<"routing_rules">());
    if (!rules.is_none()) {
        nb::object order = cx::attr(rules, id<"priority_order">());
        if (cx::truthy(order))
            lines.append(cx::concat({nb::str("Prioridade quando mais de um agente se aplica (do primeiro ao último): "),
                                     cx::join(", ", order)}));
        nb::object def = cx::attr(rules, id<"default_agent">());
        if (cx::truthy(def))
            lines.append(cx::concat({nb::str("Agente padrão quando nenhuma palavra-chave se aplica: "), nb::str(def)}));
        nb::object det = cx::attr(rules, id<"deterministic_agents">());
        if (cx::truthy(det))
            lines.append(cx::concat({nb::str("Encaminhe diretamente, sem outra análise, quando uma palavra-chave destes "
                                             "agentes aparecer: "),
                                     cx::join(", ", det)}));
    }
    if (PyList_GET_SIZE(lines.ptr()) == 0) return nb::str("");
    return cx::concat({cx::join("\n", lines), nb::str("\n")});
}

// Gets the name of an environment variable, not the key. No name gives None.
nb::object env_key(nb::handle name) {
    if (name.is_none() || PyUnicode_GET_LENGTH(name.ptr()) == 0) return nb::none();
    cx::add_secret_setting(name);  // the key joins the values masked in answers and log lines
    return cx::env_text(name);
}

// Reads the environment on each call, so a changed variable takes effect the next time the
// configuration is converted, without loading the template again.
nb::object provider_config_of(nb::handle entry) {
    return cx::call_kw(cx::mod_attr<"corvexa.config.settings", "ProviderConfig">(), {},
                       {{id<"provider">(), cx::attr(entry, id<"provider">())},
                        {id<"model">(), cx::attr(entry, id<"model">())},
                        {id<"api_key">(), env_key(cx::attr(entry, id<"api_key_env">()))},
                        {id<"base_url">(), cx::attr(entry, id<"base_url">())},
                        {id<"api_version">(), cx::attr(entry, id<"api_version">())}});
}

nb::object to_provider_configs(nb::handle self) {
    nb::dict out;
    nb::object agents = cx::attr(self, id<"agents">());
    // Gives an empty dict when `agents` was set to something other than a dict.
    if (!PyDict_Check(agents.ptr())) return out;
    for (auto& [key, entry] : cx::dict_items(agents)) out[key] = provider_config_of(entry);
    return out;
}

nb::object to_failover_config(nb::handle self) {
    nb::object section = cx::attr(self, id<"failover">());
    if (section.is_none()) return nb::none();
    return parse_failover(section);
}

// The list is new but the specs in it are those of the record: adding to the list leaves the
// record alone, while changing a spec does not.
nb::object mcp_to_specs(nb::handle self) { return nb::list(cx::attr(self, id<"servers">())); }

nb::object to_metadata_registry(nb::handle self) {
    nb::dict out;
    nb::object agents = cx::attr(self, id<"agents">());
    // Returns before the metadata class is looked up, so a template without declared agents does
    // not need that module.
    if (!PyDict_Check(agents.ptr()) || PyDict_GET_SIZE(agents.ptr()) == 0) return out;
    nb::handle metadata_cls = cx::mod_attr<"corvexa.multiagent.metadata", "AgentMetadata">();
    for (auto& [name, entry] : cx::dict_items(agents)) {
        out[name] = cx::call_kw(metadata_cls, {},
                                {{id<"output_schema">(), cx::attr(entry, id<"output_schema">())},
                                 {id<"exposed_to_user">(), cx::attr(entry, id<"exposed_to_user">())},
                                 {id<"builtin_tools">(), nb::list(cx::attr(entry, id<"builtin_tools">()))}});
    }
    return out;
}

nb::object flow_template(nb::handle self) { return cx::attr(self, id<"template">()); }
nb::object flow_keywords(nb::handle self) { return cx::attr(self, id<"keywords">()); }
nb::object answer_template(nb::handle self) { return cx::attr(self, id<"template">()); }

// A channel with both parts gives "- name: value", one with a single part gives "- part", and one
// with neither is skipped. A channel written as a bare text has only a value and so takes the
// second form.
nb::object contact_channels_text(nb::handle self) {
    nb::list lines;
    for (nb::handle ch : cx::attr(self, id<"contact_channels">())) {
        nb::object name = cx::attr(ch, id<"name">()), value = cx::attr(ch, id<"value">());
        if (!cx::truthy(name) && !cx::truthy(value)) continue;
        if (cx::truthy(name) && cx::truthy(value))
            lines.append(cx::concat({nb::str("- "), name, nb::str(": "), value}));
        else
            lines.append(cx::concat({nb::str("- "), cx::truthy(name) ? name : value}));
    }
    return cx::join("\n", lines);
}

// Entries without a question are skipped; one without an answer is kept and ends after "R: ".
// Blocks are separated by an empty line.
nb::object faq_text(nb::handle self) {
    nb::list blocks;
    for (nb::handle e : cx::attr(self, id<"faq">())) {
        nb::object q = cx::attr(e, id<"question">()), a = cx::attr(e, id<"answer">());
        if (!cx::truthy(q)) continue;
        blocks.append(cx::concat({nb::str("P: "), q, nb::str("\nR: "), a}));
    }
    return cx::join("\n\n", blocks);
}

// A source without a description is listed by its name alone, without the colon.
nb::object data_source_description(nb::handle self) {
    nb::list lines;
    for (nb::handle d : cx::attr(self, id<"data_sources">())) {
        nb::object name = cx::attr(d, id<"name">()), desc = cx::attr(d, id<"description">());
        lines.append(cx::truthy(desc) ? cx::concat({nb::str("- "), name, nb::str(": "), desc})
                                      : cx::concat({nb::str("- "), name}));
    }
    return cx::join("\n", lines);
}

// For a record from load_knowledge the answer reflects what survived the folder test: if the only
// document was dropped and no archive is set, it is false.
bool has_documents(nb::handle self) {
    nb::object emb = cx::attr(self, id<"embeddings_path">());
    if (cx::truthy(emb)) return true;
    return cx::truthy(cx::attr(self, id<"documents">()));
}

nb::object ticket_type_names(nb::handle self) {
    nb::list names;
    for (nb::handle t : cx::attr(self, id<"ticket_types">())) names.append(cx::attr(t, id<"name">()));
    // None, not an empty list, marks the case of no configured types, so callers must test for it.
    if (PyList_GET_SIZE(names.ptr()) == 0) return nb::none();
    return names;
}

// Adds a C++ function as a method to one of the generated dataclasses. `cls` must be a class made
// here, with no `make` function, and its slot in State must already be filled.
void attach(nb::module_& m, int cls, const char* name, nb::object (*fn)(nb::handle), const char* sig, const char* doc) {
    nb::object f = nb::cpp_function(fn, nb::name(name), nb::arg("self"), nb::sig(sig), doc);
    cx::add_method(cls_of(cls), name, cx::as_builtin(f, cx::here::name, name));
    (void)m;
}

}  // namespace

// The order matters: the cache and error class first, then the record classes in table order, then
// the methods, which need those classes, and the module functions last.
CX_MODULE_INIT(manager, m) {
    m.doc() = "Client templates: per-client YAML files read into typed configuration records.";
    State& s = st();
    s.cache = PyDict_New();
    if (!s.cache) throw nb::python_error();

    nb::dict ns;
    ns["path"] = nb::none();
    ns["key"] = nb::none();
    ns["__doc__"] = nb::str(
        "A client template that cannot be used: invalid YAML, or a value of the wrong type or out of range. "
        "`path` names the file and `key` the key path (None for the file as a whole).");
    nb::object error = cx::make_class(cx::here::name, "TemplateConfigError",
                                      nb::make_tuple(nb::handle(PyExc_ValueError)), ns);
    // State takes a reference of its own, so the class stays alive even if the module attribute is
    // deleted.
    s.error = error.inc_ref().ptr();
    m.attr("TemplateConfigError") = error;

    for (int i = 0; i < kClassCount; ++i) {
        // Placed before the `continue` on purpose: records with a `make` function have no class,
        // but build still needs their field names.
        for (const F& f : kClasses[i].fields) s.keys[i].push_back(cx::intern_forever(f.key));
        // Leaves classes[i] null and adds no module attribute; the record comes from the component
        // that owns it.
        if (kClasses[i].make) continue;
        nb::object c = make_record_class(i);
        // Stored at once, within the loop, because the next classes may use this one as the
        // default of a nested field.
        s.classes[i] = c.inc_ref().ptr();
        m.attr(kClasses[i].name) = c;
    }

    // The scheduling prompt reads these seven keys of a location given as a mapping.
    nb::dict loc_fields;
    for (const F& f : kLocationFields) loc_fields[f.key] = cx::type_object(&PyUnicode_Type);
    // total=False makes each key optional, so a location may be given with only some of them.
    nb::object location_dict = cx::call_kw(cx::attr(cx::mod<"typing">(), id<"TypedDict">()),
                                           {nb::str("LocationDict"), loc_fields}, {{id<"total">(), nb::bool_(false)}});
    cx::set_attr(location_dict, id<"__module__">(), nb::str(cx::here::name));
    m.attr("LocationDict") = location_dict;

    attach(m, kTriageConfig, "get_keywords_text", &triage_keywords_text, "def get_keywords_text(self) -> str",
           "The routing keywords per agent and the routing rules as lines for the triage prompt.");
    attach(m, kProviderTemplateConfig, "to_provider_configs", &to_provider_configs,
           "def to_provider_configs(self) -> dict[str, corvexa.config.settings.ProviderConfig]",
           "A new ProviderConfig per agent key (API keys read now from the named variables).");
    attach(m, kProviderTemplateConfig, "to_failover_config", &to_failover_config,
           "def to_failover_config(self) -> corvexa.providers.failover.FailoverConfig | None",
           "The failover chain read from the failover section by corvexa.providers.failover (API keys read now "
           "from the named variables), or None when the template has no failover section. FailoverConfigError "
           "for a section that cannot work.");
    attach(m, kMCPConfig, "to_specs", &mcp_to_specs, "def to_specs(self) -> list[corvexa.mcp.MCPServerSpec]",
           "A new list of the server specifications, as corvexa.mcp.instantiate_mcp_servers takes them.");
    attach(m, kMultiAgentConfig, "to_metadata_registry", &to_metadata_registry,
           "def to_metadata_registry(self) -> dict[str, corvexa.multiagent.metadata.AgentMetadata]",
           "A new dict from declared agent name to AgentMetadata (corvexa.multiagent.metadata).");
    attach(m, kFlowConfig, "get_flow_template", &flow_template, "def get_flow_template(self) -> str",
           "The topic list shown by the flow agent.");
    attach(m, kFlowConfig, "get_flow_keywords", &flow_keywords, "def get_flow_keywords(self) -> str",
           "The flow agent's routing keywords.");
    attach(m, kAnswerConfig, "get_answer_template", &answer_template, "def get_answer_template(self) -> str",
           "The answer template.");
    attach(m, kUsageConfig, "get_contact_channels_text", &contact_channels_text,
           "def get_contact_channels_text(self) -> str", "The contact channels as \"- name: value\" lines.");
    attach(m, kUsageConfig, "get_faq_text", &faq_text, "def get_faq_text(self) -> str",
           "The FAQ as question and answer pairs.");
    attach(m, kKnowledgeConfig, "get_data_source_description", &data_source_description,
           "def get_data_source_description(self) -> str", "The structured data sources as lines.");
    {
        nb::object f = nb::cpp_function(&has_documents, nb::name("has_documents"), nb::arg("self"),
                                        nb::sig("def has_documents(self) -> bool"),
                                        "Whether a retrieval corpus is configured (an embeddings archive or documents).");
        cx::add_method(cls_of(kKnowledgeConfig), "has_documents", cx::as_builtin(f, cx::here::name, "has_documents"));
    }
    attach(m, kFeedbackConfig, "get_ticket_type_names", &ticket_type_names,
           "def get_ticket_type_names(self) -> list[str] | None",
           "The names of the configured ticket types, or None when the template lists none.");

    m.def("configure_template_manager", &configure_template_manager, nb::arg("root"),
          nb::arg("default_client").none() = "standard",
          nb::sig("def configure_template_manager(root: str | bytes | os.PathLike[str] | os.PathLike[bytes], default_client: str = 'standard') -> None"),
          "Sets the templates root and the default client key of every loader.");
    // Parsing anew also means unknown keys are reported again. Records already handed out are not
    // affected, since they share no containers with the cache.
    m.def("clear_template_cache", []() { PyDict_Clear(st().cache); },
          nb::sig("def clear_template_cache() -> None"), "Forgets every parsed template file.");

// NAME must be a string literal: the preprocessor joins it into the function name, the signature
// and, through load, the file name. For "flow" it defines load_flow_config, which reads
// flow_config.yaml. The lambda captures nothing, as all its arguments are constants.
#define CX_LOADER(NAME, CLS, MISSING, RESULT, DOC)                                                                  \
    m.def("load_" NAME "_config", [](nb::object client) { return load(NAME, CLS, std::move(client), MISSING); },  \
          nb::arg("client").none() = nb::none(),                                                                  \
          nb::sig("def load_" NAME "_config(client: str | None = None) -> " RESULT), DOC)
    CX_LOADER("access", kAccessConfig, Missing::Raise, "AccessConfig", "<root>/<client>/access_config.yaml.");
    CX_LOADER("style", kStyleConfig, Missing::Raise, "StyleConfig", "<root>/<client>/style_config.yaml.");
    // Among the loaders, only mcp, scheduling and multiagent accept a missing file; their defaults
    // make a usable configuration.
    CX_LOADER("mcp", kMCPConfig, Missing::Defaults, "MCPConfig",
              "<root>/<client>/mcp_config.yaml; a missing file means no MCP servers.");
    CX_LOADER("triage", kTriageConfig, Missing::Raise, "TriageConfig", "<root>/<client>/triage_config.yaml.");
    CX_LOADER("scheduling", kSchedulingConfig, Missing::Defaults, "SchedulingConfig",
              "<root>/<client>/scheduling_config.yaml; a missing file means the defaults (no locations).");
    CX_LOADER("escalation", kEscalationConfig, Missing::Raise, "EscalationConfig",
              "<root>/<client>/escalation_config.yaml.");
    CX_LOADER("multiagent", kMultiAgentConfig, Missing::Defaults, "MultiAgentConfig",
              "<root>/<client>/multiagent_config.yaml; a missing file means a sequential network.");
    CX_LOADER("flow", kFlowConfig, Missing::Raise, "FlowConfig", "<root>/<client>/flow_config.yaml.");
    CX_LOADER("interview", kInterviewConfig, Missing::Raise, "InterviewConfig",
              "<root>/<client>/interview_config.yaml.");
    CX_LOADER("confirmation", kConfirmationConfig, Missing::Raise, "ConfirmationConfig",
              "<root>/<client>/confirmation_config.yaml.");
    CX_LOADER("answer", kAnswerConfig, Missing::Raise, "AnswerConfig", "<root>/<client>/answer_config.yaml.");
    CX_LOADER("usage", kUsageConfig, Missing::Raise, "UsageConfig", "<root>/<client>/usage_config.yaml.");
    CX_LOADER("feedback", kFeedbackConfig, Missing::Raise, "FeedbackConfig", "<root>/<client>/feedback_config.yaml.");
    CX_LOADER("onboarding", kOnboardingConfig, Missing::Raise, "OnboardingConfig",
              "<root>/<client>/onboarding_config.yaml.");
#undef CX_LOADER
    m.def("load_provider_config",
          [](nb::object client) { return load("provider", kProviderTemplateConfig, std::move(client), Missing::Raise); },
          nb::arg("client").none() = nb::none(),
          nb::sig("def load_provider_config(client: str | None = None) -> ProviderTemplateConfig"),
          "<root>/<client>/provider_config.yaml; an invalid failover section raises the failover component's "
          "FailoverConfigError.");
    // Bound to load_knowledge instead of the plain load, so the paths in the file go through the
    // folder test before the record is returned.
    m.def("load_knowledge_config", &load_knowledge, nb::arg("client").none() = nb::none(),
          nb::sig("def load_knowledge_config(client: str | None = None) -> KnowledgeConfig"),
          "<root>/<client>/knowledge_config.yaml; document paths and `embeddings_path` must stay inside the "
          "client folder (one that leaves it is dropped with a WARNING; `embeddings_path` comes back resolved).");

    // Names each function defined with m.def above; keep the list in step when a loader is added,
    // renamed or removed.
    cx::publish_builtins(
        m, {"configure_template_manager", "clear_template_cache", "load_access_config", "load_style_config",
            "load_provider_config", "load_mcp_config", "load_triage_config", "load_scheduling_config",
            "load_escalation_config", "load_multiagent_config", "load_flow_config", "load_interview_config",
            "load_confirmation_config", "load_answer_config", "load_usage_config", "load_knowledge_config",
            "load_feedback_config", "load_onboarding_config"});
}
