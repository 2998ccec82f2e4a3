// Hand-over of a conversation to a human: escalation records with protocol numbers kept per
// tenant (in memory and, when a path is configured, in a JSON file), business hours, priority,
// the signed webhook to the support team, the agent's tools and the escalation agent.
//
// Blocking work never runs on the event loop: the tools take what they need from Python objects
// on the loop (quickly, under the store lock) and hand the file write and the webhook to a worker
// thread; the file is formatted and written there without the GIL (the record-file writer it
// shares with the ticket store).
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/isotime.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/outbound.hpp"
#include "cx/py.hpp"
#include "cx/recordfile.hpp"
#include "cx/secrets.hpp"
#include "cx/tool.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nb = nanobind;

namespace {

// ----- names ---------------------------------------------------------------------------------

constexpr int kFieldCount = 13;
// The order is a contract. field_ids() repeats it index by index, the two date constants point
// into it, and escalation_from_dict takes everything after the last date as optional. A field that
// is added or moved has to be changed in all of these places and in the dataclass built at module
// start.
constexpr const char* kFieldNames[kFieldCount] = {
    "protocolo", "motivo",         "categoria",        "nome_usuario", "contato",   "tipo_contato", "resumo_conversa",
    "prioridade", "status",        "data_criacao",     "data_atualizacao", "atendente", "observacoes"};
// First index of an inclusive range: fields 9 and 10 are turned into ISO text on the way to the
// file and parsed on the way back, and kLayout marks them with bits 9 and 10 of its mask.
constexpr int kFirstDate = 9;   // data_criacao
constexpr int kLastDate = 10;   // data_atualizacao

// Entry i names the same field as kFieldNames[i]. The record conversions walk this array by number
// and compare the index with the date constants, so a different order here would treat the wrong
// fields as dates.
std::array<nb::handle, kFieldCount> field_ids() {
    return {cx::id<"protocolo">(),   cx::id<"motivo">(),          cx::id<"categoria">(),  cx::id<"nome_usuario">(),
            cx::id<"contato">(),     cx::id<"tipo_contato">(),    cx::id<"resumo_conversa">(),
            cx::id<"prioridade">(),  cx::id<"status">(),          cx::id<"data_criacao">(),
            cx::id<"data_atualizacao">(), cx::id<"atendente">(), cx::id<"observacoes">()};
}

constexpr const char* kRule = "═══════════════════════════════════════";  // 39 x U+2550
// 5 January 2024 at 14:30 is shown as `05/01/2024 às 14:30`. Used in the replies only; the store
// file keeps ISO dates.
constexpr const char* kDateFormat = "%d/%m/%Y às %H:%M";

nb::object self_mod() { return cx::here::live_module(); }
// Settings, buckets, the clock and the lock are looked up on the module at each use instead of
// being kept in C++ variables. An attribute replaced from Python therefore takes effect at the
// next call, which the fork handler relies on when it installs a new lock.
nb::object mod_get(nb::handle name) { return cx::attr(self_mod(), name); }

// ----- argument checks with the module's message --------------------------------------------

[[noreturn]] void raise_arg_type(nb::handle value, PyTypeObject* expected, const char* param) {
    // The callers have already found that the exact type differs. If the value still passes the
    // subclass-tolerant test, it is a subclass of the expected type, and the message says so;
    // otherwise a str subclass would be reported as a wrong type with no hint why.
    std::string given = cx::py_type_name(value);
    if (PyObject_TypeCheck(value.ptr(), expected))
        cx::raise(PyExc_TypeError,
                  "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). Subclasses of built-in "
                  "types are not accepted.",
                  param, expected->tp_name, given.c_str());
    cx::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
              expected->tp_name, given.c_str());
}

// Compares the exact type, so a subclass of str or dict is refused. Code after this check can rely
// on the built-in behaviour of the value, with no overridden methods behind the C API calls.
void want(nb::handle value, PyTypeObject* type, const char* param) {
    if (Py_TYPE(value.ptr()) != type) raise_arg_type(value, type, param);
}

void want_or_none(nb::handle value, PyTypeObject* type, const char* param) {
    if (!value.is_none() && Py_TYPE(value.ptr()) != type) raise_arg_type(value, type, param);
}

// ----- small Python-semantics helpers ------------------------------------------------------

