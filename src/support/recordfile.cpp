#include "cx/recordfile.hpp"

#include "cx/api.hpp"
#include "cx/files.hpp"
#include "cx/isotime.hpp"
#include "cx/py.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cx::recordfile {

namespace {

constexpr int kMaxFields = 16;

enum class Mode : std::uint8_t { Escape, Raw };
struct Chunk {
    const char* p = nullptr;
    std::size_t n = 0;
    Mode mode = Mode::Escape;
};
struct Entry {
    Chunk key;
    Chunk fields[kMaxFields];
};
constexpr std::size_t kDateText = 40;      // "YYYY-MM-DDTHH:MM:SS.ffffff" quoted, with room
constexpr std::size_t kDatesPerBlock = 1024;
struct BucketView {
    Chunk key;
    std::size_t first = 0;
    std::size_t count = 0;
};

// Per path: writes in order, never two at once.
struct FileState {
    std::mutex mutex;
    std::atomic<std::uint64_t> next_generation{0};
    std::uint64_t written_generation = 0;
    bool unreadable = false;
};

std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: writer threads may outlive the module
    return *m;
}

FileState& state_of(const std::string& path) {
    static auto* states = new std::map<std::string, std::unique_ptr<FileState>>();
    std::lock_guard<std::mutex> guard(registry_mutex());
    auto& slot = (*states)[path];
    if (!slot) slot = std::make_unique<FileState>();
    return *slot;
}

}  // namespace

class Snapshot {
public:
    const Layout* layout = nullptr;
    std::string path;
    std::uint64_t generation = 0;
    bool multi = false;
    std::vector<BucketView> buckets;
    std::vector<Entry> entries;
    std::deque<std::string> arena;   // text prepared under the GIL (values other than str); never moved
    std::vector<std::unique_ptr<char[]>> date_blocks;  // date text; blocks never move
    std::size_t dates_used = kDatesPerBlock;

    char* new_date() {
        if (dates_used == kDatesPerBlock) {
            date_blocks.emplace_back(new char[kDatesPerBlock * kDateText]);
            dates_used = 0;
        }
        return date_blocks.back().get() + kDateText * dates_used++;
    }
    std::vector<PyObject*> refs;     // the str objects whose UTF-8 text is read in place
    std::size_t bytes = 0;

    ~Snapshot() {
        for (PyObject* o : refs) Py_DECREF(o);
    }
};

void SnapshotDeleter::operator()(Snapshot* s) const {
    if (!Py_IsInitialized()) return;  // the interpreter is gone: its objects with it
    PyGILState_STATE g = PyGILState_Ensure();
    for (PyObject* o : s->refs) Py_DECREF(o);
    s->refs.clear();
    // The rest is plain memory: freed without holding up the threads that wait for the GIL.
    Py_BEGIN_ALLOW_THREADS
    delete s;
    Py_END_ALLOW_THREADS
    PyGILState_Release(g);
}

const std::string& path_of(const Snapshot& snap) { return snap.path; }

namespace {

const bool* escape_table() {
    static const auto* table = [] {
        auto* t = new bool[256]();
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t[static_cast<unsigned char>('"')] = true;
        t[static_cast<unsigned char>('\\')] = true;
        return t;
    }();
    return table;
}

void append_escape(std::string& out, unsigned c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
}

// Whether any of the eight bytes needs an escape: below 0x20, '"' or '\\'.
inline bool needs_escape8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t below = (w - ones * 0x20) & ~w & highs;
    return (below | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
}

// A JSON string as json.dumps(..., ensure_ascii=False) writes it, from UTF-8.
void append_json_string(std::string& out, const char* s, std::size_t n) {
    const bool* esc = escape_table();
    out.push_back('"');
    std::size_t run = 0, i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!needs_escape8(w)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (esc[c]) {
            out.append(s + run, i - run);
            append_escape(out, c);
            run = i + 1;
        }
        ++i;
    }
    out.append(s + run, n - run);
    out.push_back('"');
}

