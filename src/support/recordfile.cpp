#include "cx/recordfile.hpp"

#include "cx/api.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/isotime.hpp"
#include "cx/py.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cx::recordfile {

namespace {

constexpr int kMaxFields = 16;

enum class ChunkMode : std::uint8_t { Escape, Raw };
struct Chunk {
    const char* p = nullptr;
    std::size_t n = 0;
    ChunkMode mode = ChunkMode::Escape;
};
struct Entry {
    Chunk key;
    Chunk fields[kMaxFields];
    Chunk whole;  // when set: the whole value, as it stands in the file (the fields unused)
};
constexpr std::size_t kDateText = 40;      // "YYYY-MM-DDTHH:MM:SS.ffffff" quoted, with room
constexpr std::size_t kDatesPerBlock = 1024;
struct BucketView {
    Chunk key;
    std::size_t first = 0;
    std::size_t count = 0;
};

// A version of the store file as this process last read or wrote it.
using files::Identity;
using files::identity_of;

bool is_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_not_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// What a record's holder last had of it from the store: the compact JSON of each of the layout's
// fields, in order, separated by commas (an empty slot: a member the file's entry lacked). The
// member names are the layout's and are left out, which makes it about half the entry's own
// compact JSON. One block of Python's object allocator: small ones carry no header of their own,
// and tracemalloc sees them. Made, replaced and freed with the GIL held.
class BaseText {
public:
    BaseText() = default;
    BaseText(const BaseText&) = delete;
    BaseText& operator=(const BaseText&) = delete;
    BaseText(BaseText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    BaseText& operator=(BaseText&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~BaseText() { reset(); }

    // Empty text (or one too long to keep): unknown.
    void assign(std::string_view text) {
        reset();
        if (text.empty() || text.size() > UINT32_MAX) return;
        void* p = PyObject_Malloc(sizeof(std::uint32_t) + text.size());
        if (!p) throw std::bad_alloc();
        p_ = static_cast<Block*>(p);
        p_->size = static_cast<std::uint32_t>(text.size());
        std::memcpy(p_->data, text.data(), text.size());
    }
    bool empty() const { return p_ == nullptr; }
    std::string_view view() const { return p_ ? std::string_view(p_->data, p_->size) : std::string_view(); }
    std::string str() const { return std::string(view()); }

private:
    struct Block {
        std::uint32_t size;
        char data[1];  // `size` bytes
    };
    void reset() {
        if (p_) PyObject_Free(p_);
        p_ = nullptr;
    }
    Block* p_ = nullptr;
};

// A record this process filed or changed and has not written yet, or handed to a caller (who
// may change it). GIL-guarded; strong references.
struct Tracked {
    PyObject* record;
    PyObject* bucket = nullptr;  // where it was filed, changed or found
    PyObject* key = nullptr;     // its key there, when known
    // The record as its holder last had it from the store: what the holder changed since is
    // measured against it. Empty: unknown (every field is the holder's).
    BaseText base{};
    std::uint64_t base_version = 0;  // the file's version (lock counter) `base` is of: a later one replaces it
    std::uint64_t generation = 0;  // of its last change; 0: none since written or read
    bool drawn = false;            // filed under a number drawn at random, not in the file yet
    // Inherited by a forked child: a change its parent had not saved, which the child never writes.
    bool foreign = false;
    bool pending() const { return generation != 0; }
};

// A version of the file as this process knows it.
struct Known {
    bool valid = false;
    std::uint64_t counter = 0;
    Identity id;
    bool is(std::uint64_t c, const Identity& now) const { return valid && counter == c && id == now; }
};

// Per store file of one layout: what this process last saw of it, and its saves in order.
struct FileState {
    cx::gil::OwnedMutex work;  // the file's lock, reads and writes; held only without the GIL, running no Python code
    // One thread at a time reads a version into the store (Python code runs: record making,
    // merging); the thread doing so is `reading_thread`, and a store call it makes meanwhile
    // fails instead of waiting for itself.
    cx::gil::OwnedMutex reading;
    std::atomic<unsigned long> reading_thread{0};
    std::mutex info;  // the fields up to `unreadable_file`; held briefly, waiting for nothing else
    Known known;
    bool unreadable = false;  // the version `unreadable_file` could not be read whole
    Identity unreadable_file;
    std::atomic<std::uint64_t> next_generation{0};
    std::atomic<std::uint64_t> written_generation{0};
    std::unordered_map<PyObject*, Tracked> tracked;  // by record; GIL held
    std::vector<std::uint64_t> known_keys;  // the entries (key_hash) of `known`, sorted; under `info`
    std::size_t sweep_at = 64;
    std::uint64_t reading_version = 0;  // the version being read into the store (its lock counter); GIL held  // the size of `tracked` at which bases nobody holds are let go
    // Generations of new records that found their number taken and could draw no free one:
    // their saves fail. GIL held.
    std::vector<std::uint64_t> unfiled;

    Known known_now() {
        std::lock_guard<std::mutex> guard(info);
        return known;
    }
    bool changed(std::uint64_t counter, const Identity& now) { return !known_now().is(counter, now); }
    bool unreadable_now(const Identity& now) {
        std::lock_guard<std::mutex> guard(info);
        return unreadable && unreadable_file == now;
    }
};

// Forks this process came out of as the child: a lock taken before one is not unlocked after.
std::atomic<unsigned>& fork_count() {
    static std::atomic<unsigned> n{0};
    return n;
}

std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: writer threads may outlive the module
    return *m;
}

using States = std::map<std::pair<const Layout*, std::string>, std::unique_ptr<FileState>>;
States& states() {
    static auto* s = new States();  // never destroyed, as the mutex
    return *s;
}

void hook_fork();

FileState& state_of(const Layout& layout, const std::string& file) {
    static const bool hooked = (hook_fork(), true);
    (void)hooked;
    std::lock_guard<std::mutex> guard(registry_mutex());
    auto& slot = states()[{&layout, file}];
    if (!slot) slot = std::make_unique<FileState>();
    return *slot;
}

// Lets the GIL go now and then during a long walk on a worker thread, so that the event loop's
// thread gets it about every millisecond. Letting go and taking it straight back would not do:
// a waiting thread is woken but finds the GIL taken again (and its wait starts over), so the
// GIL is left for a moment.
struct Yielder {
    bool enabled;
    std::size_t walked = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void operator()() {
        if (!enabled || ++walked % 64 != 0 || std::chrono::steady_clock::now() - last < std::chrono::milliseconds(1))
            return;
        {
            cx::gil::Released nogil;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        last = std::chrono::steady_clock::now();
    }
};

}  // namespace

class Snapshot {
public:
    const Layout* layout = nullptr;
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
    // Records this process tracks (handed out or changed), by entry: once the snapshot is
    // written, what it wrote of each is what their holders' later changes are measured against.
    // The records are held in `refs`.
    std::vector<std::pair<PyObject*, std::size_t>> tracked_entries;

    ~Snapshot() {
        for (PyObject* o : refs) Py_DECREF(o);
    }
};

void SnapshotDeleter::operator()(Snapshot* s) const {
    if (!Py_IsInitialized()) return;  // the interpreter is gone: its objects with it
    PyGILState_STATE g = cx::gil::ensure();
    // A large store holds a million references: the GIL is let go now and then while they are
    // dropped, so that other threads (the event loop's) are not held up.
    Yielder yield{true};
    for (PyObject* o : s->refs) {
        Py_DECREF(o);
        yield();
    }
    s->refs.clear();
    // The rest is plain memory: freed without holding up the threads that wait for the GIL.
    {
        cx::gil::Released nogil;
        delete s;
    }
    PyGILState_Release(g);
}

namespace {

// An exception that is not an Exception (KeyboardInterrupt, SystemExit) raised by a record's own
// code while a snapshot is taken is never swallowed with the value it failed on: it is kept
// (the first one) and raised again once the walk can stop. GIL held.
thread_local PyObject* t_fatal[3] = {nullptr, nullptr, nullptr};

void swallow() {
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_Exception) || t_fatal[0]) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&t_fatal[0], &t_fatal[1], &t_fatal[2]);
}

void raise_kept() {
    if (!t_fatal[0]) return;
    PyErr_Restore(t_fatal[0], t_fatal[1], t_fatal[2]);
    t_fatal[0] = t_fatal[1] = t_fatal[2] = nullptr;
    throw nb::python_error();
}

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

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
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
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('"');
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

bool repr_into(std::string& out, PyObject* o, reprfunc fn) {
    PyObject* r = fn(o);
    if (!r) {
        swallow();
        return false;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(r, &n);
    if (s) out.append(s, static_cast<std::size_t>(n));
    else swallow();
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
        swallow();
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
            swallow();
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
            swallow();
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
            c = {u, static_cast<std::size_t>(n), ChunkMode::Escape};
            snap.bytes += static_cast<std::size_t>(n) + 2;
            return true;
        }
        swallow();
    }
    std::string& text = snap.arena.emplace_back();
    if (!value_into(text, o, level, 0)) {
        snap.arena.pop_back();
        return false;
    }
    c = {text.data(), text.size(), ChunkMode::Raw};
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
            swallow();
            return false;
        }
        if (!PyUnicode_Check(up)) {  // a str subclass's own upper(): only a str names a member
            Py_DECREF(up);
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
    c = {text.data(), text.size(), ChunkMode::Raw};
    snap.bytes += text.size();
    return true;
}

bool date_chunk(Snapshot& snap, PyObject* value, Chunk& c, int level) {
    char* buf = snap.new_date();
    std::size_t n = cx::iso::format_naive(value, buf + 1);
    if (n) {
        buf[0] = '"';
        buf[n + 1] = '"';
        c = {buf, n + 2, ChunkMode::Raw};
        snap.bytes += n + 2;
        return true;
    }
    PyObject* text = PyObject_CallMethodNoArgs(value, id<"isoformat">().ptr());
    if (!text) {
        swallow();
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
    if (!dict) swallow();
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
            swallow();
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

// Compact JSON laid out as json.dump(..., indent=2) writes it, its first line at `level`.
void pretty_into(std::string& out, std::string_view c, int level) {
    int depth = level;
    bool in_string = false;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const char ch = c[i];
        if (in_string) {
            out.push_back(ch);
            if (ch == '\\' && i + 1 < c.size()) out.push_back(c[++i]);
            else if (ch == '"') in_string = false;
            continue;
        }
        switch (ch) {
            case '"': in_string = true; out.push_back(ch); break;
            case '{':
            case '[': {
                const char close = ch == '{' ? '}' : ']';
                out.push_back(ch);
                if (i + 1 < c.size() && c[i + 1] == close) {
                    out.push_back(close);
                    ++i;
                    break;
                }
                out.push_back('\n');
                indent(out, ++depth);
                break;
            }
            case '}':
            case ']': out.push_back('\n'); indent(out, --depth); out.push_back(ch); break;
            case ',': out += ",\n"; indent(out, depth); break;
            case ':': out += ": "; break;
            default: out.push_back(ch);
        }
    }
}

void put_chunk(std::string& out, const Chunk& c) {
    if (c.mode == ChunkMode::Raw) out.append(c.p, c.n);
    else append_json_string(out, c.p, c.n);
}

std::string object_of_base(const Layout& layout, std::string_view base);

}  // namespace