nb::object py_strip(nb::handle s) { return cx::call_method(s, cx::id<"strip">()); }
nb::object py_lower(nb::handle s) { return cx::call_method(s, cx::id<"lower">()); }
nb::object py_upper(nb::handle s) { return cx::call_method(s, cx::id<"upper">()); }
Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    // A negative length means that the object has no length or that its own `__len__` raised; the
    // pending exception is passed on.
    if (n < 0) throw nb::python_error();
    return n;
}
bool py_eq(nb::handle a, const char* text) {
    // Uses Python equality, so a value that is not a str, such as None, simply compares as
    // unequal. An exception from a custom `__eq__` is passed on and does not count as a mismatch.
    nb::str b(text);
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool py_contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
nb::object strftime(nb::handle when, const char* fmt) { return cx::call_method(when, cx::id<"strftime">(), nb::str(fmt)); }
// The clock goes through the module's `_now`, so replacing that one function moves protocol dates,
// record dates and the business-hours check together.
nb::object now() { return cx::call(mod_get(cx::id<"_now">())); }

// ----- tenant and buckets ------------------------------------------------------------------

nb::object tenant_id_from(nb::object wrapper) {
    // A missing wrapper, a missing context, a missing tenant and a tenant of None all end as None,
    // which later selects the default bucket or the tool's client. A tenant of another type raises
    // TypeError here, so it cannot slip into the default bucket unnoticed.
    if (wrapper.is_none()) return nb::none();
    nb::object context = cx::attr_opt(wrapper, cx::id<"context">());
    if (!context.is_valid() || context.is_none()) return nb::none();
    // A context given as a mapping ({"tenant_id": ...}) names its tenant by key.
    nb::object tenant = cx::is_mapping(context) ? cx::mapping_get(context, cx::id<"tenant_id">())
                                                : cx::attr_opt(context, cx::id<"tenant_id">());
    if (!tenant.is_valid() || tenant.is_none()) return nb::none();
    want(tenant, &PyUnicode_Type, "tenant_id");
    return tenant;
}

// None, the empty string and the value of `_DEFAULT_TENANT_KEY` are three spellings of the same
// tenant. Code that picks a bucket has to come through this test, or a context naming `_default`
// would get a named bucket of its own.
bool is_default_tenant(nb::handle tenant) {
    if (tenant.is_none()) return true;
    if (PyUnicode_GetLength(tenant.ptr()) == 0) return true;
    nb::object key = mod_get(cx::id<"_DEFAULT_TENANT_KEY">());
    int r = PyObject_RichCompareBool(tenant.ptr(), key.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The tenant a tool files under: the turn's, or, when the turn names none, the client the tool
// was made for (a client's network never shares the process-wide bucket with other clients).
nb::object turn_tenant(nb::object wrapper, nb::handle client) {
    nb::object tenant = tenant_id_from(wrapper);
    // The client is only a fallback. With client `c1`, a turn naming `acme` files under `acme`,
    // while a turn with no tenant, an empty one or `_default` files under `c1`. Without a client
    // the tenant is returned as it is, possibly None.
    if (client.is_valid() && !client.is_none() && is_default_tenant(tenant)) return nb::borrow(client);
    return tenant;
}

// The tenant's bucket; a named bucket is created on first use. Caller holds the store lock.
nb::object bucket_for(nb::handle tenant) {
    want_or_none(tenant, &PyUnicode_Type, "tenant_id");
    if (is_default_tenant(tenant)) return mod_get(cx::id<"_escalations_storage">());
    nb::object named = mod_get(cx::id<"_tenants_escalations">());
    PyObject* found = PyDict_Check(named.ptr()) ? PyDict_GetItemWithError(named.ptr(), tenant.ptr()) : nullptr;
    // Found buckets are returned live, so a change made through the result changes the store. An
    // unknown tenant gets an empty bucket even when the caller only wanted to read; all_buckets
    // leaves such empty ones out.
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object fresh = nb::dict();
    if (PyObject_SetItem(named.ptr(), tenant.ptr(), fresh.ptr()) < 0) throw nb::python_error();
    return fresh;
}

// The default bucket goes in first and dicts keep insertion order, so it also comes first for
// whoever walks the result. Empty buckets are dropped. The outer dict is new, but its values are
// the live buckets.
nb::dict all_buckets() {
    nb::dict out;
    nb::object default_bucket = mod_get(cx::id<"_escalations_storage">());
    if (py_len(default_bucket) > 0) out[mod_get(cx::id<"_DEFAULT_TENANT_KEY">())] = default_bucket;
    nb::object named = mod_get(cx::id<"_tenants_escalations">());
    for (auto& [key, bucket] : cx::mapping_items(named))
        if (py_len(bucket) > 0) out[key] = bucket;
    return out;
}

// The process-wide re-entrant store lock, held for a scope.
struct StoreLock : cx::HeldLock {
    // The lock is fetched from the module each time the guard is built, so in a forked child the
    // replacement lock is the one taken. Being re-entrant, it can be taken again by a thread that
    // already holds it.
    StoreLock() : cx::HeldLock(mod_get(cx::id<"_ESCALATION_LOCK">())) {}
};

// ----- the store file ----------------------------------------------------------------------------

constexpr cx::recordfile::Layout kLayout = {
    kFieldNames, kFieldCount, (1u << kFirstDate) | (1u << kLastDate), nullptr, false, false};
using SnapshotPtr = cx::recordfile::SnapshotPtr;

// Called from inside the catch blocks of saving and of snapshots, and by the registration tool
// after its worker thread failed, so these failures carry the same log text.
void log_persist_failure(nb::handle exc) {
    cx::log_exception(cx::here::logger(), cx::ERROR, exc, "Failed to persist escalations");
}

// The store file (resolved: one file under two names is one store), or nothing when no store
// path is set.
std::optional<std::string> store_file() {
    nb::object path = mod_get(cx::id<"_ESCALATION_STORAGE_PATH">());
    // An empty path counts as no path, so a variable set to nothing leaves the store in memory
    // only.
    if (path.is_none() || (PyUnicode_Check(path.ptr()) && PyUnicode_GetLength(path.ptr()) == 0)) return std::nullopt;
    std::string fs = cx::files::fs_path(path);
    // Resolving a path can touch the file system, so the GIL is given up for it. From here on only
    // the C++ string `fs` is used; no Python object may be touched until this guard is gone.
    cx::gil::Released unlocked;
    // When the path cannot be resolved, the unresolved one is used, so a configured store is not
    // dropped for that reason.
    return cx::files::resolve(fs).value_or(fs);
}

// The snapshot of the whole store for one write. Records the file cannot hold are left out
// with an ERROR.
SnapshotPtr take_snapshot(const std::string& file, bool yield_gil) {
    nb::dict buckets = all_buckets();
    nb::object default_key = mod_get(cx::id<"_DEFAULT_TENANT_KEY">());
    // Becomes true as soon as a bucket other than the default one holds records. Records in
    // `_default` alone give false; one further record for `acme` gives true. Since all_buckets
    // drops empty buckets, a tenant that was only looked up does not change the result.
    bool multi = false;
    for (auto [key, bucket] : buckets) {
        (void)bucket;
        int same = PyObject_RichCompareBool(key.ptr(), default_key.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) multi = true;
    }
    return cx::recordfile::take(
        kLayout, file, buckets, multi, mod_get(cx::id<"Escalation">()),
        [](nb::handle tenant, nb::handle key) {
            // An invalid key means that the tenant's records as a whole were refused; a valid one
            // names a single record. Both cases are logged and leave the records in memory.
            if (key.is_valid())
                cx::log(cx::here::logger(), cx::ERROR,
                        "Escalation %r cannot be written to the store file (a value JSON cannot hold); it is kept "
                        "in memory only",
                        key);
            else
                cx::log(cx::here::logger(), cx::ERROR,
                        "Escalations of tenant %r cannot be written to the store file; they are kept in memory only",
                        tenant);
        },
        yield_gil);
}

// Declared early because EscalationFile::record calls it, while its definition stands with the
// other record conversions further down.
nb::object escalation_from_dict(nb::object v);

// How the records of the store file enter the buckets.
class EscalationFile final : public cx::recordfile::Store {
public:
    explicit EscalationFile(std::string file, bool yield_gil = false)
        : Store(kLayout, std::move(file)), yield_gil_(yield_gil) {}

    // Here None stands for the default bucket and is answered directly. Other tenants go through
    // bucket_for, which creates the bucket if needed, so a file can bring in tenants this process
    // has not met before.
    nb::object bucket(nb::handle tenant) override {
        if (tenant.is_none()) return mod_get(cx::id<"_escalations_storage">());
        return bucket_for(tenant);
    }
    // An exception raised by the conversion leaves this method as it is; how an unreadable entry
    // is logged is decided in unreadable().
    nb::object record(nb::handle entry) override { return escalation_from_dict(nb::borrow(entry)); }
    // Gives a record another protocol number and files it under that number. The record object
    // itself is changed, so code that holds the same object and builds its reply after the save
    // shows the new number and not the one first drawn.
    void draw_again(nb::handle bucket, nb::handle record) override {
        // The bound keeps this from looping for ever should the module's number function have been
        // replaced by one that repeats itself. With six random hex digits there are 16,777,216
        // numbers a day, so a second draw is rarely needed.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            nb::object key = cx::call(mod_get(cx::id<"_gerar_protocolo_escalacao">()));
            int taken = PySequence_Contains(bucket.ptr(), key.ptr());
            if (taken < 0) throw nb::python_error();
            if (taken) continue;
            // The record's own number is set before it is filed, so the bucket key and the field
            // `protocolo` agree at the moment the record becomes visible. Lookups go by the key
            // and replies show the field.
            cx::set_attr(record, cx::id<"protocolo">(), key);
            if (PyObject_SetItem(bucket.ptr(), key.ptr(), record.ptr()) < 0) throw nb::python_error();
            return;
        }
        cx::raise(PyExc_RuntimeError, "no free protocol number could be drawn");
    }
    // Only a file with several tenants empties the named buckets. Without that flag they are left
    // alone, and the default bucket is not cleared in either case.
    void reset(bool multi) override {
        if (multi) cx::call_method(mod_get(cx::id<"_tenants_escalations">()), cx::id<"clear">());
    }
    // The arguments tell how far the damage goes: no valid tenant means the file as a whole, a
    // valid tenant without a key means that tenant's records, and both together mean one record.
    // An invalid handle is not the same as None, which stands for the default tenant and is shown
    // as its key.
    void unreadable(nb::handle tenant, nb::handle key, nb::handle error) override {
        nb::handle lg = cx::here::logger();
        nb::object shown = mod_get(cx::id<"_ESCALATION_STORAGE_PATH">());
        if (!tenant.is_valid())
            cx::log_exception(lg, cx::ERROR, error, "Failed to load escalations");
        else if (!key.is_valid())
            cx::log_exception(lg, cx::ERROR, error,
                              "Failed to load the escalations of tenant %r from %s; they are left out, and the file "
                              "is kept aside before it is next written",
                              tenant, shown);
        else
            cx::log_exception(lg, cx::ERROR, error,
                              "Failed to load escalation %r (tenant %r) from %s; it is left out, and the file is "
                              "kept aside before it is next written",
                              key, tenant.is_none() ? mod_get(cx::id<"_DEFAULT_TENANT_KEY">()) : nb::borrow(tenant),
                              shown);
    }
    SnapshotPtr snapshot() override {
        try {
            return take_snapshot(file, yield_gil_);
        } catch (nb::python_error& e) {
            // Ordinary exceptions are logged and give a null snapshot. KeyboardInterrupt and
            // SystemExit do not derive from Exception and are passed on, so an interrupted process
            // is not kept running.
            if (!e.matches(PyExc_Exception)) throw;
            log_persist_failure(e.value());
            return nullptr;
        }
    }

private:
    // Handed on to the snapshot. It is true for refresh_store and for the registration tool's save
    // on a worker thread, and false for the blocking saves and for loading at start.
    bool yield_gil_;
};

// Writes the store (merging what other processes saved), logs what happened; true when the
// records committed up to `generation` are in the file. Any thread; GIL held.
bool save_file(const std::string& file, std::uint64_t generation, bool yield_gil) {
    try {
        EscalationFile store(file, yield_gil);
        // The save works on the store object just built, whose callbacks look the buckets up on
        // the module. Records added between the commit and this call are therefore seen as well,
        // since the snapshot is taken from the live buckets.
        cx::recordfile::Outcome o = cx::recordfile::save(store, generation);
        cx::recordfile::report(cx::here::logger(), "escalation store", file, o, "Failed to persist escalations");
        return o.ok();
    } catch (nb::python_error& e) {
        // An ordinary exception is logged and becomes false, so callers have one failure signal to
        // test, whether the save reported it or threw.
        if (!e.matches(PyExc_Exception)) throw;
        log_persist_failure(e.value());
        return false;
    }
}

// The store file as a path, or nothing (a path the system cannot name is logged).
std::optional<std::string> store_file_logged(const char* failure) {
    // `failure` is the log text and differs between loading and saving callers. After a failure
    // the result is the same as for no configured path, so the caller goes on in memory only and
    // cannot tell the two apart.
    try {
        return store_file();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::log_exception(cx::here::logger(), cx::ERROR, e.value(), failure);
        return std::nullopt;
    }
}

// _persist_escalations
void persist_escalations() {
    // Generation 0 is passed because this save follows no particular commit, and its result is not
    // looked at: what went wrong is in the log only.
    if (std::optional<std::string> file = store_file_logged("Failed to persist escalations")) save_file(*file, 0, false);
}

// Records other processes saved since this process last read or wrote the file join the store;
// returns the file.
std::optional<std::string> refresh_store() {
    // Does file work, so it has to be called without the store lock, as find_escalation and
    // list_pending do, and off the event loop, as the lookup tool does.
    std::optional<std::string> file = store_file_logged("Failed to load escalations");
    if (!file) return file;
    EscalationFile store(*file, true);
    // Merge adds to what is in memory, where load_escalations uses Replace. A refresh must not
    // throw away records that this process has filed and not yet written.
    cx::recordfile::read_into(store, cx::recordfile::Mode::Merge, false);
    return file;
}

// ----- records -------------------------------------------------------------------------------

nb::dict escalation_to_dict(nb::object e) {
    // The entry gets its keys in field order. This is the counterpart of escalation_from_dict:
    // what is written here has to be readable there.
    const auto ids = field_ids();
    nb::dict out;
    for (int i = 0; i < kFieldCount; ++i) {
        nb::object v = cx::attr(e, ids[static_cast<size_t>(i)]);
        // Dates become text such as `2024-01-05T14:30:00`. A date field holding something without
        // an isoformat method raises here, so the mistake shows at the conversion and not when the
        // entry is read back.
        if (i >= kFirstDate && i <= kLastDate) v = cx::call_method(v, cx::id<"isoformat">());
        out[ids[static_cast<size_t>(i)]] = v;
    }
    return out;
}

nb::object escalation_from_dict(nb::object v) {
    if (!PyDict_Check(v.ptr()))
        cx::raise(PyExc_TypeError, "an escalation entry must be a dict, not %s", cx::py_type_name(v).c_str());
    const auto ids = field_ids();
    nb::object values[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        nb::handle name = ids[static_cast<size_t>(i)];
        PyObject* found = PyDict_GetItemWithError(v.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            // Only `atendente` and `observacoes`, indexes 11 and 12, may be missing and then
            // become None. An entry without `status`, for example, raises KeyError with the
            // field's name. Keys that are no field are not looked at.
            if (i > kLastDate) {
                values[i] = nb::none();
                continue;
            }
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw nb::python_error();
        }
        values[i] = nb::borrow(found);
        // The date text is parsed in place, so the record holds datetime objects like a freshly
        // made one; the replies call strftime on them.
        if (i >= kFirstDate && i <= kLastDate) values[i] = cx::iso::parse_datetime(values[i]);
    }
    nb::object cls = mod_get(cx::id<"Escalation">());
    // The record is built by keyword, so the order of the dataclass fields does not matter here,
    // but the thirteen pairs are written out. A further field needs its own pair, or its value
    // from the file would be lost.
    return cx::call_kw(cls, {},
                       {{ids[0], values[0]}, {ids[1], values[1]}, {ids[2], values[2]}, {ids[3], values[3]},
                        {ids[4], values[4]}, {ids[5], values[5]}, {ids[6], values[6]}, {ids[7], values[7]},
                        {ids[8], values[8]}, {ids[9], values[9]}, {ids[10], values[10]}, {ids[11], values[11]},
                        {ids[12], values[12]}});
}

// _load_escalations: the file's records replace those of their keys (the named buckets are
// emptied first when the file has them); entries that cannot be read are left out, each with
// an ERROR, and the file is kept aside before it is next written.
void load_escalations() {
    std::optional<std::string> file = store_file_logged("Failed to load escalations");
    if (!file) return;
    EscalationFile store(*file);
    cx::recordfile::Loaded loaded = cx::recordfile::read_into(store, cx::recordfile::Mode::Replace, true);
    // With no object read there is nothing to count, so no success line is written.
    if (!loaded.object) return;
    nb::object path = mod_get(cx::id<"_ESCALATION_STORAGE_PATH">());
    if (loaded.multi) {
        // For a file with several tenants the number logged is what the buckets hold after the
        // load: two default records and three of `acme` give 5. The other branch reports the
        // number of members read from the file.
        Py_ssize_t count = py_len(mod_get(cx::id<"_escalations_storage">()));
        for (nb::handle b : cx::call_method(mod_get(cx::id<"_tenants_escalations">()), cx::id<"values">()))
            count += py_len(b);
        cx::log(cx::here::logger(), cx::INFO, "Loaded %d escalations (v2) from %s", nb::int_(count), path);
    } else {
        cx::log(cx::here::logger(), cx::INFO, "Loaded %d escalations from %s", nb::int_(loaded.members), path);
    }
}

// ----- protocol numbers and store operations -----------------------------------------------

nb::object new_protocol() {
    // Example: on 5 January 2024 a uuid beginning with `a1b2c3` gives `ESC-20240105-A1B2C3`.
    // Nothing here checks that the number is free; commit_registration and draw_again do that
    // against a bucket. Upper case matters, because find_in_memory upper-cases what the user
    // typed.
    nb::object date = strftime(now(), "%Y%m%d");
    nb::object hex = cx::attr(cx::call(cx::mod_attr<"uuid", "uuid4">()), cx::id<"hex">());
    nb::object six = py_upper(cx::checked(PyUnicode_Substring(hex.ptr(), 0, 6)));
    return cx::concat({nb::str("ESC-"), date, nb::str("-"), six});
}

// The store lock covers the bucket update; the file is written after it is released (saves of
// one file are ordered among themselves), so a save made on another thread never holds up the
// event loop for the length of a file write.
void save_escalation(nb::object escalation, nb::object tenant_id) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // The path is resolved before the lock is taken, since that may touch the file system while
    // other threads wait for the store.
    std::optional<std::string> file = store_file_logged("Failed to persist escalations");
    std::uint64_t generation = 0;
    {
        StoreLock lock;
        nb::object bucket = bucket_for(tenant_id);
        nb::object key = cx::attr(escalation, cx::id<"protocolo">());
        // With a file, the record store both files the record and notes the change, and its
        // generation tells the save which state has to be written. Without a file there is nothing
        // to track and the bucket is set directly. Saving a record under an existing number
        // replaces the older one.
        if (file) {
            EscalationFile store(*file);
            generation = cx::recordfile::changed(store, bucket, key, escalation);
        } else if (PyObject_SetItem(bucket.ptr(), key.ptr(), escalation.ptr()) < 0) {
            throw nb::python_error();
        }
    }
    // The result is dropped: a failed write is logged, the record stays in memory and the caller
    // gets no exception.
    if (file) save_file(*file, generation, false);
}

// The record of a number in a tenant's bucket (None), with that bucket and its key.
struct Found {
    nb::object record, bucket, key;
};

// Looks only at memory and only in one tenant's bucket. The bucket and the upper-cased key are
// returned with the record because find_escalation needs them to report the record as handed out.
// The lock ends with this function, so the record may be changed by others afterwards.
Found find_in_memory(nb::handle protocolo, nb::handle tenant_id) {
    StoreLock lock;
    // Typing `esc-20240105-abc123` finds `ESC-20240105-ABC123`. An unknown number leaves the
    // record as None.
    Found f{nb::none(), bucket_for(tenant_id), py_upper(protocolo)};
    PyObject* found = PyDict_Check(f.bucket.ptr()) ? PyDict_GetItemWithError(f.bucket.ptr(), f.key.ptr()) : nullptr;
    if (found) f.record = nb::borrow(found);
    else if (PyErr_Occurred()) throw nb::python_error();
    else if (!PyDict_Check(f.bucket.ptr())) f.record = cx::call_method(f.bucket, cx::id<"get">(), f.key);
    return f;
}

nb::object find_escalation(nb::object protocolo, nb::object tenant_id) {
    want(protocolo, &PyUnicode_Type, "protocolo");
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // Reads in what other processes saved before the search; doing it afterwards would miss a
    // record that was filed elsewhere since the last read.
    std::optional<std::string> file = refresh_store();
    Found f = find_in_memory(protocolo, tenant_id);
    // Handed out: the host may change it and save it again.
    if (file && !f.record.is_none()) cx::recordfile::handed_out(kLayout, *file, f.bucket, f.key, f.record);
    return f.record;
}

nb::list list_pending(nb::object tenant_id) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // The refresh comes before the lock, so no file is read while other threads wait. The lock
    // then covers the walk over the bucket, which another thread could otherwise change in the
    // middle.
    std::optional<std::string> file = refresh_store();
    StoreLock lock;
    nb::object bucket = bucket_for(tenant_id);
    // `keys` runs parallel to `out`: keys[i] is the bucket key of out[i]. The loop below needs
    // both to report each record as handed out.
    nb::list out, keys;
    for (auto& [key, record] : cx::mapping_items(bucket)) {
        nb::object status = cx::attr(record, cx::id<"status">());
        // An exact str is compared directly, without building a Python string for each record.
        // Other values, such as a str-based enum, go through Python equality, so they can still
        // match.
        if ((PyUnicode_CheckExact(status.ptr()) && PyUnicode_CompareWithASCIIString(status.ptr(), "pendente") == 0) ||
            (!PyUnicode_CheckExact(status.ptr()) && py_eq(status, "pendente"))) {
            out.append(record);
            keys.append(key);
        }
    }
    // The host gets the live records, not copies, and may change them. Each one is reported to the
    // record store while the lock is still held.
    if (file)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i)
            cx::recordfile::handed_out(kLayout, *file, bucket, PyList_GET_ITEM(keys.ptr(), i), PyList_GET_ITEM(out.ptr(), i));
    return out;
}