// A str that UTF-8 cannot encode (lone surrogates): each surrogate becomes a \u escape, which
// json.loads reads back as the same character. GIL held.
void append_json_string_slow(std::string& out, PyObject* s) {
    out.push_back('"');
    Py_ssize_t n = PyUnicode_GetLength(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(s, i);
        if (c < 0x80) {
            if (escape_table()[c]) append_escape(out, c);
            else out.push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            append_escape(out, c);
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('"');
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

bool repr_into(std::string& out, PyObject* o, reprfunc fn) {
    PyObject* r = fn(o);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(r, &n);
    if (s) out.append(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
    Py_DECREF(r);
    return s != nullptr;
}

bool float_into(std::string& out, PyObject* o) {
    double v = PyFloat_AS_DOUBLE(o);
    if (std::isnan(v)) { out += "NaN"; return true; }
    if (v == HUGE_VAL) { out += "Infinity"; return true; }
    if (v == -HUGE_VAL) { out += "-Infinity"; return true; }
    return repr_into(out, o, PyFloat_Type.tp_repr);
}

void str_into(std::string& out, PyObject* s) {
    Py_ssize_t n;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (u) {
        append_json_string(out, u, static_cast<std::size_t>(n));
    } else {
        PyErr_Clear();
        append_json_string_slow(out, s);
    }
}

// A dict key as json.dumps turns it into a member name; false for a key it refuses.
bool key_into(std::string& out, PyObject* k) {
    if (PyUnicode_Check(k)) { str_into(out, k); return true; }
    std::string text;
    if (PyFloat_Check(k)) { if (!float_into(text, k)) return false; }
    else if (k == Py_True) text = "true";
    else if (k == Py_False) text = "false";
    else if (k == Py_None) text = "null";
    else if (PyLong_Check(k)) { if (!repr_into(text, k, PyLong_Type.tp_repr)) return false; }
    else return false;
    append_json_string(out, text.data(), text.size());
    return true;
}

// Any value as json.dump(..., indent=2, ensure_ascii=False) writes it at `level`; false for a
// value json refuses (a foreign type, a circular or absurdly deep structure). GIL held.
bool value_into(std::string& out, PyObject* o, int level, int depth) {
    if (depth > 200) return false;
    if (PyUnicode_Check(o)) { str_into(out, o); return true; }
    if (o == Py_None) { out += "null"; return true; }
    if (o == Py_True) { out += "true"; return true; }
    if (o == Py_False) { out += "false"; return true; }
    if (PyLong_Check(o)) return repr_into(out, o, PyLong_Type.tp_repr);
    if (PyFloat_Check(o)) return float_into(out, o);
    // Exact containers are walked in place, each held while it is walked, and so is each item
    // while it is written: a subclassed list further down runs its own __iter__, which may change
    // any of them (a list's size is read again at each step).
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        nb::object held = nb::borrow(o);
        if (PySequence_Fast_GET_SIZE(o) == 0) { out += "[]"; return true; }
        out += "[\n";
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            if (i) out += ",\n";
            indent(out, level + 1);
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(o, i));
            if (!value_into(out, item.ptr(), level + 1, depth + 1)) return false;
        }
        out += "\n";
        indent(out, level);
        out += "]";
        return true;
    }
    if (PyDict_CheckExact(o)) {
        nb::object held = nb::borrow(o);
        if (PyDict_GET_SIZE(o) == 0) { out += "{}"; return true; }
        out += "{\n";
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (!first) out += ",\n";
            first = false;
            indent(out, level + 1);
            if (!key_into(out, k)) return false;
            out += ": ";
            if (!value_into(out, v, level + 1, depth + 1)) return false;
        }
        out += "\n";
        indent(out, level);
        out += "}";
        return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        nb::object held = nb::borrow(o);
        nb::object items = nb::steal(PySequence_Tuple(o));
        if (!items.is_valid()) {
            PyErr_Clear();
            return false;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        if (n == 0) { out += "[]"; return true; }
        out += "[\n";
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ",\n";
            indent(out, level + 1);
            if (!value_into(out, PyTuple_GET_ITEM(items.ptr(), i), level + 1, depth + 1)) return false;
        }
        out += "\n";
        indent(out, level);
        out += "]";
        return true;
    }
    if (PyDict_Check(o)) {
        if (PyDict_GET_SIZE(o) == 0) { out += "{}"; return true; }
        // Items taken first: a key's __eq__ or a value's code cannot change what is walked.
        nb::object items = nb::steal(PyDict_Items(o));
        if (!items.is_valid()) {
            PyErr_Clear();
            return false;
        }
        out += "{\n";
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            if (i) out += ",\n";
            indent(out, level + 1);
            if (!key_into(out, PyTuple_GET_ITEM(kv, 0))) return false;
            out += ": ";
            if (!value_into(out, PyTuple_GET_ITEM(kv, 1), level + 1, depth + 1)) return false;
        }
        out += "\n";
        indent(out, level);
        out += "}";
        return true;
    }
    return false;
}