SnapshotPtr take(const Layout& layout, const std::string& file, nb::handle buckets, bool multi,
                 nb::handle record_type, const SkipFn& on_skip, bool yield_gil) {
    if (layout.field_count > kMaxFields)
        raise(PyExc_ValueError, "too many fields for a record file");
    SnapshotPtr snap(new Snapshot(), SnapshotDeleter());
    snap->layout = &layout;
    // Every change committed so far is in the buckets now.
    FileState& fs = state_of(layout, file);
    snap->generation = fs.next_generation.load();
    snap->multi = multi;
    std::vector<nb::object> names;
    for (int i = 0; i < layout.field_count; ++i) names.push_back(nb::steal(PyUnicode_InternFromString(layout.fields[i])));
    PyTypeObject* type = PyType_Check(record_type.ptr()) ? reinterpret_cast<PyTypeObject*>(record_type.ptr()) : nullptr;
    const int entry_level = multi ? 3 : (layout.single_member ? 2 : 1);
    Yielder yield{yield_gil};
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
            raise_kept();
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
        const std::size_t tracked_mark = snap->tracked_entries.size();
        // One record: a change a forked child inherited from its parent is not the child's to
        // write; a record whose code raised what is not an Exception stops the snapshot.
        auto one = [&](PyObject* key, PyObject* record) {
            const Tracked* t = nullptr;
            if (!fs.tracked.empty()) {
                auto it = fs.tracked.find(record);
                if (it != fs.tracked.end()) t = &it->second;
            }
            if (t && t->foreign) return;
            if (t && !t->pending() && !t->drawn && !t->base.empty()) {
                // Handed out and not saved since: its holder's unsaved changes are not this save's
                // to write; it is written as its holder had it from the store. (Its text is taken
                // before the key, whose code may run Python code that changes the table.)
                std::string& text = snap->arena.emplace_back();
                pretty_into(text, object_of_base(layout, t->base.view()), entry_level);
                Entry& e = snap->entries.emplace_back();
                if (!key_chunk(*snap, key, e.key, layout.upper_keys)) {
                    snap->entries.pop_back();
                    snap->arena.pop_back();
                    raise_kept();
                    if (on_skip) on_skip(tenant, key);
                    return;
                }
                e.whole = {text.data(), text.size(), ChunkMode::Raw};
                snap->bytes += text.size();
                Py_INCREF(record);
                snap->refs.push_back(record);
                snap->tracked_entries.emplace_back(record, snap->entries.size() - 1);
                return;
            }
            const bool ok = entry_of(*snap, key, record, entry_level, names, type);
            raise_kept();
            if (!ok) {
                if (on_skip) on_skip(tenant, key);
                return;
            }
            if (t || (!fs.tracked.empty() && fs.tracked.count(record))) {
                Py_INCREF(record);
                snap->refs.push_back(record);
                snap->tracked_entries.emplace_back(record, snap->entries.size() - 1);
            }
        };
        while (PyDict_Next(bucket.ptr(), &pos, &k, &r)) {
            nb::object key = nb::borrow(k), record = nb::borrow(r);
            yield();
            one(key.ptr(), record.ptr());
            if (PyDict_GET_SIZE(bucket.ptr()) != size) {
                changed = true;
                break;
            }
        }
        if (changed) {
            snap->entries.resize(view.first);
            snap->tracked_entries.resize(tracked_mark);
            nb::object items = nb::steal(PyDict_Items(bucket.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle kv : items) one(PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1));
        }
        view.count = snap->entries.size() - view.first;
        snap->buckets.push_back(view);
        if (!multi) break;
    }
    return snap;
}

namespace {

// The fixed text of a record entry whose key stands at `level` + 1: before each value (line
// end, indentation and member name) and the closing brace.
struct EntryFormat {
    std::vector<std::string> prefixes;
    std::string key_indent;
    std::string closing;
};

EntryFormat entry_format(const Layout& layout, int level) {
    EntryFormat f;
    f.key_indent.assign(static_cast<std::size_t>(level + 1) * 2, ' ');
    f.prefixes.resize(static_cast<std::size_t>(layout.field_count));
    for (int i = 0; i < layout.field_count; ++i) {
        std::string& p = f.prefixes[static_cast<std::size_t>(i)];
        p = i ? ",\n" : "{\n";
        p.append(static_cast<std::size_t>(level + 2) * 2, ' ');
        p += '"';
        p += layout.fields[i];
        p += "\": ";
    }
    f.closing = "\n" + f.key_indent + "}";
    return f;
}

// An entry's value (the record's object), as the file holds it.
void put_entry_value(std::string& out, const Layout& layout, const Entry& e, const EntryFormat& f) {
    if (e.whole.p) {
        out.append(e.whole.p, e.whole.n);
        return;
    }
    if (layout.field_count == 0) {
        out += "{}";
        return;
    }
    for (int i = 0; i < layout.field_count; ++i) {
        out += f.prefixes[static_cast<std::size_t>(i)];
        put_chunk(out, e.fields[i]);
    }
    out += f.closing;
}

}  // namespace