// Where a registration's record goes: the store file (none: memory only) and the generation of
// its commit.
struct Committed {
    std::optional<std::string> file;
    std::uint64_t generation = 0;
    bool refused = false;  // no free number could be drawn: the record was not filed
};

// A registration's record enters its tenant's bucket under a number no record of that tenant
// holds yet (another process may still have saved it: the save then draws again).
Committed commit_registration(nb::handle record, nb::handle tenant_id) {
    Committed c;
    c.file = store_file_logged("Failed to persist escalations");
    // The test for a free number and the insertion happen under one hold of the lock. If it were
    // released in between, two threads could find the same number free and the second would
    // replace the first one's record.
    StoreLock lock;
    nb::object bucket = bucket_for(tenant_id);
    nb::object key = cx::attr(record, cx::id<"protocolo">());
    for (int attempt = 0; py_contains(bucket, key); ++attempt) {
        // The first pass tests the number drawn by prepare(), and each further pass a new one, so
        // the registration is refused after 1000 redraws. Nothing has been filed at that point,
        // and the caller answers with the not-saved text.
        if (attempt == 1000) {
            cx::log(cx::here::logger(), cx::ERROR,
                    "Failed to persist escalations: no free protocol number could be drawn");
            c.refused = true;
            return c;
        }
        key = cx::call(mod_get(cx::id<"_gerar_protocolo_escalacao">()));
        // The record has to carry the new number before it is filed, because the reply and the
        // webhook read it from the record.
        cx::set_attr(record, cx::id<"protocolo">(), key);
    }
    if (PyObject_SetItem(bucket.ptr(), key.ptr(), record.ptr()) < 0) throw nb::python_error();
    // The generation is taken under the same lock, right after the insertion. save_file later uses
    // it to tell whether this very record has reached the file. Without a file it stays 0.
    if (c.file) c.generation = cx::recordfile::committed(kLayout, *c.file, bucket, key, record);
    return c;
}

// One WARNING per process, at its first registration, when the store has no file.
void warn_memory_only() {
    static std::atomic<bool> warned{false};
    // exchange() sets the flag and returns its former value in one step, so of two registrations
    // arriving together on different threads only one writes the line.
    if (warned.exchange(true)) return;
    cx::log(cx::here::logger(), cx::WARNING,
            "CORVEXA_ESCALATION_STORAGE is not set: escalations are kept in memory only and are lost when the "
            "process ends");
}

// ----- business hours ------------------------------------------------------------------------

constexpr const char* kEnglishDays[7] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
// The index is the number that datetime.weekday() gives, 0 for Monday to 6 for Sunday, and matches
// kEnglishDays entry by entry. The names are shown to users.
constexpr const char* kPortugueseDays[7] = {"Segunda", "Terça", "Quarta", "Quinta", "Sexta", "Sábado", "Domingo"};

nb::object normalize_business_hours(nb::object business_hours) {
    if (business_hours.is_none()) return business_hours;
    want(business_hours, &PyDict_Type, "business_hours");
    if (PyDict_GET_SIZE(business_hours.ptr()) == 0) return business_hours;
    nb::object days = cx::call_method(business_hours, cx::id<"get">(), nb::str("days"), nb::list());
    // Missing or empty days leave the mapping as it is; availability() later fills in a missing
    // `days` from the defaults.
    if (!cx::truthy(days)) return business_hours;
    // The first entry alone decides: if it is no str, the list is taken as already numeric and
    // returned unchanged. If it is one, each entry is treated as a name.
    nb::object first = cx::checked(PyObject_GetItem(days.ptr(), nb::int_(0).ptr()));
    if (!PyUnicode_Check(first.ptr())) return business_hours;
    nb::list numbers;
    for (nb::handle d : days) {
        nb::object lowered = py_lower(d);
        // Letter case is ignored, and a name that matches none of the seven adds nothing:
        // `Monday`, `xyz`, `friday` give 0 and 4.
        for (int i = 0; i < 7; ++i)
            if (py_eq(lowered, kEnglishDays[i])) {
                numbers.append(nb::int_(i));
                break;
            }
    }
    // Only a copy gets the numbers, so the caller's mapping keeps its names. The copy is shallow,
    // which is enough because `days` is replaced and not edited.
    nb::dict copy = nb::borrow<nb::dict>(cx::checked(PyDict_Copy(business_hours.ptr())));
    copy["days"] = numbers;
    return copy;
}

// Follows Python's int(): the text `08` gives 8 and 8.7 gives 8, while text that is no number
// raises ValueError.
nb::object py_int(nb::handle v) { return cx::checked(PyNumber_Long(v.ptr())); }

nb::object hours_from_env(const char* name, nb::handle fallback) {
    nb::object text = cx::env_text(name);
    // The default is turned into text first so that both sources take the same way through int():
    // the default 8 becomes `8` and then 8 again. A variable holding something else than a number
    // raises instead of falling back.
    if (text.is_none()) text = nb::str(fallback);
    return py_int(text);
}