// A str read in place, or prepared text for anything else. GIL held.
bool chunk_of(Snapshot& snap, PyObject* o, Chunk& c, int level) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(o, &n);
        if (u) {
            Py_INCREF(o);
            snap.refs.push_back(o);
            c = {u, static_cast<std::size_t>(n), Mode::Escape};
            snap.bytes += static_cast<std::size_t>(n) + 2;
            return true;
        }
        PyErr_Clear();
    }
    std::string& text = snap.arena.emplace_back();
    if (!value_into(text, o, level, 0)) {
        snap.arena.pop_back();
        return false;
    }
    c = {text.data(), text.size(), Mode::Raw};
    snap.bytes += text.size();
    return true;
}

// A member name: str keys upper-cased when the layout says so.
bool key_chunk(Snapshot& snap, PyObject* k, Chunk& c, bool upper) {
    if (PyUnicode_Check(k)) {
        if (!upper) return chunk_of(snap, k, c, 0);
        bool needs_upper = !PyUnicode_IS_ASCII(k);
        if (!needs_upper) {
            const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(k));
            for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(k); i < n; ++i)
                if (s[i] >= 'a' && s[i] <= 'z') {
                    needs_upper = true;
                    break;
                }
        }
        if (!needs_upper) return chunk_of(snap, k, c, 0);
        PyObject* up = PyObject_CallMethodNoArgs(k, id<"upper">().ptr());
        if (!up) {
            PyErr_Clear();
            return false;
        }
        bool ok = chunk_of(snap, up, c, 0);
        Py_DECREF(up);
        return ok;
    }
    std::string& text = snap.arena.emplace_back();
    if (!key_into(text, k)) {
        snap.arena.pop_back();
        return false;
    }
    c = {text.data(), text.size(), Mode::Raw};
    snap.bytes += text.size();
    return true;
}

bool date_chunk(Snapshot& snap, PyObject* value, Chunk& c, int level) {
    char* buf = snap.new_date();
    std::size_t n = cx::iso::format_naive(value, buf + 1);
    if (n) {
        buf[0] = '"';
        buf[n + 1] = '"';
        c = {buf, n + 2, Mode::Raw};
        snap.bytes += n + 2;
        return true;
    }
    PyObject* text = PyObject_CallMethodNoArgs(value, id<"isoformat">().ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    bool ok = chunk_of(snap, text, c, level);
    Py_DECREF(text);
    return ok;
}

// One record as an entry whose key stands at `level`; false (and nothing kept) when the file
// cannot hold it.
bool entry_of(Snapshot& snap, PyObject* key, PyObject* record, int level, const std::vector<nb::object>& names,
              PyTypeObject* record_type) {
    const Layout& layout = *snap.layout;
    Entry& e = snap.entries.emplace_back();
    std::size_t arena_mark = snap.arena.size();
    std::size_t refs_mark = snap.refs.size();
    bool ok = key_chunk(snap, key, e.key, layout.upper_keys);
    // A plain record keeps its fields in its __dict__ (a dataclass: in field order, under the
    // interned names); anything else is read attribute by attribute.
    PyObject* dict = record_type && Py_TYPE(record) == record_type ? PyObject_GenericGetDict(record, nullptr) : nullptr;
    if (!dict) PyErr_Clear();
    PyObject* values[kMaxFields] = {};
    const int n = layout.field_count;
    bool in_order = false;
    if (dict && PyDict_GET_SIZE(dict) == n) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        int i = 0;
        in_order = true;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (i >= n || k != names[static_cast<std::size_t>(i)].ptr()) {
                in_order = false;
                break;
            }
            values[i++] = v;
        }
        in_order = in_order && i == n;
        // Held before any is written: a value's own code cannot free the others.
        if (in_order)
            for (int j = 0; j < n; ++j) Py_INCREF(values[j]);
    }
    for (int i = 0; ok && i < n; ++i) {
        PyObject* v;
        if (in_order) {
            v = values[i];
            values[i] = nullptr;
        } else {
            PyObject* name = names[static_cast<std::size_t>(i)].ptr();
            v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
            if (v) Py_INCREF(v);
            else v = PyObject_GetAttr(record, name);
        }
        if (!v) {
            PyErr_Clear();
            ok = false;
            break;
        }
        if (layout.date_fields & (1u << i)) ok = date_chunk(snap, v, e.fields[i], level + 1);
        else ok = chunk_of(snap, v, e.fields[i], level + 1);
        Py_DECREF(v);
    }
    for (int i = 0; i < n; ++i) Py_XDECREF(values[i]);
    Py_XDECREF(dict);
    if (!ok) {
        snap.entries.pop_back();
        while (snap.arena.size() > arena_mark) snap.arena.pop_back();
        while (snap.refs.size() > refs_mark) {
            Py_DECREF(snap.refs.back());
            snap.refs.pop_back();
        }
    }
    return ok;
}