std::string render(const Snapshot& snap) {
    const Layout& layout = *snap.layout;
    std::string out;
    out.reserve(snap.bytes + snap.entries.size() * (static_cast<std::size_t>(layout.field_count) * 28 + 48) + 256);
    auto entries = [&](const BucketView& b, int level) {
        if (b.count == 0) {
            out += "{}";
            return;
        }
        const EntryFormat format = entry_format(layout, level);
        out += "{\n";
        for (std::size_t i = 0; i < b.count; ++i) {
            const Entry& e = snap.entries[b.first + i];
            if (i) out += ",\n";
            out += format.key_indent;
            put_chunk(out, e.key);
            out += ": ";
            put_entry_value(out, layout, e, format);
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

// ----- the file's structure, found without the GIL -----------------------------------------------

namespace {

struct Span {
    std::size_t begin = 0, size = 0;
};

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!(w & 0x8080808080808080ULL)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1Fu;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0Fu;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07u;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


std::uint32_t hex4(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = s[at + k];
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// The text of a (valid) quoted JSON string as UTF-8; false when it holds a lone surrogate,
// which UTF-8 cannot hold.
bool unquote(std::string_view quoted, std::string& out) {
    out.clear();
    const std::size_t end = quoted.size() - 1;
    for (std::size_t i = 1; i < end; ++i) {
        const char c = quoted[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const char e = quoted[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = hex4(quoted, i + 1);
                i += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i + 6 >= end + 1 || quoted[i + 1] != '\\' || quoted[i + 2] != 'u') return false;
                    const std::uint32_t low = hex4(quoted, i + 3);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(e);  // '"', '\\', '/'
        }
    }
    return true;
}

bool plain(std::string_view quoted) { return quoted.find('\\') == std::string_view::npos; }

// Whether a quoted member name reads as `name`.
bool names(std::string_view quoted, const char* name) {
    if (plain(quoted)) return quoted.substr(1, quoted.size() - 2) == name;
    std::string text;
    return unquote(quoted, text) && text == name;
}

struct ScannedEntry {
    Span key;
    Span value;
};
struct ScannedTenant {
    Span key;  // empty for the one bucket of a single-tenant file
    Span value;
    std::size_t first = 0, count = 0;
};
struct Scanned {
    enum class Top : std::uint8_t { Invalid, NotObject, Object } top = Top::Invalid;
    Span value;                   // the top-level value
    bool multi = false;           // it has "tenants"
    Span tenants;                 // its value
    bool has_single = false;      // it has the layout's single-tenant member
    Span single;                  // its value
    std::size_t members = 0;      // of the top-level object
    std::vector<Span> foreign;    // names of top-level members a single-tenant file of this layout lacks
    std::vector<ScannedTenant> tenant_list;
    std::vector<ScannedEntry> entries;
};

// JSON text as Python's json.loads reads it (strict strings: no raw control characters; NaN,
// Infinity and -Infinity accepted; only whitespace after the value), walked once without
// building anything: what a store needs of its file is noted on the way. Text it refuses is
// handed to json.loads, which says why.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::string_view view(Span sp) const { return s_.substr(sp.begin, sp.size); }
    char kind(Span sp) const { return sp.size ? s_[sp.begin] : '\0'; }

    // The layout's members, tenants and entries; false when the text is not JSON.
    bool scan(const Layout& layout, Scanned& out) const {
        std::vector<ScannedEntry> top_entries, single_entries, tenant_entries;
        std::vector<ScannedTenant> tenants;
        std::size_t i = 0;
        ws(i);
        const std::size_t begin = i;
        if (i < s_.size() && s_[i] == '{') {
            out.top = Scanned::Top::Object;
            bool ok = object(i, [&](Span key, std::size_t& j) {
                ++out.members;
                const std::string_view name = view(key);
                const std::size_t vb = j;
                bool fine;
                if (names(name, "tenants")) {
                    // A later "tenants" member replaces an earlier one, as in json.loads.
                    out.multi = true;
                    tenants.clear();
                    tenant_entries.clear();
                    fine = s_[j] != '{' ? value(j) : object(j, [&](Span tenant, std::size_t& k) {
                        ScannedTenant t{tenant, {}, tenant_entries.size(), 0};
                        const std::size_t tb = k;
                        if (!entries(k, tenant_entries)) return false;
                        t.value = {tb, k - tb};
                        t.count = tenant_entries.size() - t.first;
                        tenants.push_back(t);
                        return true;
                    });
                    out.tenants = {vb, j - vb};
                } else if (!layout.single_member) {
                    fine = entry(j, key, top_entries);
                } else if (names(name, layout.single_member)) {
                    out.has_single = true;
                    single_entries.clear();
                    fine = entries(j, single_entries);
                    out.single = {vb, j - vb};
                } else {
                    if (!names(name, "version")) out.foreign.push_back(key);
                    fine = value(j);
                }
                return fine;
            });
            if (!ok) return false;
        } else {
            out.top = Scanned::Top::NotObject;
            if (!value(i)) return false;
        }
        out.value = {begin, i - begin};
        ws(i);
        if (i != s_.size()) return false;
        if (out.multi) {
            out.tenant_list = std::move(tenants);
            out.entries = std::move(tenant_entries);
        } else if (!layout.single_member) {
            out.entries = std::move(top_entries);
            out.tenant_list.push_back({{}, out.value, 0, out.entries.size()});
        } else if (out.has_single) {
            out.entries = std::move(single_entries);
            out.tenant_list.push_back({{}, out.single, 0, out.entries.size()});
        }
        return true;
    }

private:
    void ws(std::size_t& i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    }
    bool string(std::size_t& i) const {
        const std::size_t n = s_.size();
        ++i;  // the opening quote
        while (i < n) {
            if (i + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, s_.data() + i, 8);
                if (!needs_escape8(w)) {
                    i += 8;
                    continue;
                }
            }
            const unsigned char c = static_cast<unsigned char>(s_[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++i;
                continue;
            }
            if (i + 1 >= n) return false;
            const char e = s_[i + 1];
            if (e == 'u') {
                if (i + 6 > n) return false;
                for (std::size_t k = 2; k < 6; ++k)
                    if (!is_hex(s_[i + k])) return false;
                i += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
            } else {
                return false;
            }
        }
        return false;
    }
    bool word(std::size_t& i, std::string_view w) const {
        if (s_.compare(i, w.size(), w) != 0) return false;
        i += w.size();
        return true;
    }
    bool digits(std::size_t& i) const {
        if (i >= s_.size() || !is_digit(s_[i])) return false;
        while (i < s_.size() && is_digit(s_[i])) ++i;
        return true;
    }
    bool number(std::size_t& i) const {
        if (s_[i] == '-') {
            ++i;
            if (word(i, "Infinity")) return true;
        }
        if (i >= s_.size()) return false;
        if (s_[i] == '0') ++i;
        else if (!digits(i)) return false;
        if (i < s_.size() && s_[i] == '.') {
            ++i;
            if (!digits(i)) return false;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            ++i;
            if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
            if (!digits(i)) return false;
        }
        return true;
    }
    // A member name and its colon.
    bool key(std::size_t& i) const {
        ws(i);
        if (i >= s_.size() || s_[i] != '"' || !string(i)) return false;
        ws(i);
        if (i >= s_.size() || s_[i] != ':') return false;
        ++i;
        return true;
    }
    // One value of any depth, without recursion.
    bool value(std::size_t& i) const {
        stack_.clear();
        for (;;) {
            ws(i);
            if (i >= s_.size()) return false;
            const char c = s_[i];
            bool opened = false;
            if (c == '{' || c == '[') {
                ++i;
                ws(i);
                if (i < s_.size() && s_[i] == (c == '{' ? '}' : ']')) {
                    ++i;
                } else {
                    stack_.push_back(c);
                    if (c == '{' && !key(i)) return false;
                    opened = true;
                }
            } else if (c == '"') {
                if (!string(i)) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!number(i)) return false;
            } else if (!(word(i, "true") || word(i, "false") || word(i, "null") || word(i, "NaN") ||
                         word(i, "Infinity"))) {
                return false;
            }
            if (opened) continue;  // its first value comes next
            // Close what ends here, or go on to the next member or item.
            for (;;) {
                if (stack_.empty()) return true;
                ws(i);
                if (i >= s_.size()) return false;
                const char d = s_[i];
                if (d == ',') {
                    ++i;
                    if (stack_.back() == '{' && !key(i)) return false;
                    break;
                }
                if (d != (stack_.back() == '{' ? '}' : ']')) return false;
                ++i;
                stack_.pop_back();
            }
        }
    }
    // The object at `i` ('{'): on_member(name, i) reads each member's value from `i`.
    template <class F>
    bool object(std::size_t& i, F&& on_member) const {
        ++i;
        ws(i);
        if (i < s_.size() && s_[i] == '}') {
            ++i;
            return true;
        }
        for (;;) {
            ws(i);
            const std::size_t kb = i;
            if (!key(i)) return false;
            std::size_t ke = i - 1;  // the colon
            while (s_[ke] != '"') --ke;
            ws(i);
            if (!on_member(Span{kb, ke + 1 - kb}, i)) return false;
            ws(i);
            if (i >= s_.size()) return false;
            if (s_[i] == '}') {
                ++i;
                return true;
            }
            if (s_[i] != ',') return false;
            ++i;
        }
    }
    // One entry (any value).
    bool entry(std::size_t& i, Span key, std::vector<ScannedEntry>& out) const {
        const std::size_t vb = i;
        const bool ok = value(i);
        out.push_back({key, {vb, i - vb}});
        return ok;
    }
    // The entries of an object of record key -> entry (anything else is read past).
    bool entries(std::size_t& i, std::vector<ScannedEntry>& out) const {
        if (s_[i] != '{') return value(i);
        return object(i, [&](Span key, std::size_t& j) { return entry(j, key, out); });
    }

    std::string_view s_;
    mutable std::vector<char> stack_;  // the containers open in value()
};

Scanned scan(std::string_view text, const Layout& layout) {
    Scanned out;
    if (!valid_utf8(text) || !Scanner(text).scan(layout, out)) out = Scanned{};
    return out;
}

// What a JSON value's first character says of its Python type.
const char* kind_name(char c, std::string_view value) {
    switch (c) {
        case '{': return "dict";
        case '[': return "list";
        case '"': return "str";
        case 't':
        case 'f': return "bool";
        case 'n': return "NoneType";
        default:
            return value.find_first_of(".eEIN") == std::string_view::npos ? "int" : "float";
    }
}

// ----- the lock file, stale temporary files ------------------------------------------------------

using files::counter_of;
using files::FileLock;
using files::remove_stale_temps;

// The counter of the store's lock file, read without taking the lock (0: no lock file).
std::uint64_t read_counter(const std::string& file) {
    int fd = ::open((file + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    std::uint64_t v = counter_of(fd);
    ::close(fd);
    return v;
}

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

// The GIL let go for a scope, and taken back for parts of it.
using Unlocked = cx::gil::Released;

// ----- reading a version of the file into the store ---------------------------------------------

// An entry's place in the file, from the quoted texts of its tenant (empty: single-tenant) and
// key as the file holds them (FNV-1a).
std::uint64_t key_hash(std::string_view tenant, std::string_view key) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](std::string_view part) {
        for (unsigned char c : part) h = (h ^ c) * 1099511628211ULL;
        h = (h ^ 0xFFu) * 1099511628211ULL;
    };
    mix(tenant);
    mix(key);
    return h;
}

// A version of the file, read and scanned without the GIL.
struct Version {
    bool skipped = false;  // already found unreadable: not read again
    cx::files::Content content;
    Scanned scanned;
    std::vector<std::uint64_t> keys;  // of its entries (key_hash), sorted
};

Version read_version(FileState& fs, const Layout& layout, const std::string& file, const Identity& now,
                     std::size_t limit) {
    Version v;
    if (now.exists && fs.unreadable_now(now)) {
        v.skipped = true;
        return v;
    }
    v.content = cx::files::read_whole(file, limit);
    if (v.content.exists && !v.content.error) {
        v.scanned = scan(v.content.data, layout);
        const std::string_view text = v.content.data;
        for (const ScannedTenant& t : v.scanned.tenant_list) {
            const std::string_view tenant = v.scanned.multi ? text.substr(t.key.begin, t.key.size) : std::string_view();
            for (std::size_t i = t.first; i < t.first + t.count; ++i) {
                const Span& k = v.scanned.entries[i].key;
                v.keys.push_back(key_hash(tenant, text.substr(k.begin, k.size)));
            }
        }
        std::sort(v.keys.begin(), v.keys.end());
    }
    return v;
}

nb::object text_of(std::string_view utf8) {
    return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

nb::object json_of(std::string_view utf8) { return call(attr(mod<"json">(), id<"loads">()), text_of(utf8)); }

nb::object key_object(std::string_view quoted) {
    if (plain(quoted)) return text_of(quoted.substr(1, quoted.size() - 2));
    std::string text;
    if (unquote(quoted, text)) return text_of(text);
    return json_of(quoted);  // a lone surrogate: as json.loads gives it
}

nb::object error_of(PyObject* type, const char* fmt, const char* a, const char* b = "") {
    nb::object message = checked(PyUnicode_FromFormat(fmt, a, b));
    return call(type, message);
}

// What a reading could not read: told to the store once the reading is over, since the
// store's logging may run any code (a host's handlers).
struct Problem {
    nb::object tenant, key, error;
};
using Problems = std::vector<Problem>;

void tell(Store& store, Problems& problems) {
    Problems told;
    told.swap(problems);
    for (const Problem& p : told) store.unreadable(p.tenant, p.key, p.error);
}

nb::object over_bound_error(const std::string& file, std::size_t limit) {
    nb::object message = checked(PyUnicode_FromFormat(
        "the store file is larger than CORVEXA_STORE_MAX_BYTES allows (%zu bytes): it is left as it is, and no "
        "save is made to it until it is smaller or the bound is raised",
        limit));
    nb::object name = checked(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
    return call(reinterpret_cast<PyObject*>(PyExc_OSError), nb::int_(EFBIG), message, name);
}

// The entry member names of a layout, interned.
std::vector<nb::object> field_names(const Layout& layout) {
    std::vector<nb::object> names;
    for (int i = 0; i < layout.field_count; ++i) names.push_back(nb::steal(PyUnicode_InternFromString(layout.fields[i])));
    return names;
}

// JSON text with the whitespace between its tokens dropped (strings kept as they are).
void compact_into(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.push_back(c);
        }
    }
}

// ----- bases: an entry's values without its member names (see BaseText) -------------------------

// Where the compact JSON value that starts at `i` ends: at the comma or closing bracket after
// it, or at the end of `text`.
std::size_t value_end(std::string_view text, std::size_t i) {
    int depth = 0;
    for (; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                if (depth == 0) return i;
                --depth;
                break;
            case ',':
                if (depth == 0) return i;
                break;
            default: break;
        }
    }
    return i;
}

// The base of an entry given as a compact JSON object: its members' values in the layout's
// order. A member it lacks leaves an empty slot; members the layout does not name are left out
// (a record has no place for them); of a member given twice the last counts, as json.loads
// reads it.
std::string base_of_object(const Layout& layout, std::string_view c) {
    std::string_view slots[kMaxFields];
    std::size_t i = 1;  // past the '{'
    while (i < c.size() && c[i] == '"') {
        std::size_t q = i + 1;  // the name's closing quote
        for (; q < c.size() && c[q] != '"'; ++q)
            if (c[q] == '\\') ++q;
        if (q + 1 >= c.size() || c[q + 1] != ':') break;
        const std::string_view name = c.substr(i, q + 1 - i);
        const std::size_t at = q + 2;
        const std::size_t end = value_end(c, at);
        for (int f = 0; f < layout.field_count; ++f)
            if (names(name, layout.fields[f])) slots[f] = c.substr(at, end - at);
        if (end >= c.size() || c[end] != ',') break;
        i = end + 1;
    }
    std::string out;
    for (int f = 0; f < layout.field_count; ++f) {
        if (f) out += ',';
        out.append(slots[f]);
    }
    return out;
}

// The compact JSON object of a base: its values under the layout's member names.
std::string object_of_base(const Layout& layout, std::string_view base) {
    std::string out = "{";
    std::size_t i = 0;
    bool first = true;
    for (int f = 0; f < layout.field_count; ++f) {
        const std::size_t end = value_end(base, i);
        if (end > i) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, layout.fields[f], std::strlen(layout.fields[f]));
            out += ':';
            out.append(base.substr(i, end - i));
        }
        i = end + 1;
    }
    out += '}';
    return out;
}