nb::dict availability(nb::object business_hours) {
    want_or_none(business_hours, &PyDict_Type, "business_hours");
    nb::object when = now();
    nb::object hour = cx::attr(when, cx::id<"hour">());
    nb::object weekday = cx::call_method(when, cx::id<"weekday">());
    // Checks the clock before anything is worked out from it, because `_now` can be replaced from
    // Python. A weekday that is no int, or lies outside 0 to 6, would otherwise index past the
    // table of day names.
    long wd = PyLong_Check(weekday.ptr()) ? PyLong_AsLong(weekday.ptr()) : -1;
    if (wd < 0 || wd > 6) {
        // A weekday too large for long leaves an OverflowError pending; it is dropped so that the
        // TypeError below is the only one.
        PyErr_Clear();
        cx::raise(PyExc_TypeError, "the clock must give a datetime, not %s", cx::py_type_name(when).c_str());
    }
    // The order is the argument, then the module's configured hours, then the environment and the
    // defaults. Only None passes on to the configured hours: an empty dict given as argument skips
    // them and goes straight to the environment.
    nb::object effective = business_hours.is_none() ? mod_get(cx::id<"_configured_business_hours">()) : business_hours;
    want_or_none(effective, &PyDict_Type, "_configured_business_hours");
    nb::object defaults = mod_get(cx::id<"DEFAULT_BUSINESS_HOURS">());
    nb::object start, end, raw_days;
    auto default_of = [&](const char* key) { return cx::checked(PyObject_GetItem(defaults.ptr(), nb::str(key).ptr())); };
    if (!effective.is_none() && PyDict_GET_SIZE(effective.ptr()) > 0) {
        // Each key falls back on its own: hours of just `start` = 9 give 9, the default end and
        // the default days. The environment variables are not read once a non-empty mapping is
        // used.
        auto pick = [&](const char* key) {
            PyObject* v = PyDict_GetItemString(effective.ptr(), key);
            return v ? nb::borrow(v) : default_of(key);
        };
        start = pick("start");
        end = pick("end");
        raw_days = pick("days");
    } else {
        // The environment can set the two hours only; the days come from the defaults.
        start = hours_from_env("ESCALATION_HOUR_START", default_of("start"));
        end = hours_from_env("ESCALATION_HOUR_END", default_of("end"));
        raw_days = default_of("days");
    }
    nb::list days;
    if (PyList_Check(raw_days.ptr())) {
        for (nb::handle d : raw_days) {
            // Days may be numbers or numeric text, so `3` as text counts as Thursday. The
            // converted number is what gets stored, because the membership test and the sorting
            // below need ints.
            nb::object n = py_int(d);
            long v = PyLong_AsLong(n.ptr());
            // A number too large for long gives -1 with an error pending. The error is dropped and
            // -1 fails the range test, so the user sees the same message as for day 7.
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            if (v < 0 || v > 6)
                cx::raise(PyExc_ValueError, "business hours day %R is outside 0-6 (0 = Monday, 6 = Sunday)", n.ptr());
            days.append(n);
        }
    } else {
        // Days that are not a list are replaced by the default ones, and by Monday to Friday if
        // those are no list either. An empty list is kept and means closed on every day.
        nb::object fallback = default_of("days");
        if (PyList_Check(fallback.ptr()))
            for (nb::handle d : fallback) days.append(d);
        else
            for (int i = 0; i < 5; ++i) days.append(nb::int_(i));
    }
    // The start hour is included and the end hour is not: with 8 and 18, 17:59 is open and 18:00
    // is closed. Only the hour is compared, and the end is not tested when the start already
    // fails.
    int lo = PyObject_RichCompareBool(start.ptr(), hour.ptr(), Py_LE);
    if (lo < 0) throw nb::python_error();
    int hi = lo ? PyObject_RichCompareBool(hour.ptr(), end.ptr(), Py_LT) : 0;
    if (hi < 0) throw nb::python_error();
    bool open = py_contains(days, weekday) && lo && hi;

    // Pads to two digits, so 8 and 18 give `08:00 - 18:00`.
    nb::object two_digits = nb::str("02d");
    nb::object hours_text = cx::concat({cx::checked(PyObject_Format(start.ptr(), two_digits.ptr())), nb::str(":00 - "),
                                        cx::checked(PyObject_Format(end.ptr(), two_digits.ptr())), nb::str(":00")});
    nb::object days_text;
    Py_ssize_t n = PyList_GET_SIZE(days.ptr());
    auto name_of = [](nb::handle d) -> nb::object {
        long i = PyLong_AsLong(d.ptr());
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        // The days taken from the fallback list were not range-checked above, so the index is
        // tested again before it is used on the table.
        if (i < 0 || i > 6) cx::raise(PyExc_ValueError, "business hours day %ld is outside 0-6", i);
        return nb::str(kPortugueseDays[i]);
    };
    // The short form needs the days 0 to 4 in exactly this order. The same five in another order
    // are listed by name instead.
    bool weekdays = n == 5;
    for (Py_ssize_t i = 0; weekdays && i < 5; ++i)
        weekdays = PyLong_AsLong(PyList_GET_ITEM(days.ptr(), i)) == i;
    // A single day is named on its own here; without this case it would take the general path,
    // with the same text as result.
    if (n == 1) {
        days_text = name_of(PyList_GET_ITEM(days.ptr(), 0));
    } else if (weekdays) {
        days_text = nb::str("Segunda a Sexta");
    } else {
        // A sorted copy gives the names in weekday order: 4, 0, 2 becomes `Segunda, Quarta,
        // Sexta`. An empty list gives an empty text.
        nb::list sorted_days = nb::borrow<nb::list>(cx::checked(PySequence_List(days.ptr())));
        if (PyList_Sort(sorted_days.ptr()) < 0) throw nb::python_error();
        nb::list names;
        for (nb::handle d : sorted_days) names.append(name_of(d));
        days_text = cx::join(", ", names);
    }
    // These keys are read by hours_reply and registration_reply, so a renamed key has to be
    // changed there too. `dias_atendimento` appears only in the reply for closed hours.
    nb::dict out;
    out["disponivel"] = nb::bool_(open);
    out["hora_atual"] = strftime(when, "%H:%M");
    out["dia_semana"] = nb::str(kPortugueseDays[wd]);
    out["horario_atendimento"] = hours_text;
    out["dias_atendimento"] = days_text;
    return out;
}

// One call of availability() supplies both the decision and the times shown, so the text cannot
// contradict itself when the hour changes in between.
nb::object hours_reply(nb::object business_hours) {
    nb::dict d = availability(std::move(business_hours));
    if (cx::truthy(d["disponivel"]))
        return cx::concat({nb::str("✅ **Atendimento Humano DISPONÍVEL**\n\n📅 "), d["dia_semana"], nb::str(", "),
                           d["hora_atual"], nb::str("\n⏰ Horário de atendimento: "), d["horario_atendimento"],
                           nb::str("\n\nUm atendente poderá retornar em breve após o registro.")});
    return cx::concat({nb::str("⚠️ **Atendimento Humano FORA DO HORÁRIO**\n\n📅 "), d["dia_semana"], nb::str(", "),
                       d["hora_atual"], nb::str("\n⏰ Horário de atendimento: "), d["horario_atendimento"],
                       nb::str("\n📆 Dias: "), d["dias_atendimento"],
                       nb::str("\n\nVocê pode deixar seus dados e retornaremos no próximo horário disponível.")});
}

// ----- priority ------------------------------------------------------------------------------

constexpr const char* kUrgentWords[] = {"urgente", "emergência", "emergencia", "crítico", "critico",
                                        "não funciona", "parou", "bloqueado", "cancelar", "prejuízo"};
// Some words stand with and without accents because the comparison ignores letter case but not
// accents: `reclamacao` does not match `reclamação`.
constexpr const char* kHighWords[] = {"reclamação", "reclamacao", "insatisfeito", "problema grave",
                                      "já tentei", "terceira vez", "não resolve"};

nb::object choose_keywords(nb::handle given, nb::handle module_name, const char* module_label,
                           const char* const* builtin, size_t count) {
    // An empty list counts as not given. The chain is the given list, then the module's list, then
    // the built-in words; the lists are never combined, so a configured list replaces the built-in
    // words completely.
    if (PyList_Check(given.ptr()) && PyList_GET_SIZE(given.ptr()) > 0) return nb::borrow(given);
    nb::object fallback = mod_get(module_name);
    if (cx::truthy(fallback)) {
        // Only the module's list is type-checked here, because it can be assigned freely from
        // Python; the given one was checked by classify_priority.
        if (!PyList_CheckExact(fallback.ptr()))
            cx::raise(PyExc_TypeError, "%s must be a list of str, not %s", module_label,
                      cx::py_type_name(fallback).c_str());
        return fallback;
    }
    nb::list words;
    for (size_t i = 0; i < count; ++i) words.append(nb::str(builtin[i]));
    return words;
}