void put_chunk(std::string& out, const Chunk& c) {
    if (c.mode == Mode::Raw) out.append(c.p, c.n);
    else append_json_string(out, c.p, c.n);
}

}  // namespace

SnapshotPtr take(const Layout& layout, std::string path, nb::handle buckets, bool multi, nb::handle record_type,
                 const SkipFn& on_skip, bool yield_gil) {
    if (layout.field_count > kMaxFields)
        raise(PyExc_ValueError, "too many fields for a record file");
    SnapshotPtr snap(new Snapshot(), SnapshotDeleter());
    snap->layout = &layout;
    snap->generation = ++state_of(path).next_generation;
    snap->path = std::move(path);
    snap->multi = multi;
    std::vector<nb::object> names;
    for (int i = 0; i < layout.field_count; ++i) names.push_back(nb::steal(PyUnicode_InternFromString(layout.fields[i])));
    PyTypeObject* type = PyType_Check(record_type.ptr()) ? reinterpret_cast<PyTypeObject*>(record_type.ptr()) : nullptr;
    const int entry_level = multi ? 3 : (layout.single_member ? 2 : 1);
    std::size_t walked = 0;
    constexpr auto kYieldEvery = std::chrono::milliseconds(1);
    auto last_yield = std::chrono::steady_clock::now();
    // Pairs taken first: code run by a record's attributes cannot change what is walked.
    nb::object pairs = nb::steal(PyDict_Items(buckets.ptr()));
    if (!pairs.is_valid()) throw nb::python_error();
    std::size_t total = 0;
    for (nb::handle pair : pairs)
        if (PyDict_Check(PyTuple_GET_ITEM(pair.ptr(), 1))) total += static_cast<std::size_t>(PyDict_GET_SIZE(PyTuple_GET_ITEM(pair.ptr(), 1)));
    snap->entries.reserve(total);
    snap->refs.reserve(total * static_cast<std::size_t>(layout.field_count + 1));
    for (nb::handle pair : pairs) {
        nb::handle tenant = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle bucket = PyTuple_GET_ITEM(pair.ptr(), 1);
        BucketView view;
        if (multi && !key_chunk(*snap, tenant.ptr(), view.key, false)) {
            if (on_skip) on_skip(tenant, nb::handle());
            continue;
        }
        if (!PyDict_Check(bucket.ptr())) raise(PyExc_TypeError, "record buckets must be dicts, not %s", py_type_name(bucket).c_str());
        view.first = snap->entries.size();
        // Walked in place, each pair held while it is read: a record's own attribute code (for
        // records that are not plain) cannot free what is being read. A bucket changed meanwhile
        // is walked again from a copy.
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(bucket.ptr());
        PyObject *k, *r;
        bool changed = false;
        while (PyDict_Next(bucket.ptr(), &pos, &k, &r)) {
            nb::object key = nb::borrow(k), record = nb::borrow(r);
            // Off the loop, a long snapshot lets the loop's thread take the GIL about every
            // millisecond. Letting go and taking it straight back would not do: a waiting thread
            // is woken but finds the GIL taken again (and its wait starts over), so the GIL is
            // left for a moment.
            if (yield_gil && ++walked % 64 == 0 && std::chrono::steady_clock::now() - last_yield > kYieldEvery) {
                Py_BEGIN_ALLOW_THREADS
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                Py_END_ALLOW_THREADS
                last_yield = std::chrono::steady_clock::now();
            }
            if (!entry_of(*snap, key.ptr(), record.ptr(), entry_level, names, type) && on_skip) on_skip(tenant, key);
            if (PyDict_GET_SIZE(bucket.ptr()) != size) {
                changed = true;
                break;
            }
        }
        if (changed) {
            snap->entries.resize(view.first);
            nb::object items = nb::steal(PyDict_Items(bucket.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle kv : items) {
                PyObject* key = PyTuple_GET_ITEM(kv.ptr(), 0);
                PyObject* record = PyTuple_GET_ITEM(kv.ptr(), 1);
                if (!entry_of(*snap, key, record, entry_level, names, type) && on_skip) on_skip(tenant, key);
            }
        }
        view.count = snap->entries.size() - view.first;
        snap->buckets.push_back(view);
        if (!multi) break;
    }
    return snap;
}

std::string render(const Snapshot& snap) {
    const Layout& layout = *snap.layout;
    std::string out;
    out.reserve(snap.bytes + snap.entries.size() * (static_cast<std::size_t>(layout.field_count) * 28 + 48) + 256);
    auto entries = [&](const BucketView& b, int level) {
        if (b.count == 0) {
            out += "{}";
            return;
        }
        // The fixed text before each value: line end, indentation and member name.
        std::string key_indent(static_cast<std::size_t>(level + 1) * 2, ' ');
        std::vector<std::string> prefixes(static_cast<std::size_t>(layout.field_count));
        for (int f = 0; f < layout.field_count; ++f) {
            std::string& p = prefixes[static_cast<std::size_t>(f)];
            p = f ? ",\n" : ": {\n";
            p.append(static_cast<std::size_t>(level + 2) * 2, ' ');
            p += '"';
            p += layout.fields[f];
            p += "\": ";
        }
        std::string closing = "\n" + key_indent + "}";
        out += "{\n";
        for (std::size_t i = 0; i < b.count; ++i) {
            const Entry& e = snap.entries[b.first + i];
            if (i) out += ",\n";
            out += key_indent;
            put_chunk(out, e.key);
            if (layout.field_count == 0) out += ": {}";
            for (int f = 0; f < layout.field_count; ++f) {
                out += prefixes[static_cast<std::size_t>(f)];
                put_chunk(out, e.fields[f]);
            }
            if (layout.field_count) out += closing;
        }
        out += "\n";
        indent(out, level);
        out += "}";
    };
    if (!snap.multi) {
        BucketView none;
        const BucketView& only = snap.buckets.empty() ? none : snap.buckets.front();
        if (!layout.single_member) {
            entries(only, 0);
            return out;
        }
        out += "{\n  ";
        append_json_string(out, layout.single_member, std::strlen(layout.single_member));
        out += ": ";
        entries(only, 1);
        out += "\n}";
        return out;
    }
    out += "{\n  \"version\": 2,\n  \"tenants\": ";
    if (snap.buckets.empty()) {
        out += "{}\n}";
        return out;
    }
    out += "{\n";
    for (std::size_t i = 0; i < snap.buckets.size(); ++i) {
        if (i) out += ",\n";
        indent(out, 2);
        put_chunk(out, snap.buckets[i].key);
        out += ": ";
        entries(snap.buckets[i], 2);
    }
    out += "\n  }\n}";
    return out;
}

namespace {

// mkdir -p of the folder holding `path`.
int make_parents(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    if (::stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

Outcome write(const Snapshot& snap, mode_t mode) {
    Outcome out;
    FileState& state = state_of(snap.path);
    std::lock_guard<std::mutex> guard(state.mutex);
    if (snap.generation <= state.written_generation) {
        out.skipped = true;
        return out;
    }
    if (int e = snap.layout->make_folders ? make_parents(snap.path) : 0) {
        out.error = e;
        out.step = "create folder";
        return out;
    }
    if (state.unreadable) {
        out.aside_tried = true;
        out.aside = cx::files::rename_aside(snap.path);
        if (!out.aside) {
            out.aside_error = errno;
            if (out.aside_error != ENOENT) {  // gone meanwhile: nothing left to keep
                out.error = out.aside_error;
                out.step = "keep aside";
                return out;
            }
        }
        state.unreadable = false;
    }
    std::string text = render(snap);
    cx::files::WriteResult r = cx::files::write_atomic(snap.path, text, mode);
    if (!r.ok()) {
        out.error = r.error;
        out.step = r.step;
        return out;
    }
    state.written_generation = snap.generation;
    return out;
}

void report(nb::handle logger, const char* what, const Snapshot& snap, const Outcome& o, const char* failure_message) {
    if (o.aside_tried && (o.aside || o.aside_error != ENOENT))
        cx::files::report_aside(logger, what, snap.path, o.aside, o.aside_error);
    if (!o.error) return;
    if (o.aside_tried && !o.aside && o.aside_error == o.error) log(logger, ERROR, failure_message);
    else log_exception(logger, ERROR, cx::files::os_error(o.error, snap.path), failure_message);
}

void write_and_report(const Snapshot& snap, mode_t mode, nb::handle logger, const char* what,
                      const char* failure_message) {
    Outcome o;
    {
        nb::gil_scoped_release unlocked;
        o = write(snap, mode);
    }
    report(logger, what, snap, o, failure_message);
}

void mark_unreadable(const std::string& path) {
    FileState& state = state_of(path);
    std::lock_guard<std::mutex> guard(state.mutex);
    state.unreadable = true;
}

bool is_unreadable(const std::string& path) {
    FileState& state = state_of(path);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.unreadable;
}

ReadResult read(const std::string& path) {
    ReadResult r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return r;  // nothing there
        r.exists = true;
        r.error = errno;
        return r;
    }
    r.exists = true;
    r.error = cx::files::read_rest(fd, r.data);
    ::close(fd);
    return r;
}

}  // namespace cx::recordfile