// The base of one written entry of a snapshot. No GIL needed.
std::string base_of_entry(const Snapshot& snap, std::size_t index) {
    const Layout& layout = *snap.layout;
    const Entry& e = snap.entries[index];
    std::string out;
    if (e.whole.p) {
        compact_into(out, std::string_view(e.whole.p, e.whole.n));
        return base_of_object(layout, out);
    }
    for (int f = 0; f < layout.field_count; ++f) {
        if (f) out += ',';
        const Chunk& c = e.fields[f];
        if (c.mode == ChunkMode::Raw) compact_into(out, std::string_view(c.p, c.n));
        else append_json_string(out, c.p, c.n);
    }
    return out;
}

// A record's base as a save would write it now; nothing when the file cannot hold it. GIL held.
std::optional<std::string> base_of(const Layout& layout, nb::handle record) {
    Snapshot one;
    one.layout = &layout;
    nb::str no_key("");
    const bool ok = entry_of(one, no_key.ptr(), record.ptr(), 1, field_names(layout), Py_TYPE(record.ptr()));
    raise_kept();
    if (!ok) return std::nullopt;
    return base_of_entry(one, 0);
}

// A base as the parsed entry (a dict). GIL held.
nb::object parsed_base(const Layout& layout, std::string_view base) { return json_of(object_of_base(layout, base)); }

bool json_equal(nb::handle a, nb::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object merge3(nb::handle base, nb::handle mine, nb::handle theirs, int depth);

// A list's change from `base` to `mine` made on `theirs`: entries `mine` removed are removed,
// entries it changed in place are changed (deeply), entries it added are appended, in its
// order; what the others did to the list stays.
nb::object merge_lists(nb::handle base, nb::handle mine, nb::handle theirs, int depth) {
    const Py_ssize_t nb_ = PyList_GET_SIZE(base.ptr()), nm = PyList_GET_SIZE(mine.ptr());
    auto b_at = [&](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(base.ptr(), i)); };
    auto m_at = [&](Py_ssize_t j) { return nb::handle(PyList_GET_ITEM(mine.ptr(), j)); };
    // The entries the two have in common, in order (common ends first, then the longest common
    // subsequence of the rest; histories are short).
    Py_ssize_t head = 0;
    while (head < nb_ && head < nm && json_equal(b_at(head), m_at(head))) ++head;
    Py_ssize_t tail = 0;
    while (tail < nb_ - head && tail < nm - head && json_equal(b_at(nb_ - 1 - tail), m_at(nm - 1 - tail))) ++tail;
    const Py_ssize_t rb = nb_ - head - tail, rm = nm - head - tail;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;  // (base index, mine index)
    for (Py_ssize_t i = 0; i < head; ++i) kept.emplace_back(i, i);
    if (rb > 0 && rm > 0 && static_cast<double>(rb) * static_cast<double>(rm) <= 4e6) {
        std::vector<std::uint32_t> table(static_cast<std::size_t>((rb + 1) * (rm + 1)), 0);
        auto at = [&](Py_ssize_t i, Py_ssize_t j) -> std::uint32_t& {
            return table[static_cast<std::size_t>(i * (rm + 1) + j)];
        };
        for (Py_ssize_t i = rb - 1; i >= 0; --i)
            for (Py_ssize_t j = rm - 1; j >= 0; --j)
                at(i, j) = json_equal(b_at(head + i), m_at(head + j)) ? at(i + 1, j + 1) + 1
                                                                      : std::max(at(i + 1, j), at(i, j + 1));
        for (Py_ssize_t i = 0, j = 0; i < rb && j < rm;) {
            if (json_equal(b_at(head + i), m_at(head + j))) {
                kept.emplace_back(head + i, head + j);
                ++i, ++j;
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ++i;
            } else {
                ++j;
            }
        }
    }
    for (Py_ssize_t k = 0; k < tail; ++k) kept.emplace_back(nb_ - tail + k, nm - tail + k);
    // Between two kept entries: base entries removed and mine added; paired in order, they are
    // entries changed in place.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> edits;  // (base index, mine index)
    std::vector<Py_ssize_t> removed, added;
    Py_ssize_t pb = 0, pm = 0;
    kept.emplace_back(nb_, nm);
    for (const auto& [kb, km] : kept) {
        Py_ssize_t i = pb, j = pm;
        for (; i < kb && j < km; ++i, ++j) edits.emplace_back(i, j);
        for (; i < kb; ++i) removed.push_back(i);
        for (; j < km; ++j) added.push_back(j);
        pb = kb + 1;
        pm = km + 1;
    }
    nb::object result = checked(PySequence_List(theirs.ptr()));
    const Py_ssize_t nt = PyList_GET_SIZE(result.ptr());
    std::vector<char> used(static_cast<std::size_t>(nt), 0), dropped(static_cast<std::size_t>(nt), 0);
    auto find = [&](nb::handle entry) -> Py_ssize_t {
        for (Py_ssize_t k = 0; k < nt; ++k)
            if (!used[static_cast<std::size_t>(k)] && json_equal(PyList_GET_ITEM(result.ptr(), k), entry)) return k;
        return -1;
    };
    // The entries both kept are theirs as they are: marked, so that a changed or removed twin
    // is found at its own place.
    for (std::size_t x = 0; x + 1 < kept.size(); ++x) {
        const Py_ssize_t k = find(b_at(kept[x].first));
        if (k >= 0) used[static_cast<std::size_t>(k)] = 1;
    }
    nb::list appended;
    for (const auto& [i, j] : edits) {
        Py_ssize_t k = find(b_at(i));
        // Changed in the file too: the entry at its place, when that is of its kind (the others'
        // changes of it stay, deeply).
        if (k < 0 && i < nt && !used[static_cast<std::size_t>(i)] &&
            Py_TYPE(PyList_GET_ITEM(result.ptr(), i)) == Py_TYPE(b_at(i).ptr()) && PyDict_CheckExact(b_at(i).ptr()))
            k = i;
        if (k < 0) {  // gone from the file meanwhile: this change is kept whole
            appended.append(m_at(j));
            continue;
        }
        used[static_cast<std::size_t>(k)] = 1;
        nb::object merged = merge3(b_at(i), m_at(j), PyList_GET_ITEM(result.ptr(), k), depth + 1);
        if (PyList_SetItem(result.ptr(), k, merged.release().ptr()) < 0) throw nb::python_error();
    }
    for (Py_ssize_t i : removed) {
        const Py_ssize_t k = find(b_at(i));
        if (k < 0) continue;
        used[static_cast<std::size_t>(k)] = 1;
        dropped[static_cast<std::size_t>(k)] = 1;
    }
    nb::list out;
    for (Py_ssize_t k = 0; k < nt; ++k)
        if (!dropped[static_cast<std::size_t>(k)]) out.append(nb::handle(PyList_GET_ITEM(result.ptr(), k)));
    for (nb::handle h : appended) out.append(h);
    for (Py_ssize_t j : added) out.append(m_at(j));
    return out;
}