bool any_keyword_in(nb::handle words, nb::handle lowered_reason) {
    for (nb::handle w : words) {
        if (!PyUnicode_Check(w.ptr()))
            cx::raise(PyExc_TypeError, "priority keywords must be str, not %s", cx::py_type_name(w).c_str());
        if (PyUnicode_GetLength(w.ptr()) == 0) continue;  // "" is in every text: it says nothing
        // Both sides lower-cased: a keyword configured in capitals still matches.
        int r = PyUnicode_Contains(lowered_reason.ptr(), py_lower(w).ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

// Works on the reason alone, except for the last test, which looks at the category. The category
// is compared exactly, so callers should pass it trimmed and lower-cased, as prepare() does.
nb::str classify_priority(nb::object motivo, nb::object categoria, nb::object urgent_keywords,
                          nb::object high_keywords) {
    want(motivo, &PyUnicode_Type, "motivo");
    want_or_none(urgent_keywords, &PyList_Type, "urgent_keywords");
    want_or_none(high_keywords, &PyList_Type, "high_keywords");
    nb::object lowered = py_lower(motivo);
    nb::object urgent = choose_keywords(urgent_keywords, cx::id<"_priority_keywords_urgent">(),
                                        "_priority_keywords_urgent", kUrgentWords, std::size(kUrgentWords));
    nb::object high = choose_keywords(high_keywords, cx::id<"_priority_keywords_high">(), "_priority_keywords_high",
                                      kHighWords, std::size(kHighWords));
    // The stronger level is tested first, so `Reclamação urgente`, which holds a word of each
    // built-in list, is `urgente`. With the order reversed it would end as `alta`.
    if (any_keyword_in(urgent, lowered)) return nb::str("urgente");
    if (any_keyword_in(high, lowered)) return nb::str("alta");
    // Frustration lifts an otherwise normal case to `alta`; it does not lower an urgent one, which
    // has already returned.
    if (py_eq(categoria, "frustracao")) return nb::str("alta");
    return nb::str("normal");
}

// ----- support-team notification -------------------------------------------------------------

// The error's text with every URL shown without credentials or query, found by its parts: the
// HTTP client quotes the URL as it normalised it (host lower-cased, blanks escaped), not as the
// setting writes it. The error itself is changed too, for the traceback logged with it.
nb::object redact(nb::handle exc) {
    nb::object text = nb::str(exc);
    nb::object clean = cx::without_secrets(cx::urls_shown_bare(text));
    // The text of an ordinary exception is built from `args`, so replacing them makes the
    // traceback show the masked text too. An error with nothing to mask is left as it was, with
    // its original arguments.
    if (!clean.equal(text)) cx::set_attr(exc, cx::id<"args">(), nb::make_tuple(clean));
    return clean;
}

// Three gates come before any personal data is collected: a URL must be set, production needs a
// signing secret, and plain HTTP may be refused. Failing one gives false, not an exception. After
// that only an accepted request gives true. The call blocks, so the tool runs it on a worker
// thread.
bool notify_team(nb::object escalation) {
    nb::handle lg = cx::here::logger();
    nb::object protocolo = cx::attr(escalation, cx::id<"protocolo">());
    std::optional<std::string> url = cx::env_get("ESCALATION_WEBHOOK_URL");
    if (!url || url->empty()) {
        // Only a log line: nobody of the support team has been told.
        cx::log(lg, cx::INFO, "Nova escalação: %s", protocolo);
        return false;
    }
    std::optional<std::string> secret = cx::env_get("ESCALATION_WEBHOOK_SECRET");
    // An empty secret counts as none; signing with it would look like protection without giving
    // any.
    bool has_secret = secret && !secret->empty();
    // Asked only when there is no secret. Outside production the notice then still goes out,
    // unsigned and with a WARNING.
    if (!has_secret && cx::truthy(cx::call(mod_get(cx::id<"_is_production_mode">())))) {
        cx::log(lg, cx::ERROR,
                "ESCALATION_WEBHOOK_SECRET nao configurado em modo producao (CORVEXA_PRODUCTION). Envio do webhook "
                "de escalacao BLOQUEADO para nao expor PII sem assinatura HMAC. Configure a variavel de ambiente "
                "ESCALATION_WEBHOOK_SECRET para reativar as notificacoes. A escalacao %s foi registrada normalmente.",
                protocolo);
        return false;
    }
    // Environment text is bytes at this level and is decoded with the file-system encoding, the
    // same way Python fills os.environ.
    nb::object target = cx::checked(PyUnicode_DecodeFSDefaultAndSize(url->data(), static_cast<Py_ssize_t>(url->size())));
    // The notice holds the user's name and contact: never in clear over the network.
    if (nb::object refusal = cx::plain_http_refusal(target, "ESCALATION_WEBHOOK_URL"); refusal.is_valid()) {
        cx::log(lg, cx::ERROR, "%s; the support team is not notified of escalation %s", refusal, protocolo);
        return false;
    }
    // Only these six fields leave the process. The category, the kind of contact, the tenant and
    // the dates are not part of the notice.
    nb::dict payload;
    payload["contato"] = cx::attr(escalation, cx::id<"contato">());
    payload["motivo"] = cx::attr(escalation, cx::id<"motivo">());
    payload["prioridade"] = cx::attr(escalation, cx::id<"prioridade">());
    payload["protocolo"] = protocolo;
    payload["resumo"] = cx::attr(escalation, cx::id<"resumo_conversa">());
    payload["usuario"] = cx::attr(escalation, cx::id<"nome_usuario">());
    // Sorted keys and separators without blanks give the same text for the same record each time,
    // so the bytes that are signed are predictable. json.dumps escapes non-ASCII letters by
    // default.
    nb::object body_text = cx::call_kw(cx::mod_attr<"json", "dumps">(), {payload},
                                       {{cx::id<"sort_keys">(), nb::bool_(true)},
                                        {cx::id<"separators">(), nb::make_tuple(",", ":")}});
    // The body is encoded once, and these very bytes are both signed and sent. Letting the HTTP
    // client serialise the payload again could change a blank or the key order, and the receiver's
    // signature check would fail.
    nb::object body = cx::call_method(body_text, cx::id<"encode">(), nb::str("utf-8"));
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    if (has_secret) {
        nb::bytes key(secret->data(), secret->size());
        nb::object mac = cx::call(cx::mod_attr<"hmac", "new">(), key, body, cx::mod_attr<"hashlib", "sha256">());
        // The header value is `sha256=` followed by 64 hex digits. The receiver has to compute the
        // HMAC over the raw body, before parsing it.
        headers["X-Webhook-Signature"] = cx::concat({nb::str("sha256="), cx::call_method(mac, cx::id<"hexdigest">())});
    } else {
        cx::log(lg, cx::WARNING, "ESCALATION_WEBHOOK_SECRET nao configurado. Webhook enviado sem assinatura HMAC.");
    }
    nb::handle post = cx::mod_attr<"httpx", "post">();
    const bool direct = cx::goes_direct(target);  // loopback: never through an environment proxy
    constexpr int kAttempts = 2;
    // Any ordinary failure counts as a failed attempt, be it a lost connection, a timeout or an
    // error status, and the second try follows at once. A first request that timed out may still
    // have arrived, so the receiver can see the same `protocolo` twice.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        try {
            nb::object response = cx::call_kw(post, {target},
                                              {{cx::id<"content">(), body},
                                               {cx::id<"headers">(), headers},
                                               {cx::id<"timeout">(), nb::float_(5.0)},
                                               {cx::id<"trust_env">(), nb::bool_(!direct)}});
            // An error status does not raise by itself in the client; without this call a 500
            // answer would be reported as a delivered notice.
            cx::call_method(response, cx::id<"raise_for_status">());
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Has to come before both log calls below, since the error's text may quote the
            // webhook URL, and the traceback logged after the last attempt would show it as well.
            nb::object text = redact(e.value());
            if (attempt < kAttempts) {
                cx::log(lg, cx::WARNING, "Tentativa %d de webhook falhou: %s. Retentando...", nb::int_(attempt), text);
            } else {
                cx::log_exception(lg, cx::ERROR, e.value(), "Erro ao notificar webhook apos %d tentativas",
                                  nb::int_(kAttempts));
            }
        }
    }
    return false;
}

// ----- registration ----------------------------------------------------------------------------

struct Registration {
    nb::object reply;  // set when the data was refused
    // This and the two fields below hold results only when no reply is set, so callers test
    // `reply` first.
    nb::object record;
    nb::object tenant;
    nb::dict disp;
};

// Everything that can fail runs here, before anything is stored or sent.
Registration prepare(nb::object wrapper, nb::object motivo, nb::object nome_usuario, nb::object contato,
                     nb::object tipo_contato, nb::object resumo_conversa, nb::object categoria,
                     nb::object business_hours, nb::object urgent_keywords, nb::object high_keywords) {
    // Types are checked first and raise TypeError, as they are the caller's mistake. The text
    // rules further down answer with a message for the user instead, so the conversation can go
    // on.
    want(motivo, &PyUnicode_Type, "motivo");
    want(nome_usuario, &PyUnicode_Type, "nome_usuario");
    want(contato, &PyUnicode_Type, "contato");
    want(tipo_contato, &PyUnicode_Type, "tipo_contato");
    want(resumo_conversa, &PyUnicode_Type, "resumo_conversa");
    want(categoria, &PyUnicode_Type, "categoria");
    want_or_none(business_hours, &PyDict_Type, "business_hours");
    want_or_none(urgent_keywords, &PyList_Type, "urgent_keywords");
    want_or_none(high_keywords, &PyList_Type, "high_keywords");

    Registration r;
    nb::object nome = py_strip(nome_usuario);
    // Lengths are counted in characters after trimming: a lone `A` between blanks is refused, `Zé`
    // is accepted. The contact and the reason need at least five characters.
    if (py_len(nome) < 2) {
        r.reply = nb::str("❌ Por favor, informe seu nome completo para que possamos retornar.");
        return r;
    }
    nb::object contact = py_strip(contato);
    if (py_len(contact) < 5) {
        r.reply = nb::str("❌ Por favor, informe um contato válido (telefone, email ou WhatsApp).");
        return r;
    }
    nb::object reason = py_strip(motivo);
    if (py_len(reason) < 5) {
        r.reply = nb::str("❌ Por favor, descreva brevemente o motivo do contato.");
        return r;
    }
    // ` WhatsApp ` becomes `whatsapp`; anything outside the three known kinds becomes `telefone`.
    // A model's odd spelling thus does not lose the registration.
    nb::object kind = py_strip(py_lower(tipo_contato));
    if (!py_eq(kind, "telefone") && !py_eq(kind, "email") && !py_eq(kind, "whatsapp")) kind = nb::str("telefone");
    // Handled like the kind of contact, with `solicitacao` as the fallback. It has to be done
    // before the priority is chosen, because `Frustracao` with a capital would not be recognised
    // there.
    nb::object category = py_strip(py_lower(categoria));
    if (!py_eq(category, "solicitacao") && !py_eq(category, "frustracao") && !py_eq(category, "topico_nao_coberto") &&
        !py_eq(category, "incerteza"))
        category = nb::str("solicitacao");
    nb::object priority = classify_priority(motivo, category, urgent_keywords, high_keywords);
    // Computed before the record exists, because wrong business hours raise. A failure after the
    // commit would leave a stored record whose user got an error.
    r.disp = availability(business_hours);
    // The tenant of the wrapper alone. The tool replaces it by turn_tenant(), which also knows the
    // client; the blocking version uses it as it is.
    r.tenant = tenant_id_from(wrapper);
    nb::object cls = mod_get(cx::id<"Escalation">());
    // The dates, the attendant and the notes are left to the dataclass defaults, the dates coming
    // from the module's clock. The protocol number is only a proposal at this point:
    // commit_registration may replace it if it is taken.
    r.record = cx::call_kw(cls, {},
                           {{cx::id<"protocolo">(), cx::call(mod_get(cx::id<"_gerar_protocolo_escalacao">()))},
                            {cx::id<"motivo">(), reason},
                            {cx::id<"categoria">(), category},
                            {cx::id<"nome_usuario">(), nome},
                            {cx::id<"contato">(), contact},
                            {cx::id<"tipo_contato">(), kind},
                            {cx::id<"resumo_conversa">(), py_strip(resumo_conversa)},
                            {cx::id<"prioridade">(), priority},
                            {cx::id<"status">(), nb::str("pendente")}});
    return r;
}

const char* priority_icon(nb::handle p) {
    if (py_eq(p, "urgente")) return "🔴";
    if (py_eq(p, "alta")) return "🟠";
    return "🟡";
}

const char* contact_icon(nb::handle kind) {
    if (py_eq(kind, "email")) return "📧";
    if (py_eq(kind, "whatsapp")) return "💬";
    return "📞";
}

// Reads the number from the record and not from an earlier copy, so a number drawn again during
// the commit or the save is the one shown. It has to be called after both. `disp` was computed by
// prepare(), so the hours shown are those of the moment of registration.
nb::object registration_reply(nb::handle record, nb::dict disp, bool notified) {
    nb::object protocolo = cx::attr(record, cx::id<"protocolo">());
    nb::object kind = cx::attr(record, cx::id<"tipo_contato">());
    nb::object priority = cx::attr(record, cx::id<"prioridade">());
    nb::object summary = cx::attr(record, cx::id<"resumo_conversa">());
    nb::list parts;
    auto add = [&](nb::handle h) { parts.append(h); };
    auto lit = [&](const char* s) { parts.append(nb::str(s)); };
    lit("\n✅ **Escalação Registrada com Sucesso!**\n\n");
    lit(kRule);
    lit("\n📋 **Protocolo:** ");
    add(protocolo);
    lit("\n");
    lit(kRule);
    lit("\n\n👤 **Nome:** ");
    add(cx::attr(record, cx::id<"nome_usuario">()));
    lit("\n");
    lit(contact_icon(kind));
    lit(" **Contato (");
    add(kind);
    lit("):** ");
    add(cx::attr(record, cx::id<"contato">()));
    lit("\n");
    lit(priority_icon(priority));
    lit(" **Prioridade:** ");
    add(py_upper(priority));
    lit("\n📅 **Data:** ");
    add(strftime(cx::attr(record, cx::id<"data_criacao">()), kDateFormat));
    lit("\n\n📝 **Motivo:**\n");
    add(cx::attr(record, cx::id<"motivo">()));
    lit("\n");
    if (cx::truthy(summary)) {
        lit("\n📄 **Resumo da conversa:**\n");
        // The first 200 characters are shown, with dots only when something was cut: a summary of
        // 200 is complete, one of 201 loses its last character and gets the dots. The stored
        // record keeps the full text.
        add(cx::checked(PySequence_GetSlice(summary.ptr(), 0, 200)));
        if (py_len(summary) > 200) lit("...");
        lit("\n");
    }
    lit("\n");
    lit(kRule);
    lit("\n");
    if (cx::truthy(disp["disponivel"])) {
        lit("\n⏳ **Próximos Passos:**\nUm atendente humano entrará em contato em breve.\n");
    } else {
        lit("\n⏳ **Próximos Passos:**\nEstamos fora do horário de atendimento (");
        add(disp["horario_atendimento"]);
        lit(").\nUm atendente retornará no próximo dia útil.\n");
    }
    lit("\n💡 **Dica:** Guarde o protocolo **");
    add(protocolo);
    lit("** para acompanhamento.\n");
    // Left out when the webhook is missing, refused or failed, so the user is not told of a notice
    // that did not go out.
    if (notified) lit("\n✅ Nossa equipe foi notificada.");
    return cx::join("", parts);
}

// The reply when the record could not be saved: no protocol number is given as confirmed.
constexpr const char* kNotSavedReply =
    "\n⚠️ **Não foi possível concluir o registro.**\n\n"
    "Recebemos sua solicitação de atendimento humano, mas não conseguimos salvá-la agora. "
    "Por favor, tente novamente mais tarde.";

// The order is prepare, commit, save, notify. The team is told only of records that are filed and,
// when there is a file, saved; otherwise it could look for a number that a restart has lost.
nb::object register_sync(nb::object wrapper, nb::object motivo, nb::object nome_usuario, nb::object contato,
                         nb::object tipo_contato, nb::object resumo_conversa, nb::object categoria,
                         nb::object business_hours, nb::object urgent_keywords, nb::object high_keywords) {
    Registration r = prepare(wrapper, motivo, nome_usuario, contato, tipo_contato, resumo_conversa, categoria,
                             business_hours, urgent_keywords, high_keywords);
    if (r.reply.is_valid()) return r.reply;
    Committed c = commit_registration(r.record, r.tenant);
    if (c.refused) return nb::str(kNotSavedReply);
    // Without a file the record in memory is all there is and counts as registered. With one, the
    // confirmation depends on save_file having written this generation.
    if (!c.file) warn_memory_only();
    else if (!save_file(*c.file, c.generation, false)) return nb::str(kNotSavedReply);
    bool notified = false;
    // The record is already filed, so a failed notice is logged and the user still gets the
    // confirmation, only without the line about the team.
    try {
        notified = notify_team(r.record);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::log_exception(cx::here::logger(), cx::ERROR, e.value(),
                          "The support team could not be notified of escalation %s",
                          cx::attr(r.record, cx::id<"protocolo">()));
    }
    return registration_reply(r.record, r.disp, notified);
}

// The tool: the same steps, with the file write and the webhook on a worker thread.
cx::Coro register_async(nb::object ctx, nb::dict args, nb::object business_hours, nb::object urgent_keywords,
                        nb::object high_keywords, nb::object client) {
    // A null fallback marks a required argument. The other fallbacks equal the defaults given in
    // register_schema and have to be kept in step with them. A model may leave those arguments out
    // even though the schema lists them as required.
    auto arg = [&](const char* name, const char* fallback) -> nb::object {
        PyObject* v = PyDict_GetItemString(args.ptr(), name);
        if (v) return nb::borrow(v);
        if (!fallback) cx::raise(PyExc_TypeError, "missing required argument '%s'", name);
        return nb::str(fallback);
    };
    Registration r = prepare(ctx, arg("motivo", nullptr), arg("nome_usuario", nullptr), arg("contato", nullptr),
                             arg("tipo_contato", "telefone"), arg("resumo_conversa", ""),
                             arg("categoria", "solicitacao"), business_hours, urgent_keywords, high_keywords);
    if (r.reply.is_valid()) co_return r.reply;
    // Has to come before the commit: a turn without a tenant would otherwise be filed in the
    // default bucket although the tool was made for a client.
    r.tenant = turn_tenant(ctx, client);
    Committed c = commit_registration(r.record, r.tenant);
    if (c.refused) co_return nb::str(kNotSavedReply);
    // From here on the record exists: nothing may make the tool fail, or the model would
    // register it again.
    nb::handle to_thread = cx::mod_attr<"asyncio", "to_thread">();
    nb::object failure;
    if (!c.file) {
        warn_memory_only();
    } else {
        // The snapshot, the merge with other processes' records and the write all run on a
        // worker thread; the loop only filed the record.
        bool saved = false;
        try {
            // The worker gets copies of the path and the generation. If the awaiting task is
            // cancelled, the thread still runs to its end, and references into this coroutine's
            // frame could then be dangling.
            std::string file = *c.file;
            std::uint64_t generation = c.generation;
            nb::object write = nb::cpp_function([file, generation] { return save_file(file, generation, true); });
            saved = cx::truthy(co_await cx::py_await(cx::call(to_thread, write)));
        } catch (nb::python_error& e) {
            // Cancellation of the task is not caught here, because asyncio's CancelledError does
            // not derive from Exception; it ends the tool as usual.
            if (!e.matches(PyExc_Exception)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) log_persist_failure(failure);
        // Both ways of failing meet here, an exception from the thread and a false from save_file.
        // The team is not notified in either case.
        if (!saved) co_return nb::str(kNotSavedReply);
    }
    bool notified = false;
    failure = nb::object();
    try {
        // The function is taken from the module at this moment, so a replaced `_notificar_equipe`
        // is used. It gets the record after the save, with its final number.
        nb::object sent = co_await cx::py_await(cx::call(to_thread, mod_get(cx::id<"_notificar_equipe">()), r.record));
        notified = cx::truthy(sent);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid())
        cx::log_exception(cx::here::logger(), cx::ERROR, failure,
                          "The support team could not be notified of escalation %s",
                          cx::attr(r.record, cx::id<"protocolo">()));
    co_return registration_reply(r.record, r.disp, notified);
}

// ----- lookup ----------------------------------------------------------------------------------

const char* status_icon(nb::handle s) {
    // The known statuses are compared exactly; any other text, which the host may have set, gets
    // the white circle instead of an error.
    if (py_eq(s, "pendente")) return "🟡";
    if (py_eq(s, "em_atendimento")) return "🔵";
    if (py_eq(s, "concluido")) return "🟢";
    if (py_eq(s, "cancelado")) return "⚫";
    return "⚪";
}

// The reply of the lookup tool, from the records in memory (the tool reads the file's changes
// first, on a worker thread).
nb::object lookup_reply(nb::object wrapper, nb::object protocolo, nb::object client) {
    want(protocolo, &PyUnicode_Type, "protocolo");
    nb::object tenant = turn_tenant(wrapper, client);
    // Searches only the bucket of this turn's tenant. A number that belongs to another tenant is
    // answered as not found, like one that does not exist.
    nb::object record = find_in_memory(protocolo, tenant).record;
    if (record.is_none())
        return cx::concat({nb::str("❌ **Escalação não encontrada:** "), protocolo,
                           nb::str("\n\nVerifique se o número do protocolo está correto.\nFormato esperado: "
                                   "ESC-YYYYMMDD-XXXXXX")});
    nb::object status = cx::attr(record, cx::id<"status">());
    nb::list parts;
    auto add = [&](nb::handle h) { parts.append(h); };
    auto lit = [&](const char* s) { parts.append(nb::str(s)); };
    lit("\n📋 **Consulta de Escalação**\n\n");
    lit(kRule);
    lit("\n🔖 **Protocolo:** ");
    add(cx::attr(record, cx::id<"protocolo">()));
    lit("\n");
    lit(status_icon(status));
    lit(" **Status:** ");
    // `em_atendimento` is shown as `EM ATENDIMENTO`; the stored value keeps its underscore.
    add(cx::call_method(py_upper(status), cx::id<"replace">(), nb::str("_"), nb::str(" ")));
    lit("\n");
    lit(kRule);
    lit("\n\n👤 **Solicitante:** ");
    add(cx::attr(record, cx::id<"nome_usuario">()));
    lit("\n📞 **Contato:** ");
    add(cx::attr(record, cx::id<"contato">()));
    lit(" (");
    add(cx::attr(record, cx::id<"tipo_contato">()));
    lit(")\n⚡ **Prioridade:** ");
    add(py_upper(cx::attr(record, cx::id<"prioridade">())));
    lit("\n\n📅 **Criado em:** ");
    add(strftime(cx::attr(record, cx::id<"data_criacao">()), kDateFormat));
    lit("\n📅 **Atualizado em:** ");
    add(strftime(cx::attr(record, cx::id<"data_atualizacao">()), kDateFormat));
    lit("\n\n📝 **Motivo:**\n");
    add(cx::attr(record, cx::id<"motivo">()));
    lit("\n");
    nb::object attendant = cx::attr(record, cx::id<"atendente">());
    // None and the empty text both leave the line out; the notes below are treated the same way.
    if (cx::truthy(attendant)) {
        lit("\n👨💼 **Atendente:** ");
        add(attendant);
    }
    nb::object notes = cx::attr(record, cx::id<"observacoes">());
    if (cx::truthy(notes)) {
        lit("\n\n📌 **Observações:**\n");
        add(notes);
    }
    return cx::join("", parts);
}

// ----- tools -----------------------------------------------------------------------------------

constexpr const char* kRegisterDescription =
    "Registra uma escalação para atendimento humano e notifica a equipe.\n\n"
    "IMPORTANTE: Use esta ferramenta quando:\n"
    "- O usuário solicitar falar com um humano\n"
    "- O tópico não for coberto pelo sistema\n"
    "- Não conseguir resolver o problema do usuário\n"
    "- O usuário demonstrar frustração";
// Used by the module-level tool only. The scoped tools pass a short label for the category
// instead, so a change here does not reach them.
constexpr const char* kCategoryDoc =
    "Categoria da escalação:\n"
    "- \"solicitacao\": Usuário pediu para falar com humano\n"
    "- \"frustracao\": Usuário demonstrou frustração\n"
    "- \"topico_nao_coberto\": Assunto fora do escopo\n"
    "- \"incerteza\": Agente não conseguiu resolver";
constexpr const char* kHoursDescription =
    "Verifica se o atendimento humano está disponível no momento atual.\n"
    "Use esta ferramenta ANTES de registrar a escalação para informar o usuário.";
constexpr const char* kLookupDescription = "Consulta o status de uma escalação pelo protocolo.";

nb::dict string_property(const char* title, const char* description, const char* default_value) {
    nb::dict p;
    // A null pointer means that the property has no default, while the empty string is a real one
    // and is written out, as for `resumo_conversa`.
    if (default_value) p["default"] = default_value;
    p["description"] = description;
    p["title"] = title;
    p["type"] = "string";
    return p;
}

nb::dict register_schema(const char* name, const char* category_doc) {
    nb::dict props;
    props["motivo"] = string_property("Motivo", "Motivo da escalação (descrição do que o usuário precisa)", nullptr);
    props["nome_usuario"] = string_property("Nome Usuario", "Nome do usuário para contato", nullptr);
    props["contato"] = string_property("Contato", "Telefone, email ou WhatsApp do usuário", nullptr);
    props["tipo_contato"] = string_property(
        "Tipo Contato", "Tipo de contato preferido (\"telefone\", \"email\", \"whatsapp\")", "telefone");
    props["resumo_conversa"] =
        string_property("Resumo Conversa", "Breve resumo do que foi discutido antes da escalação", "");
    props["categoria"] = string_property("Categoria", category_doc, "solicitacao");
    nb::list required;
    // Properties with a default are listed as required too: strict function schemas of the model
    // API want each property in this list and no additional ones. A new property has to be added
    // here as well.
    for (const char* n : {"motivo", "nome_usuario", "contato", "tipo_contato", "resumo_conversa", "categoria"})
        required.append(n);
    nb::dict schema;
    schema["properties"] = props;
    schema["required"] = required;
    schema["title"] = std::string(name) + "_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

// A tool without parameters still gets the full object form, with empty properties and an empty
// required list.
nb::dict empty_schema(const char* name) {
    nb::dict schema;
    schema["properties"] = nb::dict();
    schema["title"] = std::string(name) + "_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["required"] = nb::list();
    return schema;
}

nb::dict lookup_schema() {
    nb::dict props;
    props["protocolo"] = string_property("Protocolo", "Número do protocolo (ex: ESC-20240105-ABC123)", nullptr);
    nb::list required;
    required.append("protocolo");
    nb::dict schema;
    schema["properties"] = props;
    schema["required"] = required;
    schema["title"] = "consultar_escalacao_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

// Settings captured by one tool set; released with the GIL held (the tool owning them is a
// Python object).
struct Captured {
    // Holds the mapping after normalize_business_hours in a scoped set, so weekday names are
    // already numbers here. None lets availability() use the module's settings.
    nb::object business_hours;
    nb::object urgent;
    nb::object high;
    nb::object client = nb::none();  // the tenant of turns that name none; None: the default bucket
};

// The tool shares ownership of the settings, so they live as long as a tool of the set does. The
// reply needs no file or network, so it is computed directly on the event loop; context and
// arguments are ignored.
nb::object make_hours_tool(const char* name, std::shared_ptr<Captured> cap) {
    return cx::make_function_tool(name, kHoursDescription, empty_schema(name),
                                  [cap](nb::object, nb::dict) -> cx::Coro { co_return hours_reply(cap->business_hours); });
}

nb::object make_register_tool(const char* name, const char* category_doc, std::shared_ptr<Captured> cap) {
    return cx::make_function_tool(name, kRegisterDescription, register_schema(name, category_doc),
                                  [cap](nb::object ctx, nb::dict args) {
                                      // This lambda is no coroutine itself. It passes the settings
                                      // by value to register_async, whose frame then owns its
                                      // references for the whole run.
                                      return register_async(std::move(ctx), std::move(args), cap->business_hours,
                                                            cap->urgent, cap->high, cap->client);
                                  });
}

nb::object make_lookup_tool(std::shared_ptr<Captured> cap) {
    return cx::make_function_tool("consultar_escalacao", kLookupDescription, lookup_schema(),
                                  [cap](nb::object ctx, nb::dict args) -> cx::Coro {
                                      PyObject* p = PyDict_GetItemString(args.ptr(), "protocolo");
                                      if (!p) cx::raise(PyExc_TypeError, "missing required argument 'protocolo'");
                                      nb::object protocolo = nb::borrow(p);
                                      nb::object refresh = nb::cpp_function([] { refresh_store(); });
                                      // The file is read on a worker thread and awaited before the
                                      // reply is built. Answering first would miss escalations
                                      // that another process saved in the meantime.
                                      co_await cx::py_await(
                                          cx::call(cx::mod_attr<"asyncio", "to_thread">(), refresh));
                                      co_return lookup_reply(std::move(ctx), std::move(protocolo), cap->client);
                                  });
}

nb::list make_escalation_tools(nb::object business_hours, nb::object priority_keywords_urgent,
                               nb::object priority_keywords_high, nb::object default_tenant) {
    want_or_none(business_hours, &PyDict_Type, "business_hours");
    want_or_none(priority_keywords_urgent, &PyList_Type, "priority_keywords_urgent");
    want_or_none(priority_keywords_high, &PyList_Type, "priority_keywords_high");
    want_or_none(default_tenant, &PyUnicode_Type, "default_tenant");
    // One settings object per call, shared by the tools of this set and by no other. Two agents
    // built at the same time thus keep separate hours and keywords.
    auto cap = std::make_shared<Captured>();
    cap->business_hours = normalize_business_hours(business_hours);
    cap->urgent = priority_keywords_urgent;
    cap->high = priority_keywords_high;
    // A client spelled as the empty string or `_default` is treated as none, so `client` is None
    // exactly when the set works on the default bucket for turns without a tenant.
    if (!is_default_tenant(default_tenant)) cap->client = default_tenant;
    nb::list tools;
    tools.append(make_hours_tool("verificar_horario_atendimento_scoped", cap));
    tools.append(make_register_tool("registrar_escalacao_scoped", "Categoria da escalação", cap));
    // The shared lookup tool reads the default bucket for turns without a tenant: a set made
    // for a client looks up in that client's bucket instead.
    tools.append(cap->client.is_none() ? mod_get(cx::id<"consultar_escalacao">()) : make_lookup_tool(cap));
    return tools;
}

// ----- the agent -------------------------------------------------------------------------------

constexpr const char* kHandoffDescription =
    "Transfere para atendimento humano quando o agente não consegue resolver, o tópico não é coberto, ou o "
    "usuário solicita.";
// The same wording as the constant of this name in the agent factory, but a separate copy; a
// change has to be made in both.
constexpr const char* kSingleReplySuffix =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. Você só pode dar "
    "UMA resposta antes de transferir.";

// Checks the types first, then puts the instructions together, builds the tools and creates the
// agent. Prompt function, tool builder and Agent class are read from the module, so replacements
// made there are used.
nb::object create_escalation_agent(nb::object escalation_triggers, nb::object escalation_channels,
                                   nb::object business_hours, nb::object priority_keywords_urgent,
                                   nb::object priority_keywords_high, nb::object handoffs, nb::object tools,
                                   nb::object guardrails, nb::object name, nb::object custom_instructions,
                                   nb::object yaml_instructions, nb::object style_instructions,
                                   nb::object single_reply, nb::object model, nb::object default_tenant) {
    bool single = cx::truthy(single_reply);
    want(escalation_triggers, &PyUnicode_Type, "escalation_triggers");
    want(escalation_channels, &PyUnicode_Type, "escalation_channels");
    want_or_none(business_hours, &PyDict_Type, "business_hours");
    want_or_none(priority_keywords_urgent, &PyList_Type, "priority_keywords_urgent");
    want_or_none(priority_keywords_high, &PyList_Type, "priority_keywords_high");
    want_or_none(handoffs, &PyList_Type, "handoffs");
    want_or_none(tools, &PyList_Type, "tools");
    want_or_none(guardrails, &PyList_Type, "guardrails");
    want(name, &PyUnicode_Type, "name");
    want_or_none(custom_instructions, &PyUnicode_Type, "custom_instructions");
    want(yaml_instructions, &PyUnicode_Type, "yaml_instructions");
    want(style_instructions, &PyUnicode_Type, "style_instructions");
    want_or_none(default_tenant, &PyUnicode_Type, "default_tenant");

    nb::object m = self_mod();
    nb::object prefix = nb::str(cx::attr(m, cx::id<"RECOMMENDED_PROMPT_PREFIX">()));
    nb::object instructions;
    // Custom instructions replace the built prompt completely; the triggers and channels are then
    // not used. An empty text counts as none. The recommended prefix comes first in both cases.
    if (!custom_instructions.is_none() && cx::truthy(custom_instructions)) {
        instructions = cx::concat({prefix, nb::str(" "), custom_instructions});
    } else {
        nb::object body = cx::call_kw(cx::attr(m, cx::id<"get_escalation_prompt">()), {},
                                      {{cx::id<"escalation_triggers">(), escalation_triggers},
                                       {cx::id<"escalation_channels">(), escalation_channels}});
        instructions = cx::concat({prefix, nb::str("\n"), nb::str(body)});
    }
    // The client's text is set off by an empty line added here, while the style text is appended
    // as it is and has to bring its own line breaks. The single-reply notice comes last.
    if (cx::truthy(yaml_instructions)) instructions = cx::concat({instructions, nb::str("\n\n"), yaml_instructions});
    if (cx::truthy(style_instructions)) instructions = cx::concat({instructions, style_instructions});
    if (single) instructions = cx::concat({instructions, nb::str(kSingleReplySuffix)});

    nb::object agent_tools = cx::call_kw(cx::attr(m, cx::id<"make_escalation_tools">()), {},
                                         {{cx::id<"business_hours">(), business_hours},
                                          {cx::id<"priority_keywords_urgent">(), priority_keywords_urgent},
                                          {cx::id<"priority_keywords_high">(), priority_keywords_high},
                                          {cx::id<"default_tenant">(), default_tenant}});
    // The given tools follow the three escalation tools. They are appended to the fresh list, so
    // the caller's list is not changed.
    if (!tools.is_none() && cx::truthy(tools))
        for (nb::handle t : tools) cx::call_method(agent_tools, cx::id<"append">(), t);
    // A non-empty list is handed to the agent as the same object, not as a copy; None or an empty
    // list is replaced by a new one.
    nb::object agent_handoffs = !handoffs.is_none() && cx::truthy(handoffs) ? handoffs : nb::list();
    nb::object agent_guardrails = !guardrails.is_none() && cx::truthy(guardrails) ? guardrails : nb::list();

    cx::log(cx::here::logger(), cx::INFO, "Created agent: name=%s, tools=%d, handoffs=%d", name,
            nb::int_(py_len(agent_tools)), nb::int_(py_len(agent_handoffs)));
    nb::handle agent_cls = cx::attr(m, cx::id<"Agent">());
    // `model` is passed only when one is given; otherwise the keyword is left out and the SDK's
    // default applies.
    if (cx::truthy(model))
        return cx::call_kw(agent_cls, {},
                           {{cx::id<"name">(), name},
                            {cx::id<"handoff_description">(), nb::str(kHandoffDescription)},
                            {cx::id<"instructions">(), instructions},
                            {cx::id<"tools">(), agent_tools},
                            {cx::id<"handoffs">(), agent_handoffs},
                            {cx::id<"input_guardrails">(), agent_guardrails},
                            {cx::id<"model">(), model}});
    return cx::call_kw(agent_cls, {},
                       {{cx::id<"name">(), name},
                        {cx::id<"handoff_description">(), nb::str(kHandoffDescription)},
                        {cx::id<"instructions">(), instructions},
                        {cx::id<"tools">(), agent_tools},
                        {cx::id<"handoffs">(), agent_handoffs},
                        {cx::id<"input_guardrails">(), agent_guardrails}});
}

}  // namespace

CX_MODULE_INIT(escalation, m) {
    cx::here::Initialising initialising(m);
    m.doc() = "Escalation to a human: tenant-scoped records with protocol numbers, their JSON store, business "
              "hours, priority, the signed webhook to the support team, the tools and the escalation agent.";

    // 1. Dependencies: the SDK and the package components this module builds on.
    nb::object agents = cx::import("agents");
    m.attr("Agent") = agents.attr("Agent");
    m.attr("RunContextWrapper") = agents.attr("RunContextWrapper");
    m.attr("function_tool") = agents.attr("function_tool");
    m.attr("RECOMMENDED_PROMPT_PREFIX") = cx::import("corvexa.config").attr("RECOMMENDED_PROMPT_PREFIX");
    // notify_team calls this through the module when no signing secret is set.
    m.attr("_is_production_mode") = cx::import("corvexa.config.production").attr("is_production_mode");
    m.attr("ContextNote") = cx::import("corvexa.models.context").attr("ContextNote");
    nb::object prompts = cx::import("corvexa.prompts.escalation");
    for (const char* n : {"DEFAULT_ESCALATION_TRIGGERS", "ESCALATION_INTRO", "EscalationPromptBuilder",
                          "get_escalation_prompt"})
        m.attr(n) = prompts.attr(n);
    m.attr("EscalationAgent") = cx::import("corvexa.agents._factory").attr("AgentT");

    // 2. Logger and clock. `_now` is the clock every date of this module comes from.
    m.attr("logger") = cx::here::logger();
    m.def("_now", [] { return cx::call_method(cx::mod_attr<"datetime", "datetime">(), cx::id<"now">()); },
          nb::sig("def _now() -> datetime.datetime"),
          "The current local wall-clock time without time zone (the module's clock).");

    // 3. Business hours and priority settings.
    nb::dict defaults;
    // A start or end missing from the mapping in use, or not set in the environment, is taken from
    // here at each call, so changes to this dict take effect.
    defaults["start"] = 8;
    defaults["end"] = 18;
    nb::list weekdays;
    for (int i = 0; i < 5; ++i) weekdays.append(i);
    defaults["days"] = weekdays;
    m.attr("DEFAULT_BUSINESS_HOURS") = defaults;
    // None means not configured. Setting it from Python affects the tools that were made without
    // hours of their own.
    m.attr("_configured_business_hours") = nb::none();
    m.attr("_priority_keywords_urgent") = nb::none();
    m.attr("_priority_keywords_high") = nb::none();
    m.def("_normalize_business_hours", &normalize_business_hours, nb::arg("business_hours").none(),
          nb::sig("def _normalize_business_hours(business_hours: dict[str, typing.Any] | None) -> "
                  "dict[str, typing.Any] | None"),
          "The mapping with English weekday names turned into numbers (0 = Monday), as a new dict; None, an "
          "empty mapping or one whose days are already numbers comes back unchanged.");

    // 4. The record.
    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object optional_str = cx::attr(cx::mod<"typing">(), cx::id<"Optional">())[str_type];
    nb::object datetime_type = nb::borrow(cx::mod_attr<"datetime", "datetime">());
    // The default calls the clock for each new record. A fixed value would give all records the
    // time at which the module was loaded.
    nb::object clock = nb::cpp_function([] { return now(); }, nb::name("_now_default"));
    m.attr("Escalation") = cx::make_dataclass(
        cx::here::name, "Escalation",
        {{"protocolo", str_type},
         {"motivo", str_type},
         {"categoria", str_type},
         {"nome_usuario", str_type},
         {"contato", str_type},
         {"tipo_contato", str_type},
         {"resumo_conversa", str_type},
         {"prioridade", str_type},
         {"status", str_type},
         {"data_criacao", datetime_type, clock, true},
         {"data_atualizacao", datetime_type, clock, true},
         {"atendente", optional_str, nb::none()},
         {"observacoes", optional_str, nb::none()}},
        false, nb::dict(), "Representa uma escalação para atendimento humano.");

    // 5-7. The store.
    m.attr("_escalations_storage") = nb::dict();
    // The buckets, the default key, the path and the lock have to exist before load_escalations()
    // runs further down, because it looks them up by name on this module. The same goes for the
    // Escalation class above.
    m.attr("_tenants_escalations") = nb::dict();
    m.attr("_DEFAULT_TENANT_KEY") = "_default";
    // The variable is read once, when the module loads; changing the environment later has no
    // effect. The attribute itself is read at each use, so assigning another path from Python
    // does.
    m.attr("_ESCALATION_STORAGE_PATH") = cx::env_text("CORVEXA_ESCALATION_STORAGE");
    m.attr("_ESCALATION_LOCK") = cx::call(cx::mod_attr<"threading", "RLock">());
    // A child made by fork() gets a store lock of its own: a thread that held the parent's is
    // not there to let it go.
    cx::call_kw(cx::mod_attr<"os", "register_at_fork">(), {},
                {{cx::id<"after_in_child">(), nb::cpp_function([] {
                      cx::set_attr(self_mod(), cx::id<"_ESCALATION_LOCK">(),
                                   cx::call(cx::mod_attr<"threading", "RLock">()));
                  })}});

    m.def("_tenant_id_from", &tenant_id_from, nb::arg("wrapper").none(),
          nb::sig("def _tenant_id_from(wrapper: agents.RunContextWrapper[typing.Any] | None) -> str | None"),
          "The tenant of the agent run: `tenant_id` of the wrapper's context, or None.");
    m.def(
        "_bucket_for_escalations", [](nb::object tenant_id) { return bucket_for(tenant_id); },
        nb::arg("tenant_id").none(),
        nb::sig("def _bucket_for_escalations(tenant_id: str | None) -> dict[str, Escalation]"),
        "The tenant's bucket of records (None, \"\" and \"_default\": the default bucket); a named bucket is "
        "created on first use.");
    m.def("_all_escalation_buckets", &all_buckets,
          nb::sig("def _all_escalation_buckets() -> dict[str, dict[str, Escalation]]"),
          "The non-empty buckets by tenant key, the default tenant first (live buckets, not copies).");
    m.def("_escalation_to_dict", &escalation_to_dict, nb::arg("e"),
          nb::sig("def _escalation_to_dict(e: Escalation) -> dict[str, typing.Any]"),
          "The record's entry in the store file: the thirteen fields in order, dates as ISO text.");
    m.def("_escalation_from_dict", &escalation_from_dict, nb::arg("v").none(),
          nb::sig("def _escalation_from_dict(v: dict[str, typing.Any]) -> Escalation"),
          "A record from its entry in the store file.");
    m.def("_persist_escalations", &persist_escalations,
          "Save the store file (when a store path is set): under the file's lock, records other processes saved "
          "join the store, then the file is rewritten from memory; failures are logged, never raised.");
    m.def("_load_escalations", &load_escalations,
          "Read the store file into the buckets (when a store path is set and the file exists); an entry that "
          "cannot be read is left out with an ERROR naming it, and a file not read whole is kept aside before the "
          "first write.");

    // 8. The store as the file left it.
    load_escalations();

    // 9. Operations and tools.
    m.def("_gerar_protocolo_escalacao", &new_protocol, nb::sig("def _gerar_protocolo_escalacao() -> str"),
          "A new protocol number: \"ESC-\", the local date (YYYYMMDD), \"-\" and six upper-case hex digits.");
    m.def("_salvar_escalacao", &save_escalation, nb::arg("escalation"), nb::kw_only(),
          nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _salvar_escalacao(escalation: Escalation, *, tenant_id: str | None = None) -> None"),
          "Store the record in the tenant's bucket under its protocol number and rewrite the store file.");
    m.def("_buscar_escalacao", &find_escalation, nb::arg("protocolo").none(), nb::kw_only(),
          nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _buscar_escalacao(protocolo: str, *, tenant_id: str | None = None) -> Escalation | None"),
          "The tenant's record of that protocol number (upper-cased), or None; records other processes saved are "
          "read from the file first when it changed.");
    m.def("_listar_escalacoes_pendentes", &list_pending, nb::kw_only(), nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _listar_escalacoes_pendentes(*, tenant_id: str | None = None) -> list[Escalation]"),
          "The tenant's records whose status is \"pendente\", in the order they were stored.");
    m.def("_verificar_disponibilidade", &availability, nb::arg("business_hours").none() = nb::none(),
          nb::sig("def _verificar_disponibilidade(business_hours: dict[str, typing.Any] | None = None) -> "
                  "dict[str, typing.Any]"),
          "Whether human service is open now, with the time, the weekday, the hours and the days as texts.");
    m.def("_verificar_horario_atendimento_impl", &hours_reply, nb::arg("business_hours").none() = nb::none(),
          nb::sig("def _verificar_horario_atendimento_impl(business_hours: dict[str, typing.Any] | None = None) "
                  "-> str"),
          "The reply of the hours tool.");
    m.def("_classificar_prioridade", &classify_priority, nb::arg("motivo").none(), nb::arg("categoria").none(),
          nb::arg("urgent_keywords").none() = nb::none(), nb::arg("high_keywords").none() = nb::none(),
          nb::sig("def _classificar_prioridade(motivo: str, categoria: str, urgent_keywords: list[str] | None = "
                  "None, high_keywords: list[str] | None = None) -> str"),
          "\"urgente\", \"alta\" or \"normal\" from keywords found in the reason (any letter case) and the "
          "category.");
    m.def("_notificar_equipe", &notify_team, nb::arg("escalation"),
          nb::sig("def _notificar_equipe(escalation: Escalation) -> bool"),
          "Announce the escalation to the support team's webhook (signed when a secret is set); True when the "
          "webhook accepted it (without a webhook URL only a log line is written: False). Blocking: at most two "
          "requests of 5 s each.");
    m.def("_registrar_escalacao_impl", &register_sync, nb::arg("wrapper").none(), nb::arg("motivo").none(),
          nb::arg("nome_usuario").none(), nb::arg("contato").none(), nb::arg("tipo_contato").none() = "telefone",
          nb::arg("resumo_conversa").none() = "", nb::arg("categoria").none() = "solicitacao", nb::kw_only(),
          nb::arg("business_hours").none() = nb::none(), nb::arg("urgent_keywords").none() = nb::none(),
          nb::arg("high_keywords").none() = nb::none(),
          nb::sig("def _registrar_escalacao_impl(wrapper: agents.RunContextWrapper[typing.Any] | None, motivo: str, "
                  "nome_usuario: str, contato: str, tipo_contato: str = 'telefone', resumo_conversa: str = '', "
                  "categoria: str = 'solicitacao', *, business_hours: dict[str, typing.Any] | None = None, "
                  "urgent_keywords: list[str] | None = None, high_keywords: list[str] | None = None) -> str"),
          "Register an escalation in the wrapper's tenant, notify the team and answer the confirmation text "
          "(blocking; the tools do the same without blocking the event loop).");

    // With all settings None these tools follow the fallback chain at each call: the module's
    // settings, then the environment or built-in values. The client stays None, so turns without a
    // tenant use the default bucket.
    auto module_settings = std::make_shared<Captured>();
    module_settings->business_hours = nb::none();
    module_settings->urgent = nb::none();
    module_settings->high = nb::none();
    // make_escalation_tools fetches this attribute for sets without a client, so those sets share
    // this one lookup tool.
    m.attr("consultar_escalacao") = make_lookup_tool(module_settings);
    m.attr("verificar_horario_atendimento") = make_hours_tool("verificar_horario_atendimento", module_settings);
    m.attr("registrar_escalacao") = make_register_tool("registrar_escalacao", kCategoryDoc, module_settings);
    nb::list tools;
    tools.append(m.attr("verificar_horario_atendimento"));
    tools.append(m.attr("registrar_escalacao"));
    tools.append(m.attr("consultar_escalacao"));
    m.attr("ESCALATION_TOOLS") = tools;

    m.def("make_escalation_tools", &make_escalation_tools, nb::arg("business_hours").none() = nb::none(),
          nb::arg("priority_keywords_urgent").none() = nb::none(),
          nb::arg("priority_keywords_high").none() = nb::none(), nb::kw_only(),
          nb::arg("default_tenant").none() = nb::none(),
          nb::sig("def make_escalation_tools(business_hours: dict[str, typing.Any] | None = None, "
                  "priority_keywords_urgent: list[str] | None = None, priority_keywords_high: list[str] | None = "
                  "None, *, default_tenant: str | None = None) -> list[typing.Any]"),
          "Build a fresh set of escalation tools with per-agent configuration held in a closure, so that "
          "concurrent agent creations no longer overwrite each other's configuration through module globals. "
          "None arguments keep the fall-back chain: the deprecated module globals, then the built-in defaults. "
          "`default_tenant` (a network passes its client key) is the tenant of turns whose context names none; "
          "without it they use the default bucket.");
    m.def("create_escalation_agent", &create_escalation_agent, nb::arg("escalation_triggers").none() = "",
          nb::arg("escalation_channels").none() = "", nb::arg("business_hours").none() = nb::none(),
          nb::arg("priority_keywords_urgent").none() = nb::none(), nb::arg("priority_keywords_high").none() = nb::none(),
          nb::arg("handoffs").none() = nb::none(), nb::arg("tools").none() = nb::none(),
          nb::arg("guardrails").none() = nb::none(), nb::arg("name").none() = "Escalation Agent",
          nb::arg("custom_instructions").none() = nb::none(), nb::arg("yaml_instructions").none() = "",
          nb::arg("style_instructions").none() = "", nb::arg("single_reply").none() = false,
          nb::arg("model").none() = nb::none(), nb::arg("default_tenant").none() = nb::none(),
          nb::sig("def create_escalation_agent(escalation_triggers: str = '', escalation_channels: str = '', "
                  "business_hours: dict[str, typing.Any] | None = None, priority_keywords_urgent: list[str] | None "
                  "= None, priority_keywords_high: list[str] | None = None, handoffs: list[typing.Any] | None = "
                  "None, tools: list[typing.Any] | None = None, guardrails: list[typing.Any] | None = None, name: "
                  "str = 'Escalation Agent', custom_instructions: str | None = None, yaml_instructions: str = '', "
                  "style_instructions: str = '', single_reply: bool = False, model: typing.Any = None, "
                  "default_tenant: str | None = None) -> agents.Agent[typing.Any]"),
          "The escalation agent: the availability, registration and lookup tools for these business hours and "
          "priority keywords, then the given tools; instructions from the escalation prompt (or the custom "
          "instructions), the client's YAML text, the style text and, for a single-reply agent, the notice to "
          "hand back to triage. `default_tenant` goes to the tool set.");
    // Comes after the definitions because it works by name on what the module already holds; a
    // function added above with m.def needs its name in this list too.
    cx::publish_builtins(
        m, {"_now", "_normalize_business_hours", "_tenant_id_from", "_bucket_for_escalations", "_all_escalation_buckets",
            "_escalation_to_dict", "_escalation_from_dict", "_persist_escalations", "_load_escalations",
            "_gerar_protocolo_escalacao", "_salvar_escalacao", "_buscar_escalacao", "_listar_escalacoes_pendentes",
            "_verificar_disponibilidade", "_verificar_horario_atendimento_impl", "_classificar_prioridade",
            "_notificar_equipe", "_registrar_escalacao_impl", "make_escalation_tools", "create_escalation_agent"});
}