// The change from `base` to `mine` made on `theirs` (parsed JSON values): what `mine` did not
// change is theirs; a member or entry it changed is its own, nested values deeply; a scalar
// both changed is `mine` (the later save).
nb::object merge3(nb::handle base, nb::handle mine, nb::handle theirs, int depth) {
    if (json_equal(mine, base)) return nb::borrow(theirs);
    if (json_equal(theirs, base) || depth > 100) return nb::borrow(mine);
    if (PyDict_CheckExact(base.ptr()) && PyDict_CheckExact(mine.ptr()) && PyDict_CheckExact(theirs.ptr())) {
        nb::object result = checked(PyDict_Copy(theirs.ptr()));
        auto one = [&](nb::handle name) {
            PyObject* b = PyDict_GetItemWithError(base.ptr(), name.ptr());
            if (!b && PyErr_Occurred()) throw nb::python_error();
            PyObject* m = PyDict_GetItemWithError(mine.ptr(), name.ptr());
            if (!m && PyErr_Occurred()) throw nb::python_error();
            PyObject* t = PyDict_GetItemWithError(theirs.ptr(), name.ptr());
            if (!t && PyErr_Occurred()) throw nb::python_error();
            if ((!b && !m) || (b && m && json_equal(b, m))) return;  // not changed here
            if (!m) {                                                 // removed here
                if (t && PyDict_DelItem(result.ptr(), name.ptr()) < 0) throw nb::python_error();
                return;
            }
            nb::object value = (b && t) ? merge3(b, m, t, depth + 1) : nb::borrow(m);
            if (PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        };
        for (nb::handle name : nb::borrow<nb::dict>(base).keys()) one(name);
        for (nb::handle name : nb::borrow<nb::dict>(mine).keys())
            if (!PyDict_Contains(base.ptr(), name.ptr())) one(name);
        return result;
    }
    if (PyList_CheckExact(base.ptr()) && PyList_CheckExact(mine.ptr()) && PyList_CheckExact(theirs.ptr()))
        return merge_lists(base, mine, theirs, depth);
    return nb::borrow(mine);
}

// `target` (a list or dict of a record) made equal to `value` in place, its nested lists and
// dicts too where they stand at the same place: another thread holding one of them (in the
// middle of appending to it) still holds the record's own. False when they are not two lists or
// two dicts. No Python code runs for plain values.
bool assign_in_place(nb::handle target, nb::handle value, int depth = 0) {
    if (depth > 100) return false;
    if (PyList_CheckExact(target.ptr()) && PyList_CheckExact(value.ptr())) {
        // Entries are not told apart by place (others' entries may come before): an entry the
        // list holds already, equal, is kept as the same object; the rest are the merged ones.
        // The record's entries are compared through a copy of the list: a comparison may run a
        // host object's code, which may change the record's list meanwhile.
        nb::object had = checked(PySequence_List(target.ptr()));
        const Py_ssize_t nt = PyList_GET_SIZE(had.ptr()), nv = PyList_GET_SIZE(value.ptr());
        std::vector<char> used(static_cast<std::size_t>(nt), 0);
        nb::object content = checked(PyList_New(nv));
        for (Py_ssize_t i = 0; i < nv; ++i) {
            PyObject* b = PyList_GET_ITEM(value.ptr(), i);
            PyObject* pick = b;
            for (Py_ssize_t k = 0; k < nt; ++k) {
                PyObject* a = PyList_GET_ITEM(had.ptr(), k);
                if (used[static_cast<std::size_t>(k)] || Py_TYPE(a) != Py_TYPE(b)) continue;
                if (json_equal(a, b)) {
                    used[static_cast<std::size_t>(k)] = 1;
                    pick = a;
                    break;
                }
            }
            Py_INCREF(pick);
            PyList_SET_ITEM(content.ptr(), i, pick);
        }
        if (PyList_SetSlice(target.ptr(), 0, PY_SSIZE_T_MAX, content.ptr()) < 0) throw nb::python_error();
        return true;
    }
    if (PyDict_CheckExact(target.ptr()) && PyDict_CheckExact(value.ptr())) {
        // Keys and values are held while host code may run (a key's hash or comparison, a nested
        // comparison), which may change the record's dict meanwhile.
        nb::object keys = checked(PyDict_Keys(target.ptr()));
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.ptr()); i < n; ++i) {
            nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), i));
            const int present = PyDict_Contains(value.ptr(), key.ptr());
            if (present < 0) throw nb::python_error();
            if (!present && PyDict_DelItem(target.ptr(), key.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        }
        nb::object items = checked(PyDict_Items(value.ptr()));
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::handle k = PyTuple_GET_ITEM(pair.ptr(), 0), v = PyTuple_GET_ITEM(pair.ptr(), 1);
            PyObject* found = PyDict_GetItemWithError(target.ptr(), k.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            nb::object had = found ? nb::borrow(found) : nb::object();
            if (had.is(v) || (had.is_valid() && assign_in_place(had, v, depth + 1))) continue;
            if (PyDict_SetItem(target.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
        return true;
    }
    return false;
}

// `held`, changed here since `base` (empty: unknown), takes the entry `theirs` (parsed) with its
// own changes on top, deeply; without a base it stays as it is. Nothing of `held` that cannot be
// read or set is lost: it stays as it is. Returns whether it was merged.
bool merge_onto(Store& store, nb::handle held, const std::string& base, nb::handle theirs,
                const std::vector<nb::object>& names) {
    if (base.empty()) return false;
    nb::object record;
    // Merging runs Python code, during which another thread may change `held` in place: the
    // merge is made again until `held` is still as it was merged from, and set at once (no
    // Python code runs between that check and the setting, for a plain record).
    for (int attempt = 0;; ++attempt) {
        std::optional<std::string> mine = base_of(store.layout, held);
        if (!mine) return false;
        nb::object merged = merge3(parsed_base(store.layout, base), parsed_base(store.layout, *mine), theirs, 0);
        record = store.record(merged);
        if (attempt == 20 || base_of(store.layout, held) == mine) break;
    }
    for (const nb::object& name : names) {
        nb::object value = nb::steal(PyObject_GetAttr(record.ptr(), name.ptr()));
        nb::object now = value.is_valid() ? nb::steal(PyObject_GetAttr(held.ptr(), name.ptr())) : nb::object();
        if (now.is_valid() && assign_in_place(now, value)) continue;
        if (!value.is_valid() || PyObject_SetAttr(held.ptr(), name.ptr(), value.ptr()) < 0) swallow();
        raise_kept();
    }
    return true;
}

// The record a bucket holds under `key`, or an invalid object (a plain dict's own lookup: no
// Python code runs).
nb::object bucket_get(nb::handle bucket, nb::handle key) {
    nb::object found = mapping_get(bucket, key);
    return found.is_none() ? nb::object() : found;
}

void bucket_put(nb::handle bucket, nb::handle key, nb::handle record) {
    if (PyObject_SetItem(bucket.ptr(), key.ptr(), record.ptr()) < 0) throw nb::python_error();
}

Tracked* tracked_of(FileState& fs, nb::handle record) {
    auto it = fs.tracked.find(record.ptr());
    return it == fs.tracked.end() ? nullptr : &it->second;
}

// Drops the tracked records `pred(t, held)` picks; `held` is the references this walk holds to
// `t.record` (one). The predicate may run Python code (see `filed`), which may change the table,
// so the walk goes over a list of its records, holds the one being judged and finds it again.
template <class Pred>
void drop_if(FileState& fs, Pred pred) {
    std::vector<PyObject*> records;
    records.reserve(fs.tracked.size());
    for (const auto& entry : fs.tracked) records.push_back(entry.first);
    std::vector<Tracked> gone;
    for (PyObject* record : records) {
        auto it = fs.tracked.find(record);
        if (it == fs.tracked.end()) continue;  // dropped meanwhile
        nb::object judged = nb::borrow(record);
        if (!pred(it->second, Py_ssize_t{1})) continue;
        it = fs.tracked.find(record);
        if (it == fs.tracked.end()) continue;
        gone.push_back(std::move(it->second));
        fs.tracked.erase(it);
    }
    for (const Tracked& t : gone) {
        Py_XDECREF(t.bucket);
        Py_XDECREF(t.key);
        Py_DECREF(t.record);
    }
}

// What the bucket a tracked record was filed in holds under its key now (null: nothing), found
// by a plain bucket's own lookup; `plain` is false (and nothing is looked up) for any other
// bucket or key. Compared only as an address: no reference is taken. The lookup runs no Python
// code unless the bucket holds a key of a str subclass with the same hash, whose own __eq__ may
// do anything, the store's table and `t` included: the bucket and key are held through it, and
// callers use neither `t` nor a Tracked pointer taken before it.
struct Filed {
    bool plain = false;
    PyObject* now = nullptr;
};
Filed filed(const Tracked& t) {
    if (!t.bucket || !t.key || !PyDict_CheckExact(t.bucket) || !PyUnicode_CheckExact(t.key)) return {};
    nb::object bucket = nb::borrow(t.bucket), key = nb::borrow(t.key);
    return {true, PyDict_GetItem(bucket.ptr(), key.ptr())};
}

// In a forked child: a record its parent had changed or filed and not written, still filed in
// its bucket. It stays known as the parent's while it is there, held or not: forgotten, it would
// be written as one of the child's. (A reading replaces those the file holds.)
bool parents_unwritten(const Tracked& t) {
    if (!t.foreign) return false;
    PyObject* const record = t.record;
    const Filed f = filed(t);
    return !f.plain || f.now == record;
}

// Whether a tracked record can be let go: nobody but the store (its bucket and this table) holds
// it, so no change of it can come, and it is not its parent's unwritten record still filed
// (`parents_unwritten`). `extra`: references the caller holds. One lookup at most.
bool forgettable(const Tracked& t, Py_ssize_t extra) {
    PyObject* const record = t.record;
    const bool foreign = t.foreign;
    const Py_ssize_t refs = Py_REFCNT(record) - extra;
    if (refs == 1 && !foreign) return true;
    if (refs != 1 && refs != 2) return false;
    const Filed f = filed(t);
    if (foreign) return refs == 1 && f.plain && f.now != record;
    return f.plain && f.now == record;
}

// Bases of records handed out that nobody holds any more: no change of theirs can come.
// `snapped`: records a snapshot being settled holds one more reference to.
void forget_unheld(FileState& fs, const std::unordered_set<PyObject*>* snapped = nullptr) {
    drop_if(fs, [snapped](const Tracked& t, Py_ssize_t held) {
        return !t.pending() && !t.drawn && forgettable(t, held + (snapped && snapped->count(t.record) ? 1 : 0));
    });
    // The table's own index shrinks with it: a listing of every record leaves none behind.
    if (fs.tracked.size() * 4 < fs.tracked.bucket_count() && fs.tracked.bucket_count() > 64) fs.tracked.rehash(0);
    fs.sweep_at = std::max<std::size_t>(64, fs.tracked.size() * 2);
}

// Records whose callers dropped them while their bucket still holds them: CPython tells nobody
// when a reference other than the last goes away, so their bases are looked for at each full
// collection (as well as at the store's readings, saves and growth). The walk is small beside
// the collection's own, which visits every record. GIL held.
void on_collection(nb::handle phase, nb::handle info) {
    if (!PyUnicode_Check(phase.ptr()) || PyUnicode_CompareWithASCIIString(phase.ptr(), "stop") != 0 ||
        !PyDict_Check(info.ptr()))
        return;
    PyObject* generation = PyDict_GetItemWithError(info.ptr(), id<"generation">().ptr());
    const long g = generation && PyLong_Check(generation) ? PyLong_AsLong(generation) : -1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (g != 2) return;
    std::vector<FileState*> all;
    {
        std::lock_guard<std::mutex> guard(registry_mutex());
        for (auto& entry : states()) all.push_back(entry.second.get());
    }
    for (FileState* fs : all)
        if (!fs->tracked.empty()) forget_unheld(*fs);
}

// The collector's callback, added once, at the first record handed out. GIL held.
void watch_collections() {
    static std::atomic<bool> watching{false};
    if (watching.exchange(true)) return;
    try {
        nb::object callback = nb::cpp_function(&on_collection, nb::arg("phase"), nb::arg("info"));
        call_method(attr(mod<"gc">(), id<"callbacks">()), id<"append">(), callback);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // without it, bases still go at readings and saves
    }
}

// Whether `held` is this process's own change of a record of `bucket` not written yet.
bool own_change(FileState& fs, nb::handle bucket, nb::handle held) {
    const Tracked* t = tracked_of(fs, held);
    return t && !t->foreign && (t->pending() || t->drawn) && t->bucket == bucket.ptr();
}

// What reading one version needs of the layout, made once.
struct Reader {
    const Layout& layout;
    std::vector<nb::object> names;
    int entry_level = 1;
    EntryFormat format;
    Reader(const Layout& l, bool multi)
        : layout(l), names(field_names(l)), entry_level(multi ? 3 : (l.single_member ? 2 : 1)),
          format(entry_format(l, entry_level - 1)) {}

    // Whether `held` would be written exactly as the file's entry `text`.
    bool same(nb::handle key, nb::handle held, std::string_view text) const {
        Snapshot one;
        one.layout = &layout;
        if (!entry_of(one, key.ptr(), held.ptr(), entry_level, names, Py_TYPE(held.ptr()))) return false;
        buffer_.clear();
        put_entry_value(buffer_, layout, one.entries.front(), format);
        return buffer_ == text;
    }

private:
    mutable std::string buffer_;  // reused: one entry after another
};

// One entry of the file into `bucket`; false when it could not be read.
bool entry_into(Store& store, FileState& fs, const Scanner& sc, const Reader& rd, nb::handle bucket,
                nb::handle tenant, const ScannedEntry& e, Mode mode, Problems& problems) {
    const Layout& layout = store.layout;
    nb::object key;
    try {
        key = key_object(sc.view(e.key));
        if (layout.upper_keys) key = call_method(key, id<"upper">());
        const std::string_view text = sc.view(e.value);
        if (mode == Mode::Merge) {
            // A record this process holds as the file does: nothing to make.
            nb::object held = bucket_get(bucket, key);
            // (A record handed out is always replaced: its holder keeps its copy and base.)
            if (held.is_valid() && !tracked_of(fs, held) && rd.same(key, held, text))
                return true;
        }
        nb::object entry = json_of(text);
        nb::object record = store.record(entry);
        if (mode == Mode::Replace) {
            bucket_put(bucket, key, record);
            return true;
        }
        // Looked at again: making the record ran Python code.
        nb::object held = bucket_get(bucket, key);
        if (!held.is_valid()) {
            bucket_put(bucket, key, record);
        } else if (!own_change(fs, bucket, held)) {
            // Not changed here since this process last read or wrote it: as the file holds it.
            // (A caller still holding the old copy keeps its base: changing and saving it later
            // changes only what it changed.)
            bucket_put(bucket, key, record);
        } else if (tracked_of(fs, held)->drawn) {
            // Another process saved this number first: this process's new record draws again.
            // One that cannot is not saved (the save fails); the file is not at fault.
            bucket_put(bucket, key, record);
            try {
                store.draw_again(bucket, held);
            } catch (nb::python_error& err) {
                if (!err.matches(PyExc_Exception)) throw;
                if (Tracked* t = tracked_of(fs, held)) {
                    fs.unfiled.push_back(t->generation);
                    t->drawn = false;
                    t->generation = 0;
                }
            }
        } else {
            // Changed here: its changes go onto the file's copy, which is what they are measured
            // against from now on.
            const std::string base = tracked_of(fs, held)->base.str();
            if (merge_onto(store, held, base, entry, rd.names)) {
                if (Tracked* t = tracked_of(fs, held)) {
                    std::string compact;
                    compact_into(compact, text);
                    t->base.assign(base_of_object(layout, compact));
                    t->base_version = fs.reading_version;
                }
            }
        }
        return true;
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        nb::object shown = key.is_valid() ? key : text_of(sc.view(e.key));
        problems.push_back({nb::borrow(tenant), shown, nb::borrow(err.value())});
        return false;
    }
}

// Records of `bucket` that the version this process knew held and the one read now (`keys`)
// does not were removed from the file (by hand, under the lock): they leave the store, unless
// this process changed them since (its change brings them back). GIL held.
void drop_removed(FileState& fs, nb::handle bucket, std::string_view tenant, const std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> known;
    {
        std::lock_guard<std::mutex> guard(fs.info);
        known = fs.known_keys;
    }
    if (known.empty() || !PyDict_CheckExact(bucket.ptr())) return;
    std::vector<nb::object> gone;
    std::string quoted;
    Py_ssize_t pos = 0;
    PyObject *k, *r;
    while (PyDict_Next(bucket.ptr(), &pos, &k, &r)) {
        if (!PyUnicode_CheckExact(k)) continue;
        quoted.clear();
        str_into(quoted, k);
        const std::uint64_t h = key_hash(tenant, quoted);
        if (std::binary_search(keys.begin(), keys.end(), h) || !std::binary_search(known.begin(), known.end(), h))
            continue;
        if (own_change(fs, bucket, r)) continue;
        gone.push_back(nb::borrow(k));
    }
    for (const nb::object& key : gone)
        if (PyDict_DelItem(bucket.ptr(), key.ptr()) < 0) PyErr_Clear();
}

// The scanned file into the store; false when any of it could not be read.
bool apply(Store& store, FileState& fs, const std::string& text, const Scanned& scanned, Mode mode, Loaded& out,
           Problems& problems, const std::vector<std::uint64_t>& keys) {
    const Layout& layout = store.layout;
    auto whole = [&](nb::handle error) {
        problems.push_back({nb::object(), nb::object(), nb::borrow(error)});
        return false;
    };
    Scanner sc(text);
    if (scanned.top == Scanned::Top::Invalid) {
        try {
            json_of(text);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return whole(e.value());
        }
        return whole(error_of(PyExc_ValueError, "the file could not be read as a record file%s", ""));
    }
    if (scanned.top == Scanned::Top::NotObject)
        return whole(error_of(PyExc_TypeError, "the file must hold a JSON object, not %s",
                              kind_name(sc.kind(scanned.value), sc.view(scanned.value))));
    if (scanned.multi && sc.kind(scanned.tenants) != '{')
        return whole(error_of(PyExc_TypeError, "'tenants' must be a JSON object, not %s",
                              kind_name(sc.kind(scanned.tenants), sc.view(scanned.tenants))));
    if (!scanned.multi && scanned.has_single && sc.kind(scanned.single) != '{')
        return whole(error_of(PyExc_TypeError, "'%s' must be a JSON object, not %s", layout.single_member,
                              kind_name(sc.kind(scanned.single), sc.view(scanned.single))));
    out.object = true;
    out.multi = scanned.multi;
    out.members = scanned.members;
    bool complete = true;
    if (mode == Mode::Replace) {
        store.reset(scanned.multi);
        drop_if(fs, [](const Tracked& t, Py_ssize_t) { return !t.pending() && !t.drawn && !parents_unwritten(t); });
    }
    if (!scanned.multi && !scanned.foreign.empty()) {
        std::string listed;
        constexpr std::size_t kShown = 5;
        for (std::size_t i = 0; i < std::min(kShown, scanned.foreign.size()); ++i)
            listed += (i ? ", " : "") + std::string(sc.view(scanned.foreign[i]));
        if (scanned.foreign.size() > kShown) listed += " and " + std::to_string(scanned.foreign.size() - kShown) + " more";
        whole(error_of(PyExc_ValueError, "the file is not one of this store: it holds the members %s", listed.c_str()));
        complete = false;
    }
    const Reader rd(layout, scanned.multi);
    Yielder yield{true};
    for (const ScannedTenant& t : scanned.tenant_list) {
        nb::object tenant = scanned.multi ? key_object(sc.view(t.key)) : nb::none();
        if (sc.kind(t.value) != '{') {
            problems.push_back({tenant, nb::object(),
                                error_of(PyExc_TypeError, "the records of a tenant must be a JSON object, not %s",
                                         kind_name(sc.kind(t.value), sc.view(t.value)))});
            complete = false;
            continue;
        }
        nb::object bucket = store.bucket(tenant);
        for (std::size_t i = t.first; i < t.first + t.count; ++i) {
            yield();
            complete = entry_into(store, fs, sc, rd, bucket, tenant, scanned.entries[i], mode, problems) && complete;
        }
        if (mode == Mode::Merge) drop_removed(fs, bucket, scanned.multi ? sc.view(t.key) : std::string_view(), keys);
    }
    return complete;
}

// A version read (or found gone) into the store, and what this process now knows of the file.
// GIL held, the reading of this file held.
void ingest(Store& store, FileState& fs, const Version& v, Mode mode, std::uint64_t counter, const Identity& now,
            std::size_t limit, Loaded& out, Problems& problems) {
    if (v.skipped) {
        std::lock_guard<std::mutex> guard(fs.info);
        fs.known = {true, counter, now};
        return;
    }
    out.read = true;
    out.exists = v.content.exists;
    fs.reading_version = counter;
    bool complete = true;
    Identity seen;
    if (v.content.exists) {
        if (v.content.error) {
            seen = now;
            // A file over the bound is refused, never kept aside: it is whole, only too large.
            problems.push_back({nb::object(), nb::object(),
                                v.content.error == cx::files::kTooLarge ? over_bound_error(store.file, limit)
                                                                        : cx::files::os_error(v.content.error, store.file)});
            complete = v.content.error == cx::files::kNotRegular || v.content.error == cx::files::kTooLarge;
        } else {
            seen = identity_of(v.content.st);
            try {
                complete = apply(store, fs, v.content.data, v.scanned, mode, out, problems, v.keys);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                problems.push_back({nb::object(), nb::object(), nb::borrow(e.value())});
                complete = false;
            }
            forget_unheld(fs);
        }
    }
    std::lock_guard<std::mutex> guard(fs.info);
    fs.known = {true, counter, seen};
    fs.unreadable = !complete;
    fs.unreadable_file = seen;
    if (v.content.exists && !v.content.error && v.scanned.top == Scanned::Top::Object) fs.known_keys = v.keys;
}

// The snapshot written over the file (no GIL): a file found unreadable is kept aside first,
// and the new file keeps the mode and group of the one it replaces. Nothing is written over a
// file larger than `limit`, nor a file larger than that.
Outcome write_file(FileState& fs, const std::string& file, const Snapshot& snap, std::size_t limit) {
    Outcome o;
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            o.error = cx::files::kNotRegular;
            o.step = "check";
            return o;
        }
        if (static_cast<std::uint64_t>(st.st_size) > limit) {
            o.error = kOverBound;
            o.step = "check";
            return o;
        }
        mode = st.st_mode & 0777;
        group = st.st_gid;
    }
    std::string text = render(snap);
    if (text.size() > limit) {
        o.error = kOverBound;
        o.step = "format";
        return o;
    }
    if (::stat(file.c_str(), &st) == 0 && fs.unreadable_now(identity_of(st))) {
        o.aside_tried = true;
        o.aside = cx::files::rename_aside(file);
        if (!o.aside) {
            o.aside_error = errno;
            if (o.aside_error != ENOENT) {  // gone meanwhile: nothing left to keep
                o.error = o.aside_error;
                o.step = "keep aside";
                return o;
            }
        }
        std::lock_guard<std::mutex> guard(fs.info);
        fs.unreadable = false;
    }
    cx::files::WriteResult r = cx::files::write_atomic(file, text, mode, group);
    if (!r.ok()) {
        o.error = r.error;
        o.step = r.step;
    }
    return o;
}

// The copy that took over `t`'s changes not written yet and is filed in its place now, or null.
// Neither `t` nor a Tracked pointer taken before is used after it (see `filed`).
Tracked* taker_of(FileState& fs, const Tracked& t) {
    PyObject* const record = t.record;
    const Filed f = filed(t);
    if (!f.now || f.now == record) return nullptr;
    auto it = fs.tracked.find(f.now);
    if (it == fs.tracked.end() || !it->second.pending() || it->second.drawn) return nullptr;
    return &it->second;
}

// `snap` is in the file: nothing committed up to `upto` is pending any more, and what was
// written of each tracked record is what its holders' later changes are measured against.
// GIL held.
void settle(FileState& fs, const Snapshot& snap, std::uint64_t upto, std::uint64_t version) {
    std::vector<std::pair<PyObject*, std::string>> bases;
    bases.reserve(snap.tracked_entries.size());
    if (!snap.tracked_entries.empty()) {
        Unlocked gil;
        for (const auto& [record, index] : snap.tracked_entries) bases.emplace_back(record, base_of_entry(snap, index));
    }
    // Saves of other threads may have settled a later version meanwhile: theirs stands.
    for (auto& [record, text] : bases) {
        Tracked* t = tracked_of(fs, record);
        if (!t) continue;
        // A new record is in the file under its number now, even one filed while the snapshot was
        // walked (its change stays to be written): a later reading must not take that entry for
        // another process's and draw it a new number, which would leave it in the file twice.
        t->drawn = false;
        // Taken over since the snapshot (its changes were not written then): the copy filed in
        // its place carries them, measured against the base it had, and they are in the file
        // now. That copy's later save measures its changes against what was written, or it
        // would merge them onto the file a second time (an entry twice, or back once its writer
        // removed it). The copy taken over keeps the base it was given then.
        if (Tracked* taker = taker_of(fs, *t)) {
            if (taker->base_version <= version) {
                taker->base.assign(text);
                taker->base_version = version;
            }
            continue;
        }
        if (!(t = tracked_of(fs, record))) continue;  // found again: the lookup may have run code
        if (t->base_version <= version) {
            t->base.assign(text);
            t->base_version = version;
        }
    }
    std::unordered_set<PyObject*> snapped;
    snapped.reserve(snap.tracked_entries.size());
    for (const auto& entry : snap.tracked_entries) snapped.insert(entry.first);
    for (auto& entry : fs.tracked) {
        Tracked& t = entry.second;
        if ((t.pending() || t.drawn) && t.generation <= upto) {
            t.generation = 0;
            t.drawn = false;
        }
    }
    forget_unheld(fs, &snapped);
}

// One thread at a time reads a version of the file into the store; the same thread coming
// back (from code the reading runs) is refused rather than left waiting for itself. GIL held.
class Reading {
public:
    explicit Reading(FileState& fs) : fs_(fs), forks_(fork_count().load()) {
        const unsigned long me = PyThread_get_thread_ident();
        if (fs.reading_thread.load() == me)
            raise(PyExc_RuntimeError, "a record store was used from code run while its file is read into it");
        {
            cx::gil::Released nogil;
            fs.reading.lock();
        }
        fs.reading_thread.store(me);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() {
        // A child forked meanwhile (by code run under it) has its own, unlocked, mutex.
        if (fork_count().load() != forks_) return;
        fs_.reading_thread.store(0);
        fs_.reading.unlock();
    }

private:
    FileState& fs_;
    unsigned forks_;
};

// The file's version into the store (when it changed since this process last knew it, or with
// `always`); what could not be read is told to the store after. GIL held.
Loaded read_version_into(Store& store, FileState& fs, Mode mode, bool always, std::size_t limit) {
    const std::string& file = store.file;
    Loaded out;
    Problems problems;
    {
        Reading reading(fs);
        Version v;
        std::uint64_t counter = 0;
        Identity now;
        bool wanted = true;
        {
            Unlocked gil;
            std::lock_guard<cx::gil::OwnedMutex> work(fs.work);
            FileLock lock;
            // Nothing to read, or nothing a store could have written (a FIFO, a device), takes no
            // lock and leaves no lock file, unless a lock file shows that a writer was here (and
            // may have left temporary files); without write access to the folder the file is
            // read without it (atomic replaces keep every version whole).
            const bool locked = (is_regular(file) || (!identity_of(file).exists && is_regular(file + ".lock"))) &&
                                lock.acquire(file) == 0;
            counter = locked ? lock.counter() : read_counter(file);
            now = identity_of(file);
            if (!always && !fs.changed(counter, now)) {
                wanted = false;  // read by another thread meanwhile
            } else {
                if (locked) remove_stale_temps(file);
                v = read_version(fs, store.layout, file, now, limit);
            }
        }
        if (wanted) ingest(store, fs, v, mode, counter, now, limit, out, problems);
    }
    tell(store, problems);
    return out;
}

// A child made by fork() starts with every store's state unlocked: the threads that held its
// mutexes are not there. (Its copies of the lock descriptors are closed by cx::files.)
void prepare_fork() { registry_mutex().lock(); }

void after_fork_parent() { registry_mutex().unlock(); }

void after_fork_child() {
    fork_count().fetch_add(1);
    for (auto& entry : states()) {
        FileState& fs = *entry.second;
        new (&fs.work) cx::gil::OwnedMutex();
        new (&fs.reading) cx::gil::OwnedMutex();
        new (&fs.info) std::mutex();
        fs.reading_thread.store(0);
        // The parent's changes not yet written are its own: the child never writes them (its
        // buckets take the file's copies at its next reading, which comes first).
        fs.known.valid = false;
        for (auto& tracked : fs.tracked) {
            Tracked& t = tracked.second;
            if (t.pending() || t.drawn) {
                t.foreign = true;
                t.generation = 0;
                t.drawn = false;
            }
        }
    }
    registry_mutex().unlock();
}

void hook_fork() { ::pthread_atfork(prepare_fork, after_fork_parent, after_fork_child); }

}  // namespace

std::size_t read_limit() {
    static std::atomic<std::size_t> limit{0};
    std::size_t known = limit.load();
    if (known) return known;
    std::size_t value = cx::files::kReadLimit;
    if (std::optional<std::string> text = env_get("CORVEXA_STORE_MAX_BYTES")) {
        std::string t = trim(*text);
        char* end = nullptr;
        errno = 0;
        unsigned long long v = t.empty() ? 0 : std::strtoull(t.c_str(), &end, 10);
        if (!t.empty() && errno == 0 && end && *end == '\0' && v > 0 && t[0] != '-')
            value = static_cast<std::size_t>(v);
        else
            log(logger("corvexa"), WARNING, "CORVEXA_STORE_MAX_BYTES=%r is not a positive number of bytes; stores "
                "read files of up to %d bytes", env_text("CORVEXA_STORE_MAX_BYTES"), nb::int_(value));
    }
    limit.store(value);
    return value;
}

Loaded read_into(Store& store, Mode mode, bool always) {
    FileState& fs = state_of(store.layout, store.file);
    const std::size_t limit = read_limit();
    {
        Unlocked gil;
        if (!always && !fs.changed(read_counter(store.file), identity_of(store.file))) return Loaded{};
    }
    return read_version_into(store, fs, mode, always, limit);
}

namespace {

// Where a tracked record is (its bucket and key). Returns what it replaces, to be let go last
// (letting go may run code that tracks others).
std::pair<nb::object, nb::object> place(Tracked& t, nb::handle bucket, nb::handle key) {
    std::pair<nb::object, nb::object> previous{nb::steal(t.bucket), nb::steal(t.key)};
    t.bucket = nb::borrow(bucket).release().ptr();
    t.key = key.is_valid() ? nb::borrow(key).release().ptr() : nullptr;
    return previous;
}

// `record` of `bucket`, changed by this process (`drawn`: new, under a number drawn at random):
// its new generation.
std::uint64_t track_change(FileState& fs, nb::handle bucket, nb::handle key, nb::handle record, bool drawn) {
    const std::uint64_t generation = ++fs.next_generation;
    auto [it, fresh] = fs.tracked.try_emplace(record.ptr(), Tracked{record.ptr()});
    if (fresh) Py_INCREF(record.ptr());
    Tracked& t = it->second;
    t.generation = generation;
    t.drawn = t.drawn || drawn;
    t.foreign = false;
    auto previous = place(t, bucket, key);
    return generation;
}

}  // namespace

std::uint64_t committed(const Layout& layout, const std::string& file, nb::handle bucket, nb::handle key,
                        nb::handle record) {
    FileState& fs = state_of(layout, file);
    if (!record.is_valid()) return ++fs.next_generation;
    return track_change(fs, bucket, key, record, true);
}

std::uint64_t changed(Store& store, nb::handle bucket, nb::handle key, nb::handle record) {
    FileState& fs = state_of(store.layout, store.file);
    // One merge at a time, as readings are: a merge runs Python code, and another thread's
    // merge of the same record meanwhile would file a copy that lacks this one's changes.
    Reading reading(fs);
    // Held across a refresh (the bucket now holds the file's later copy, or another holder's
    // saved change): what this holder changed goes onto that copy. Code run by the merge may
    // still file another copy (the caller's own record code): then it is merged onto that one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        nb::object current = bucket_get(bucket, key);
        if (!current.is_valid()) {
            // Removed from the file since it was handed out, and not changed: it stays removed.
            const Tracked* t = tracked_of(fs, record);
            if (t && !t->base.empty() && !t->pending() && !t->drawn) {
                const std::string base = t->base.str();
                std::optional<std::string> now = base_of(store.layout, record);
                if (now && *now == base) return ++fs.next_generation;
            }
            if (!bucket_get(bucket, key).is_valid()) break;
            continue;
        }
        if (current.is(record)) break;
        const Tracked* t = tracked_of(fs, record);
        if (!t || t->base.empty()) break;  // no base: the whole record is the caller's
        const std::string base = t->base.str();
        // The current copy as the store had it: a holder's unsaved changes of it are not in it.
        const Tracked* c = tracked_of(fs, current);
        // A copy another holder filed and that is not written yet: its changes are this record's
        // now, still to be written, so they stay changes (measured against that copy's base).
        const bool unwritten = c && (c->pending() || c->drawn);
        const std::string current_base = c ? c->base.str() : std::string();
        std::optional<std::string> theirs = c && !unwritten && !current_base.empty()
                                                ? std::optional<std::string>(current_base)
                                                : base_of(store.layout, current);
        if (!theirs) break;
        std::string next_base = unwritten ? current_base : *theirs;
        if (merge_onto(store, record, base, parsed_base(store.layout, *theirs), field_names(store.layout))) {
            if (Tracked* now = tracked_of(fs, record)) now->base.assign(next_base);
            // The unwritten copy's changes go on with `record` (which is filed in its place and
            // written): what that copy's holders change from now on is measured against what it
            // handed over, or a later save of it would write those changes a second time.
            if (unwritten)
                if (Tracked* left = tracked_of(fs, current)) left->base.assign(*theirs);
        }
        if (bucket_get(bucket, key).is(current)) break;
    }
    bucket_put(bucket, key, record);
    return track_change(fs, bucket, key, record, false);
}

void handed_out(const Layout& layout, const std::string& file, nb::handle bucket, nb::handle key, nb::handle record) {
    FileState& fs = state_of(layout, file);
    watch_collections();
    if (fs.tracked.size() >= fs.sweep_at) forget_unheld(fs);
    if (fs.tracked.count(record.ptr())) return;
    std::optional<std::string> base = base_of(layout, record);
    // Taking the base ran Python code: the record may be tracked by now.
    auto [it, fresh] = fs.tracked.try_emplace(record.ptr(), Tracked{record.ptr()});
    if (!fresh) return;
    Py_INCREF(record.ptr());
    if (base) it->second.base.assign(*base);
    it->second.base_version = fs.known_now().counter;
    auto previous = place(it->second, bucket, key);
}

namespace {

// Takes the file lock for a write, after the checks that come first; false with the outcome
// (skipped: a later save wrote the records of `generation` already). No GIL; `work` held.
bool lock_for_write(FileState& fs, const Store& store, std::uint64_t generation, FileLock& lock, Outcome& o) {
    const std::string& file = store.file;
    if (generation && fs.written_generation.load() >= generation) {
        o.skipped = true;
    } else if (exists_not_regular(file)) {  // a FIFO or a device is never written over (nor locked beside)
        o.error = cx::files::kNotRegular;
        o.step = "check";
    } else if (int e = store.layout.make_folders ? make_parents(file) : 0) {
        o.error = e;
        o.step = "create folder";
    } else if (int e2 = lock.acquire(file)) {
        o.error = e2;
        o.step = "lock";
    } else {
        remove_stale_temps(file);
        return true;
    }
    return false;
}

// The snapshot written under the lock taken with `counter` (false: it was not); what this
// process knows of the file follows. No GIL.
bool write_locked(FileState& fs, const std::string& file, FileLock& lock, std::uint64_t counter,
                  const Snapshot& snap, std::size_t limit, Outcome& o, std::uint64_t& version) {
    o = write_file(fs, file, snap, limit);
    if (!o.ok()) return false;
    lock.set_counter(counter + 1);
    version = counter + 1;
    const Identity after = identity_of(file);
    std::vector<std::uint64_t> keys;
    keys.reserve(snap.entries.size());
    std::string tenant, key;
    for (const BucketView& b : snap.buckets) {
        tenant.clear();
        if (snap.multi) put_chunk(tenant, b.key);
        for (std::size_t i = b.first; i < b.first + b.count; ++i) {
            key.clear();
            put_chunk(key, snap.entries[i].key);
            keys.push_back(key_hash(tenant, key));
        }
    }
    std::sort(keys.begin(), keys.end());
    {
        std::lock_guard<std::mutex> guard(fs.info);
        fs.known = {true, counter + 1, after};
        fs.known_keys = std::move(keys);
    }
    std::uint64_t previous = fs.written_generation.load();
    while (previous < snap.generation && !fs.written_generation.compare_exchange_weak(previous, snap.generation)) {
    }
    return true;
}

}  // namespace

namespace {

Outcome save_once(Store& store, FileState& fs, std::uint64_t generation) {
    const std::string& file = store.file;
    const std::size_t limit = read_limit();
    if (fs.reading_thread.load() == PyThread_get_thread_ident())
        raise(PyExc_RuntimeError, "a record store was saved from code run while its file is read into it");
    // First without any lock while the store's code runs: the file's version is merged and the
    // snapshot taken, then written under the lock if no other write came in between. When one
    // did, the lock is held from the reading to the write (a writer slower than the others
    // still gets its turn); Python code then runs under it, and the same thread coming back to
    // this store is refused.
    // A child forked by a record's own code during this save (the parent may hold the file
    // lock meanwhile, and the snapshot holds the parent's unsaved changes) never writes it.
    const pid_t me = ::getpid();
    auto forked = [&](Outcome& o) {
        if (::getpid() == me) return false;
        o.error = kForked;
        o.step = "fork";
        return true;
    };
    for (bool held = false;; held = true) {
        Outcome o;
        if (generation && fs.written_generation.load() >= generation) {
            o.skipped = true;
            return o;
        }
        // Written, even with no change committed (generation 0): the bases of the records it
        // wrote follow, and those nobody holds any more are let go.
        bool written = false;
        std::uint64_t version = 0;
        if (!held) {
            bool stale;
            {
                Unlocked gil;
                stale = fs.changed(read_counter(file), identity_of(file));
            }
            if (stale) read_version_into(store, fs, Mode::Merge, false, limit);
            // The snapshot is written only over the version it was merged with.
            const Known merged = fs.known_now();
            SnapshotPtr snap = store.snapshot();
            if (forked(o)) return o;
            if (!snap) {
                o.error = kSnapshotFailed;
                o.step = "snapshot";
                return o;
            }
            bool again = false;
            {
                // No version is read into the store between the write and what this process
                // notes of it (settle): a reading would take this write's changes for ones still
                // to be written.
                Reading reading(fs);
                {
                    Unlocked gil;
                    std::lock_guard<cx::gil::OwnedMutex> work(fs.work);
                    FileLock lock;
                    if (lock_for_write(fs, store, generation, lock, o)) {
                        const std::uint64_t counter = lock.counter();
                        if (!merged.is(counter, identity_of(file))) again = true;
                        else written = write_locked(fs, file, lock, counter, *snap, limit, o, version);
                    }
                }
                if (written) settle(fs, *snap, snap->generation, version);
            }
            if (again) continue;
        } else {
            Problems problems;
            SnapshotPtr snap;  // dropped after the locks: dropping it takes the GIL
            {
                Reading reading(fs);
                {
                    Unlocked gil;
                    std::lock_guard<cx::gil::OwnedMutex> work(fs.work);
                    FileLock lock;
                    if (lock_for_write(fs, store, generation, lock, o)) {
                        const std::uint64_t counter = lock.counter();
                        const Identity now = identity_of(file);
                        const bool changed = fs.changed(counter, now);
                        Version v;
                        if (changed) v = read_version(fs, store.layout, file, now, limit);
                        gil.hold();
                        if (changed) {
                            Loaded ignored;
                            ingest(store, fs, v, Mode::Merge, counter, now, limit, ignored, problems);
                        }
                        snap = store.snapshot();
                        gil.release();
                        if (forked(o)) {
                            lock.forget_in_child();
                        } else if (!snap) {
                            o.error = kSnapshotFailed;
                            o.step = "snapshot";
                        } else {
                            written = write_locked(fs, file, lock, counter, *snap, limit, o, version);
                        }
                    }
                }
                if (written) settle(fs, *snap, snap->generation, version);
            }
            tell(store, problems);
        }
        return o;
    }
}

}  // namespace

Outcome save(Store& store, std::uint64_t generation) {
    FileState& fs = state_of(store.layout, store.file);
    Outcome o = save_once(store, fs, generation);
    // A new record that found its number taken and could draw no free one is in no file.
    auto it = generation ? std::find(fs.unfiled.begin(), fs.unfiled.end(), generation) : fs.unfiled.end();
    if (it != fs.unfiled.end()) {
        fs.unfiled.erase(it);
        o = Outcome{};
        o.error = kNoFreeNumber;
        o.step = "draw";
    }
    return o;
}

void report(nb::handle logger, const char* what, const std::string& file, const Outcome& o,
            const char* failure_message) {
    if (o.aside_tried && (o.aside || o.aside_error != ENOENT))
        cx::files::report_aside(logger, what, file, o.aside, o.aside_error);
    if (o.ok() || o.error == kSnapshotFailed) return;
    if (o.error == kOverBound) log_exception(logger, ERROR, over_bound_error(file, read_limit()), failure_message);
    else if (o.error == kForked)
        log_exception(logger, ERROR,
                      call(reinterpret_cast<PyObject*>(PyExc_RuntimeError),
                           nb::str("the process was forked by code run during a save of its parent; the child does "
                                   "not write that save")),
                      failure_message);
    else if (o.error == kNoFreeNumber)
        log_exception(logger, ERROR,
                      call(reinterpret_cast<PyObject*>(PyExc_RuntimeError),
                           nb::str("the record's number was saved first by another process, and no free number "
                                   "could be drawn")),
                      failure_message);
    else if (o.aside_tried && !o.aside && o.aside_error == o.error) log(logger, ERROR, failure_message);
    else log_exception(logger, ERROR, cx::files::os_error(o.error, file), failure_message);
}

}  // namespace cx::recordfile
