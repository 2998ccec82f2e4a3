// Feedback tickets: the ticket record and its vocabularies, the per-tenant buckets, protocol
// numbers, the JSON ticket file and the storage and branding settings.
//
// Each ticket file has its own buckets. The module attributes `_tickets_storage` and
// `_tenants_tickets` are the buckets of the process-wide file (`_get_storage_path()`); when that
// path changes, the tickets of the old file stay with the old file (in `_path_stores`) instead
// of being written into the new one. Feedback tools bound to a file of their own reach its
// buckets through the `_store_*` functions; a file that is also the process-wide one is served
// by the module attributes, so one file never has two sets of buckets in memory.
//
// Files are written atomically, formatted without the GIL, and shared safely by several
// processes (cx/recordfile.hpp); the tools file a ticket on the loop and save the store on a
// worker thread.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/isotime.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/recordfile.hpp"

#include <cerrno>
#include <string>

namespace nb = nanobind;
using cx::id;

namespace {

// The order fixes the key order of a written entry, because ticket_to_dict walks this array from
// start to end. The names must equal the fields declared in make_ticket_class: ticket_from_dict
// passes the keys of an entry as keyword arguments, so a name missing there makes the call fail
// with a TypeError.
constexpr const char* kFieldNames[] = {
    "protocolo", "tipo",          "descricao",    "email_usuario",    "nome_usuario", "telefone_usuario", "prioridade",
    "status",    "categoria",     "data_criacao", "data_atualizacao", "resposta",     "atendente",        "historico"};
// Bounds the loop in ticket_to_dict. It must grow with kFieldNames, or the added names are left
// out of the written entry.
constexpr int kFieldCount = 14;
// Zero-based positions in kFieldNames: index 9 is data_criacao and index 10 is data_atualizacao.
// Inserting a name before them shifts both, and ticket_to_dict would then call isoformat() on the
// wrong fields.
constexpr int kCreated = 9, kUpdated = 10;

// The third value is a bit mask over field positions that marks the two dates: bit 9 is 512 and
// bit 10 is 1024, together 1536. It follows kCreated and kUpdated by itself when they change.
constexpr cx::recordfile::Layout kLayout = {
    kFieldNames, kFieldCount, (1u << kCreated) | (1u << kUpdated), "tickets", true, true};

constexpr const char* kSaveError = "Erro ao salvar tickets no arquivo";
constexpr const char* kLoadError = "Erro ao carregar tickets do arquivo";
// The same text is written out again in the signature string of configure_feedback_storage, so a
// change here has to be repeated there to keep the displayed default true.
constexpr const char* kDefaultSla = "Retornaremos em até 24h úteis.";

nb::object self_mod() { return cx::here::live_module(); }
// Looks the attribute up at each call instead of keeping a reference, so a value rebound on the
// module (a new bucket, path, Ticket class or number generator) is what the next call uses.
nb::object mod_get(nb::handle name) { return cx::attr(self_mod(), name); }

void want(nb::handle v, PyTypeObject* t, const char* p) { cx::check_exact(v, t, p); }
void want_or_none(nb::handle v, PyTypeObject* t, const char* p) { cx::check_exact_or_none(v, t, p); }

Py_ssize_t py_len(nb::handle o) {
    // A negative length means that __len__ failed and a Python exception is already set; the throw
    // carries that exception on.
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
nb::object py_upper(nb::handle s) { return cx::call_method(s, id<"upper">()); }
nb::object py_lower(nb::handle s) { return cx::call_method(s, id<"lower">()); }
// datetime.now() without a time zone gives local time with no offset attached, so ticket dates and
// the date inside protocol numbers follow the clock setting of the machine.
nb::object now() { return cx::call(cx::attr(cx::mod_attr<"datetime", "datetime">(), id<"now">())); }

// ----- the ticket record ---------------------------------------------------------------------

void add_history(nb::object self, nb::object acao, nb::object detalhes) {
    want(acao, &PyUnicode_Type, "acao");
    want(detalhes, &PyUnicode_Type, "detalhes");
    // The time is stored as text because ticket_to_dict converts just the two date fields and
    // hands the history list over as it is; a datetime object in an entry would not be plain JSON
    // data.
    nb::object when = cx::call_method(now(), id<"isoformat">());
    nb::dict entry;
    entry[id<"data">()] = when;
    entry[id<"acao">()] = acao;
    entry[id<"detalhes">()] = detalhes;
    cx::call_method(cx::attr(self, id<"historico">()), id<"append">(), entry);
    // Runs after the append, so a failing append leaves the update time as it was. The clock is
    // read a second time here, so this value can be slightly later than the time in the entry.
    cx::set_attr(self, id<"data_atualizacao">(), now());
}

// Builds the Python dataclass at module initialisation. The typing objects are only annotations:
// PyObject_GetItem(Optional, str) is the C form of Optional[str], and the history type is composed
// the same way as List[Dict[str, Any]]. Each lookup returns a new reference or null, hence the
// check after every one.
nb::object make_ticket_class() {
    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle dt = cx::mod_attr<"datetime", "datetime">();
    nb::handle typing = cx::mod<"typing">();
    nb::object optional_str = nb::steal(PyObject_GetItem(cx::attr(typing, id<"Optional">()).ptr(), str_t.ptr()));
    if (!optional_str.is_valid()) throw nb::python_error();
    nb::object dict_t = nb::steal(PyObject_GetItem(cx::attr(typing, id<"Dict">()).ptr(),
                                                   nb::make_tuple(str_t, cx::attr(typing, id<"Any">())).ptr()));
    if (!dict_t.is_valid()) throw nb::python_error();
    nb::object list_t = nb::steal(PyObject_GetItem(cx::attr(typing, id<"List">()).ptr(), dict_t.ptr()));
    if (!list_t.is_valid()) throw nb::python_error();
    // This is the method itself, not a time. It is the default factory of both dates, so each
    // ticket gets its own moment and not that of the import. The two dates come from separate
    // calls and may differ by a little.
    nb::object clock = cx::attr(dt, id<"now">());
    nb::object s = nb::borrow(str_t);
    // The first four fields have no default and must stay in front, since a dataclass refuses a
    // field without default after one that has it. The history uses list as a factory, so that
    // tickets do not share one list.
    nb::object cls = cx::make_dataclass(
        cx::here::name, "Ticket",
        {{"protocolo", s},
         {"tipo", s},
         {"descricao", s},
         {"email_usuario", s},
         {"nome_usuario", s, nb::str("")},
         {"telefone_usuario", s, nb::str("")},
         {"prioridade", s, nb::str("normal")},
         {"status", s, nb::str("aberto")},
         {"categoria", s, nb::str("")},
         {"data_criacao", nb::borrow(dt), clock, true},
         {"data_atualizacao", nb::borrow(dt), clock, true},
         {"resposta", optional_str, nb::none()},
         {"atendente", optional_str, nb::none()},
         {"historico", list_t, cx::type_object(&PyList_Type), true}},
        false, nb::dict(), "A feedback ticket opened for a user.");
    // The .none() marks let a None through the binding to the type checks in add_history, instead
    // of having the call refused as a signature mismatch.
    nb::object method = nb::cpp_function(&add_history, nb::arg("self"), nb::arg("acao").none(),
                                         nb::arg("detalhes").none() = "",
                                         nb::sig("def adicionar_historico(self, acao: str, detalhes: str = '') -> None"),
                                         "Appends a history entry (local time, action, details) and touches the "
                                         "update time.");
    cx::add_method(cls, "adicionar_historico", method);
    return cls;
}

// Uses the functional form of enum.Enum. With type=str the members are strings too, so
// TicketStatus.ABERTO == "aberto" holds and a member can stand where its text is compared. Module
// and qualified name are passed because pickle needs them to find the class again.
nb::object make_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                     const char* doc) {
    nb::list items;
    for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object e = cx::call_kw(cx::mod_attr<"enum", "Enum">(), {nb::str(name), items},
                               {{id<"module">(), nb::str(cx::here::name)},
                                {id<"qualname">(), nb::str(name)},
                                {id<"type">(), cx::type_object(&PyUnicode_Type)}});
    // The functional call has no parameter for a docstring, so it is set on the finished class.
    cx::set_attr(e, id<"__doc__">(), nb::str(doc));
    return e;
}

// Reads each field by name from the object, so a missing attribute raises instead of leaving a
// gap. Values other than the dates go in by reference: the history list in the result is the
// ticket's own list, and changing one changes the other.
nb::dict ticket_to_dict(nb::object ticket) {
    nb::dict out;
    for (int i = 0; i < kFieldCount; ++i) {
        nb::object name = nb::str(kFieldNames[i]);
        nb::object v = cx::attr(ticket, name);
        if (i == kCreated || i == kUpdated) v = cx::call_method(v, id<"isoformat">());
        out[name] = v;
    }
    return out;
}

nb::object ticket_from_dict(nb::object data) {
    want(data, &PyDict_Type, "ticket_data");
    // The dates are replaced below, so the work is done on a shallow copy and the caller's entry
    // keeps its text values.
    nb::object copy = cx::checked(PyDict_Copy(data.ptr()));
    // Both dates are required even though the class has a default for them: an entry without one
    // raises KeyError instead of quietly getting the current time as its creation date.
    for (const char* key : {"data_criacao", "data_atualizacao"}) {
        nb::object k = nb::str(key);
        // Returns a borrowed reference, and null both for a missing key and for a failed lookup.
        // PyErr_Occurred tells the two apart, so an error from the lookup is not covered by a
        // KeyError.
        PyObject* v = PyDict_GetItemWithError(copy.ptr(), k.ptr());
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.ptr());
            throw nb::python_error();
        }
        nb::object parsed = cx::iso::parse_datetime(nb::borrow(v));
        if (PyDict_SetItem(copy.ptr(), k.ptr(), parsed.ptr()) < 0) throw nb::python_error();
    }
    nb::object empty = nb::steal(PyTuple_New(0));
    // The entry becomes the keyword arguments of Ticket. A missing status falls back to "aberto",
    // a missing protocolo raises TypeError, and so does a key that is no field.
    return cx::checked(PyObject_Call(mod_get(id<"Ticket">()).ptr(), empty.ptr(), copy.ptr()));
}

// ----- settings ------------------------------------------------------------------------------

nb::object resolve_path(nb::handle given) {
    nb::handle path_cls = cx::mod_attr<"pathlib", "Path">();
    // Anything falsy counts as not given: an empty string falls through to the environment
    // variable just as None does.
    if (given.is_valid() && !given.is_none() && cx::truthy(given)) return cx::call(path_cls, given);
    nb::object env = cx::env_text("FEEDBACK_STORAGE_PATH");
    // A variable that is set but empty is treated like an unset one, so the file in the working
    // directory is used.
    if (!env.is_none() && PyUnicode_GET_LENGTH(env.ptr()) > 0) return cx::call(path_cls, env);
    nb::object cwd = cx::call(cx::attr(path_cls, id<"cwd">()));
    return cx::checked(PyNumber_TrueDivide(cwd.ptr(), nb::str("feedback_tickets.json").ptr()));
}

// The first call settles the path for the process. A later change of the environment variable or
// of the working directory has no effect until configure_feedback_storage resolves the path anew.
nb::object get_storage_path() {
    nb::object current = mod_get(id<"_storage_path">());
    if (!current.is_none()) return current;
    nb::object resolved = resolve_path(nb::handle());
    cx::set_attr(self_mod(), id<"_storage_path">(), resolved);
    return resolved;
}

// ----- stores: one set of buckets per ticket file -------------------------------------------

bool is_default_tenant(nb::handle tenant) {
    if (tenant.is_none()) return true;
    // PyUnicode_GET_LENGTH works on str objects only and checks nothing, so callers verify the
    // type of the tenant first, as bucket_in and bucket_for do.
    if (PyUnicode_GET_LENGTH(tenant.ptr()) == 0) return true;
    // The reserved name has to select the default bucket too, because all_buckets_of lists that
    // bucket under this key; a tenant bucket of the same name would collide with it.
    int same = PyObject_RichCompareBool(tenant.ptr(), mod_get(id<"_DEFAULT_TENANT_KEY">()).ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

// A way to reach the buckets of one file, not a copy of them. With module_level set, each access
// goes through the module attributes, so it follows a bucket that was replaced meanwhile;
// otherwise it goes through the shared list in `entry`, where index 0 is the default bucket and
// index 1 the dict of tenants.
struct Store {
    bool module_level = true;
    nb::object entry;  // a [default bucket, tenants] list of `_path_stores` when not module_level
    nb::object path;   // the file, as given
    std::string fs;    // the file, as the operating system names it

    // Bounds-checked: the entry is a list that Python code can reach through `_path_stores`.
    nb::object item(Py_ssize_t i) const {
        PyObject* v = PyList_GetItem(entry.ptr(), i);
        if (!v) throw nb::python_error();
        return nb::borrow(v);
    }
    nb::object default_bucket() const { return module_level ? mod_get(id<"_tickets_storage">()) : item(0); }
    void set_default_bucket(nb::handle b) const {
        // PyList_SetItem takes over the reference it is given, even when it fails, so a reference
        // of its own is made with borrow() and given up with release().
        if (module_level) cx::set_attr(self_mod(), id<"_tickets_storage">(), b);
        else if (PyList_SetItem(entry.ptr(), 0, nb::borrow(b).release().ptr()) < 0) throw nb::python_error();
    }
    nb::object tenants() const { return module_level ? mod_get(id<"_tenants_tickets">()) : item(1); }
};

// The file a path names, resolved: one file under two names (relative and absolute, through a
// symbolic link) is one store.
std::string fs_of(nb::handle path) {
    // The path is turned into a plain string while the GIL is still held, since that needs Python
    // objects; only the resolving, which may wait for the file system, runs without it. A path
    // that cannot be resolved is used as given.
    std::string given = cx::files::fs_path(path);
    cx::gil::Released unlocked;
    return cx::files::resolve(given).value_or(given);
}

nb::object path_stores() { return mod_get(id<"_path_stores">()); }

Store module_store() {
    Store s;
    // Goes through get_storage_path, so using the process-wide store also settles its path if that
    // had not happened yet.
    s.path = get_storage_path();
    s.fs = fs_of(s.path);
    return s;
}

// The store of a file that tools are bound to; None means the process-wide file.
Store store_for(nb::handle storage_path) {
    if (storage_path.is_none()) return module_store();
    Store s;
    s.path = cx::call(cx::mod_attr<"pathlib", "Path">(), storage_path);
    s.fs = fs_of(s.path);
    // Reads the attribute directly and not through get_storage_path: looking up the store of a
    // bound file must not settle the process-wide path as a side effect.
    nb::object current = mod_get(id<"_storage_path">());
    // When both names lead to the same file, the module attributes are its buckets. Going on to
    // `_path_stores` here would create a second set for one file, and the two would drift apart.
    if (!current.is_none() && fs_of(current) == s.fs) return s;  // module_level
    s.module_level = false;
    nb::object key = nb::str(s.fs.c_str(), s.fs.size());
    nb::object stores = path_stores();
    PyObject* found = PyDict_GetItemWithError(stores.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    // The dict can be reached from Python, so the shape of the entry is checked before use. An
    // entry that is not a list of two is replaced with a fresh pair below.
    if (found && PyList_CheckExact(found) && PyList_GET_SIZE(found) == 2) {
        s.entry = nb::borrow(found);
    } else {
        nb::list entry;
        entry.append(nb::dict());
        entry.append(nb::dict());
        // The new pair is registered before it is returned, so that the next lookup of the same
        // file finds the same two dicts and sees the tickets put into them.
        if (PyDict_SetItem(stores.ptr(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
        s.entry = entry;
    }
    return s;
}

nb::object bucket_in(const Store& s, nb::handle tenant) {
    want_or_none(tenant, &PyUnicode_Type, "tenant_id");
    if (is_default_tenant(tenant)) return s.default_bucket();
    // The tenant's bucket is created on first use, also by a mere lookup. The empty buckets this
    // leaves behind do no harm, because all_buckets_of and store_empty pass over them.
    return cx::call_method(s.tenants(), id<"setdefault">(), tenant, nb::dict());
}

// The outer dict is new but its values are the live buckets, so a change to a bucket in the result
// changes the store. Adding or removing a key of the outer dict does not.
nb::dict all_buckets_of(const Store& s) {
    nb::dict out;
    nb::object d = s.default_bucket();
    if (py_len(d) > 0) out[mod_get(id<"_DEFAULT_TENANT_KEY">())] = d;
    for (auto& [key, bucket] : cx::mapping_items(s.tenants()))
        if (py_len(bucket) > 0) out[key] = bucket;
    return out;
}

// Asks for tickets and not for buckets: a store with ten tenants whose buckets are all empty is
// still empty, and refresh will have its file read.
bool store_empty(const Store& s) {
    if (py_len(s.default_bucket()) > 0) return false;
    for (nb::handle b : cx::call_method(s.tenants(), id<"values">()))
        if (py_len(b) > 0) return false;
    return true;
}

// ----- the ticket file -----------------------------------------------------------------------

cx::recordfile::SnapshotPtr snapshot_of(const Store& s, bool yield_gil = false) {
    nb::dict buckets = all_buckets_of(s);
    nb::object default_key = mod_get(id<"_DEFAULT_TENANT_KEY">());
    // Becomes true when a non-default bucket holds a ticket. Buckets "_default" alone give false;
    // "_default" with "acme", or "acme" alone, give true. Empty buckets have been dropped already
    // and do not count.
    bool multi = false;
    for (auto [key, bucket] : buckets) {
        (void)bucket;
        int same = PyObject_RichCompareBool(key.ptr(), default_key.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) multi = true;
    }
    return cx::recordfile::take(kLayout, s.fs, buckets, multi, mod_get(id<"Ticket">()),
                                [](nb::handle tenant, nb::handle key) {
                                    // The callback reports two cases through one signature: a
                                    // valid key names a single ticket that was left out, an
                                    // invalid handle means the whole bucket of the tenant was.
                                    if (key.is_valid())
                                        cx::log(cx::here::logger(), cx::ERROR,
                                                "Ticket %r of tenant %r holds a value JSON cannot represent; it "
                                                "stays in memory but is not written to the ticket file",
                                                key, tenant);
                                    else
                                        cx::log(cx::here::logger(), cx::ERROR,
                                                "The tickets of tenant %r cannot be written to the ticket file; "
                                                "they stay in memory only",
                                                tenant);
                                },
                                yield_gil);
}


// How the tickets of a file enter the buckets of its store. What could not be read is logged
// once, with the first failure, when the reading is over.
class TicketFile final : public cx::recordfile::Store {
public:
    // Inside this class the bare name Store means the base class, so the store of this module has
    // to be written ::Store.
    TicketFile(const ::Store& s, bool yield_gil) : cx::recordfile::Store(kLayout, s.fs), s_(s), yield_gil_(yield_gil) {}

    // A None tenant is answered directly with the default bucket; every other value goes through
    // bucket_in, which checks its type and creates a missing bucket.
    nb::object bucket(nb::handle tenant) override { return tenant.is_none() ? s_.default_bucket() : bucket_in(s_, tenant); }
    nb::object record(nb::handle entry) override { return ticket_from_dict(nb::borrow(entry)); }
    // Splitting from the right at most twice keeps dashes in the prefix: MY-TKT-date-hex gives
    // MY-TKT, date and hex. A number without a dash comes back whole and serves as the prefix.
    // This method adds the record under its new key and does not touch the old one.
    void draw_again(nb::handle bucket, nb::handle record) override {
        // A new number with the prefix of the one it had.
        nb::object parts = cx::call_method(cx::attr(record, id<"protocolo">()), id<"rsplit">(), nb::str("-"), nb::int_(2));
        nb::object prefix = cx::checked(PySequence_GetItem(parts.ptr(), 0));
        // The limit matters because the generator is looked up on the module and may be replaced
        // by one that keeps returning the same number; an open loop would then never end.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            nb::object number = cx::call(mod_get(id<"_gerar_protocolo">()),
                                         PyUnicode_CheckExact(prefix.ptr()) ? prefix : nb::none());
            nb::object key = py_upper(number);
            int taken = PySequence_Contains(bucket.ptr(), key.ptr());
            if (taken < 0) throw nb::python_error();
            if (taken) continue;
            // The record gets its number before it enters the bucket, so that the key is the
            // upper-cased form of the number the record carries.
            cx::set_attr(record, id<"protocolo">(), number);
            if (PyObject_SetItem(bucket.ptr(), key.ptr(), record.ptr()) < 0) throw nb::python_error();
            return;
        }
        cx::raise(PyExc_RuntimeError, "no free protocol number could be drawn");
    }
    void reset(bool multi) override {
        // The default bucket is replaced by a new dict, whereas the tenants dict is emptied in
        // place. A default bucket fetched earlier therefore keeps its old tickets and is no longer
        // part of the store. Without `multi` the tenants' buckets stay as they are.
        s_.set_default_bucket(nb::dict());
        if (multi) cx::call_method(s_.tenants(), id<"clear">());
    }
    void unreadable(nb::handle, nb::handle, nb::handle error) override {
        // Later errors are dropped, so a file with a hundred bad entries gives one log message and
        // not a hundred.
        if (!first_error_.is_valid()) first_error_ = nb::borrow(error);
    }
    cx::recordfile::SnapshotPtr snapshot() override {
        try {
            return snapshot_of(s_, yield_gil_);
        } catch (nb::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through;
            // other errors are logged and turned into a null snapshot.
            if (!e.matches(PyExc_Exception)) throw;
            cx::log_exception(cx::here::logger(), cx::ERROR, e.value(), kSaveError);
            return nullptr;
        }
    }
    // The one ERROR of a reading that failed, whole or in part.
    void report_reading() {
        if (first_error_.is_valid()) cx::log_exception(cx::here::logger(), cx::ERROR, first_error_, kLoadError);
        // Cleared after logging, so calling this again on the same object does not report the same
        // failure twice.
        first_error_ = nb::object();
    }

private:
    // Held by reference: the store has to outlive this object. The users of this class keep both
    // within one call.
    const ::Store& s_;
    bool yield_gil_;
    nb::object first_error_;
};

// Tickets other processes saved since this process last read or wrote the file join the
// store; a store that holds no ticket reads its file whenever it is used (unless the file was
// found unreadable: it is kept aside at the next write instead). Before a save only an empty
// store needs reading (`first_use`): the save merges the rest.
void refresh(const Store& s, bool yield_gil = false, bool first_use = false) {
    // Determined before the reading, which may itself fill the store; the value also tells
    // read_into that the file is to be read because nothing is held yet.
    const bool empty = store_empty(s);
    if (first_use && !empty) return;
    TicketFile file(s, yield_gil);
    cx::recordfile::read_into(file, cx::recordfile::Mode::Merge, empty);
    file.report_reading();
}

// Saves the store (merging what other processes saved) and logs what happened; true when the
// changes committed up to `generation` are in the file.
bool save_store(const Store& s, std::uint64_t generation, bool yield_gil = false) {
    TicketFile file(s, yield_gil);
    cx::recordfile::Outcome o = cx::recordfile::save(file, generation);
    // Comes after save() because saving merges the file first, and entries it could not read are
    // only known then. Reading errors and the outcome of the write are logged separately.
    file.report_reading();
    cx::recordfile::report(cx::here::logger(), "ticket", s.fs, o, kSaveError);
    return o.ok();
}

// A native callable that saves the store of that file, for a worker thread
// (asyncio.to_thread): the event loop only files the ticket. It returns whether the ticket
// reached the file.
nb::object writer_of(const Store& s, std::uint64_t generation) {
    // The closure keeps the path and not the Store. Suppose a ticket is filed for A, and the
    // process-wide file changes from A to B before the worker runs: a kept module-level Store
    // would now reach the buckets of B, while store_for(A) finds the tickets of A in
    // `_path_stores`.
    nb::object path = s.path;
    return nb::cpp_function([path, generation] {
        try {
            // The file's buckets as they are now (the process-wide file may have changed meanwhile).
            return save_store(store_for(path), generation, true);
        } catch (nb::python_error& e) {
            // An ordinary failure is logged and becomes false, so the awaiting caller sees one
            // kind of answer for a ticket that was not saved.
            if (!e.matches(PyExc_Exception)) throw;
            cx::log_exception(cx::here::logger(), cx::ERROR, e.value(), kSaveError);
            return false;
        }
    });
}

// ----- the store API ------------------------------------------------------------------------

nb::object gerar_protocolo(nb::object prefix) {
    want_or_none(prefix, &PyUnicode_Type, "prefix");
    // Only None selects the configured prefix. An empty string is taken as it is and gives a
    // number that starts with a dash.
    nb::object effective = prefix.is_none() ? mod_get(id<"_protocol_prefix">()) : prefix;
    nb::object date = cx::call_method(now(), id<"strftime">(), nb::str("%Y%m%d"));
    nb::object hex = cx::attr(cx::call(cx::mod_attr<"uuid", "uuid4">()), id<"hex">());
    // The first six of the 32 hexadecimal digits are random in a version 4 UUID, as its fixed
    // digits come later. That makes 16^6 = 16,777,216 numbers per prefix and day, so a repeat is
    // possible; store_add and draw_again check for one, this function does not.
    nb::object six = py_upper(cx::checked(PyUnicode_Substring(hex.ptr(), 0, 6)));
    return cx::concat({effective, nb::str("-"), date, nb::str("-"), six});
}

nb::object protocol_of(nb::handle ticket) {
    nb::object p = cx::attr(ticket, id<"protocolo">());
    want(p, &PyUnicode_Type, "ticket.protocolo");
    return p;
}

void salvar_ticket(nb::object ticket, nb::object tenant_id) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // Buckets are keyed by the upper-cased number, and find_in upper-cases what it is asked for,
    // which is how a lookup ignores letter case. The ticket itself keeps its number as written.
    nb::object key = py_upper(protocol_of(ticket));
    Store s = module_store();
    refresh(s, false, true);
    // Fetched after refresh, so that it is the bucket the reading has filled.
    nb::object bucket = bucket_in(s, tenant_id);
    TicketFile file(s, false);
    // This call is what files the ticket; there is no separate insertion here. The generation it
    // returns tells save_store which change has to reach the file.
    std::uint64_t generation = cx::recordfile::changed(file, bucket, key, ticket);
    // The result is dropped: a failed save is logged and does not raise, and the ticket stays in
    // memory.
    save_store(s, generation);
}

// The ticket, handed out: a caller may change it and store it again.
nb::object find_in(const Store& s, nb::handle protocolo, nb::handle tenant_id) {
    nb::object bucket = bucket_in(s, tenant_id);
    nb::object key = py_upper(protocolo);
    nb::object found = cx::call_method(bucket, id<"get">(), key);
    // The caller receives the stored object itself and may alter it without any further call, so
    // the record layer is told which tickets are out. A miss has nothing to register and returns
    // None.
    if (!found.is_none()) cx::recordfile::handed_out(kLayout, s.fs, bucket, key, found);
    return found;
}

nb::object buscar_ticket(nb::object protocolo, nb::object tenant_id) {
    want(protocolo, &PyUnicode_Type, "protocolo");
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    Store s = module_store();
    refresh(s);
    return find_in(s, protocolo, tenant_id);
}

// Only the first value is lowered here; the second must come in lower case already, which spares
// listar_tickets from lowering its filter again for each ticket.
bool text_eq_lower(nb::handle value, nb::handle wanted_lower) {
    nb::object lowered = py_lower(value);
    int r = PyObject_RichCompareBool(lowered.ptr(), wanted_lower.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object listar_tickets(nb::object email, nb::object status, nb::object tenant_id) {
    want_or_none(email, &PyUnicode_Type, "email");
    want_or_none(status, &PyUnicode_Type, "status");
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    Store s = module_store();
    refresh(s);
    nb::object bucket = bucket_in(s, tenant_id);
    nb::list out;
    // An invalid object stands for "no filter". None and the empty string both lead to it, so an
    // empty e-mail lists every address instead of none.
    nb::object want_email = cx::truthy(email) ? py_lower(email) : nb::object();
    nb::object want_status = cx::truthy(status) ? py_lower(status) : nb::object();
    for (auto& [key, t] : cx::mapping_items(bucket)) {
        if (want_email.is_valid() && !text_eq_lower(cx::attr(t, id<"email_usuario">()), want_email)) continue;
        if (want_status.is_valid() && !text_eq_lower(cx::attr(t, id<"status">()), want_status)) continue;
        // Placed after the filters, so only the tickets that are really returned are registered as
        // handed out.
        cx::recordfile::handed_out(kLayout, s.fs, bucket, key, t);
        out.append(t);
    }
    // Sorts by creation time. Python's sort stays stable with reverse=True, so tickets created at
    // the same moment keep their bucket order.
    cx::call_method_kw(out, id<"sort">(), {},
                       {{id<"key">(), cx::call(cx::mod_attr<"operator", "attrgetter">(), nb::str("data_criacao"))},
                        {id<"reverse">(), nb::bool_(true)}});
    return out;
}

void save_tickets_to_file() { save_store(module_store(), 0); }

void load_tickets_from_file() {
    Store s = module_store();
    TicketFile file(s, false);
    // Replace mode instead of Merge: the tickets of the file take the place of those in memory,
    // where refresh would join them. The last argument asks for the reading without regard to what
    // the store holds.
    cx::recordfile::read_into(file, cx::recordfile::Mode::Replace, true);
    file.report_reading();
}

nb::object bucket_for(nb::object tenant_id) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // Neither reads the file nor resolves its path, so tickets that exist only on disk do not show
    // up. The returned dict is the live bucket, and a missing tenant bucket is created and stays.
    if (is_default_tenant(tenant_id)) return mod_get(id<"_tickets_storage">());
    return cx::call_method(mod_get(id<"_tenants_tickets">()), id<"setdefault">(), tenant_id, nb::dict());
}

nb::dict all_buckets() {
    Store s;  // the module attributes, whatever the path
    return all_buckets_of(s);
}

// When the process-wide file changes, its buckets go with the old file: they are kept under
// the old path, and the new file's own buckets (kept there earlier, or new empty ones) take
// their place in the module attributes.
void switch_module_file(nb::handle old_path, nb::handle new_path) {
    std::string new_fs = fs_of(new_path);
    // The comparison uses resolved names, so configuring the same file again, or under another
    // spelling, leaves the buckets where they are.
    if (!old_path.is_none() && fs_of(old_path) == new_fs) return;
    nb::object stores = path_stores();
    nb::object named = mod_get(id<"_tenants_tickets">());
    // Taken out and not just read: once the file is the process-wide one, its buckets live in the
    // module attributes, and an entry left here would be a second set. The result is None when no
    // tool has used the file.
    nb::object incoming = cx::call_method(stores, id<"pop">(), nb::str(new_fs.c_str(), new_fs.size()), nb::none());
    // With no earlier path there is no old file to keep tickets for. Whatever the module buckets
    // hold then stays in them and belongs to the new file from now on.
    if (!old_path.is_none()) {
        std::string old_fs = fs_of(old_path);
        nb::list detached;
        detached.append(mod_get(id<"_tickets_storage">()));
        // The dict of tenants is copied because the original is emptied just below; storing it
        // directly would lose the tenants' buckets. The copy is shallow, so the buckets themselves
        // move over unchanged.
        detached.append(cx::call(cx::type_object(&PyDict_Type), named));
        stores[nb::str(old_fs.c_str(), old_fs.size())] = detached;
        cx::call_method(named, id<"clear">());
        // A new dict instead of clear(): the old one has just been handed to the detached entry
        // and must keep its tickets.
        cx::set_attr(self_mod(), id<"_tickets_storage">(), nb::dict());
    }
    if (!PyList_CheckExact(incoming.ptr()) || PyList_GET_SIZE(incoming.ptr()) != 2) return;
    // The new file's tickets, kept for tools bound to it, join the module's buckets.
    nb::object incoming_default = nb::borrow(PyList_GET_ITEM(incoming.ptr(), 0));
    nb::object incoming_tenants = nb::borrow(PyList_GET_ITEM(incoming.ptr(), 1));
    // Merges instead of assigning, since the module buckets may already hold tickets when no path
    // was set before. For the same number in both, the incoming ticket wins.
    cx::call_method(mod_get(id<"_tickets_storage">()), id<"update">(), incoming_default);
    for (auto& [tenant, bucket] : cx::mapping_items(incoming_tenants))
        cx::call_method(cx::call_method(named, id<"setdefault">(), tenant, nb::dict()), id<"update">(), bucket);
}

void configure_feedback_storage(nb::object protocol_prefix, nb::object email_brand_color, nb::object email_brand_name,
                                nb::object email_sla_message, nb::object allowed_ticket_types,
                                nb::object storage_path) {
    // All type checks come before the first assignment, so a wrong argument leaves the earlier
    // settings complete.
    want(protocol_prefix, &PyUnicode_Type, "protocol_prefix");
    want(email_brand_color, &PyUnicode_Type, "email_brand_color");
    want(email_brand_name, &PyUnicode_Type, "email_brand_name");
    want(email_sla_message, &PyUnicode_Type, "email_sla_message");
    want_or_none(allowed_ticket_types, &PyList_Type, "allowed_ticket_types");
    nb::object m = self_mod();
    cx::set_attr(m, id<"_protocol_prefix">(), protocol_prefix);
    nb::object config = mod_get(id<"_email_config">());
    // The dict is changed in place: its "enabled" entry is kept, and code that already holds the
    // dict sees the new branding.
    if (PyObject_SetItem(config.ptr(), id<"brand_color">().ptr(), email_brand_color.ptr()) < 0 ||
        PyObject_SetItem(config.ptr(), id<"brand_name">().ptr(), email_brand_name.ptr()) < 0 ||
        PyObject_SetItem(config.ptr(), id<"sla_message">().ptr(), email_sla_message.ptr()) < 0)
        throw nb::python_error();
    cx::set_attr(m, id<"_allowed_ticket_types">(), allowed_ticket_types);
    nb::object resolved = resolve_path(storage_path);
    // Must run before `_storage_path` is set, because it reads the old path from there. In the
    // other order both paths would be equal, and the old file's tickets would pass to the new
    // file.
    switch_module_file(mod_get(id<"_storage_path">()), resolved);
    cx::set_attr(m, id<"_storage_path">(), resolved);
    // Feedback agents built since the last call keep this file, whatever later calls set.
    nb::object pending = mod_get(id<"_pending_tool_files">());
    for (nb::handle cell : pending)
        if (PyList_CheckExact(cell.ptr()) && PyList_GET_SIZE(cell.ptr()) == 1)
            PyList_SetItem(cell.ptr(), 0, nb::object(resolved).release().ptr());
    cx::call_method(pending, id<"clear">());
}

// ----- the bound-file API of the feedback tools ----------------------------------------------

void store_refresh(nb::object storage_path, bool first_use) { refresh(store_for(storage_path), true, first_use); }

// Files a new ticket under a protocol number its tenant does not hold yet (drawing again with
// `prefix` while the number is taken) and returns the writer of the file.
nb::object store_add(nb::object ticket, nb::object tenant_id, nb::object prefix, nb::object storage_path) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    want_or_none(prefix, &PyUnicode_Type, "prefix");
    // Works in memory only and reads no file. The blocking part is left to the returned writer,
    // which the caller has to run for the ticket to be saved.
    Store s = store_for(storage_path);
    nb::object bucket = bucket_in(s, tenant_id);
    nb::object key = py_upper(protocol_of(ticket));
    // The ticket's own number is tried first. While it is taken a new one is drawn, up to 1000
    // times (attempts 0 to 999); attempt 1000 checks the last draw and gives up if that is taken
    // too.
    for (int attempt = 0;; ++attempt) {
        int taken = PySequence_Contains(bucket.ptr(), key.ptr());
        if (taken < 0) throw nb::python_error();
        if (!taken) break;
        if (attempt == 1000) {  // refused: the writer reports it not saved
            cx::log(cx::here::logger(), cx::ERROR, "%s: no free protocol number could be drawn", nb::str(kSaveError));
            // Refusal has the same form as success, a callable returning a bool, so callers need
            // no special case. The ticket is in no bucket then, although it carries the last
            // number drawn.
            return nb::cpp_function([] { return false; });
        }
        nb::object fresh = cx::call(mod_get(id<"_gerar_protocolo">()), prefix);
        cx::set_attr(ticket, id<"protocolo">(), fresh);
        // The key is taken from the ticket again and not from `fresh`, which also runs the type
        // check on a number that may come from a replaced generator.
        key = py_upper(protocol_of(ticket));
    }
    if (PyObject_SetItem(bucket.ptr(), key.ptr(), ticket.ptr()) < 0) throw nb::python_error();
    // The ticket is already in the bucket at this point; committed() gives the generation of that
    // change, and the writer returns true only if a save covers it.
    return writer_of(s, cx::recordfile::committed(kLayout, s.fs, bucket, key, ticket));
}

// Stores a ticket again (after a change) and returns the writer of the file.
nb::object store_put(nb::object ticket, nb::object tenant_id, nb::object storage_path) {
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    Store s = store_for(storage_path);
    nb::object bucket = bucket_in(s, tenant_id);
    nb::object key = py_upper(protocol_of(ticket));
    TicketFile file(s, false);
    // Unlike store_add there is no search for a free number: the ticket is filed under the one it
    // carries, in place of what was stored there.
    return writer_of(s, cx::recordfile::changed(file, bucket, key, ticket));
}

nb::object store_find(nb::object protocolo, nb::object tenant_id, nb::object storage_path) {
    want(protocolo, &PyUnicode_Type, "protocolo");
    want_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    // Searches memory only. Tickets that other processes saved become visible through
    // _store_refresh, which is kept apart because it blocks; _buscar_ticket does both steps
    // itself.
    return find_in(store_for(storage_path), protocolo, tenant_id);
}

}  // namespace

CX_MODULE_INIT(storage, m) {
    cx::here::Initialising initialising(m);
    m.doc() = "Feedback tickets: the ticket record, per-tenant buckets with protocol numbers, the JSON ticket file "
              "and the storage and branding settings.";
    m.attr("logger") = cx::here::logger();
    m.attr("TicketType") = make_enum("TicketType",
                                     {{"DUVIDA", "duvida"},
                                      {"FEEDBACK", "feedback"},
                                      {"RECLAMACAO", "reclamacao"},
                                      {"SUGESTAO", "sugestao"},
                                      {"ELOGIO", "elogio"},
                                      {"PROBLEMA", "problema"},
                                      {"OUTRO", "outro"}},
                                     "Types of ticket.");
    m.attr("TicketPriority") = make_enum(
        "TicketPriority", {{"BAIXA", "baixa"}, {"NORMAL", "normal"}, {"ALTA", "alta"}, {"URGENTE", "urgente"}},
        "Ticket priorities.");
    m.attr("TicketStatus") = make_enum("TicketStatus",
                                       {{"ABERTO", "aberto"},
                                        {"EM_ANDAMENTO", "em_andamento"},
                                        {"AGUARDANDO", "aguardando_usuario"},
                                        {"RESOLVIDO", "resolvido"},
                                        {"FECHADO", "fechado"},
                                        {"CANCELADO", "cancelado"}},
                                       "Ticket states.");
    // Registered under this name because ticket_from_dict and snapshot_of fetch the class from the
    // module when they run.
    m.attr("Ticket") = make_ticket_class();

    // The state lives in module attributes and not in C++ variables, so Python code can read and
    // replace it. The functions above fetch these by name, so renaming one here breaks them at run
    // time and not at compile time.
    m.attr("_DEFAULT_TENANT_KEY") = "_default";
    m.attr("_tickets_storage") = nb::dict();
    m.attr("_tenants_tickets") = nb::dict();
    m.attr("_path_stores") = nb::dict();
    m.attr("_pending_tool_files") = nb::list();
    m.attr("_protocol_prefix") = "TKT";
    nb::dict email_config;
    email_config["enabled"] = true;
    email_config["brand_color"] = "#4A90D9";
    email_config["brand_name"] = "Atendimento";
    email_config["sla_message"] = kDefaultSla;
    m.attr("_email_config") = email_config;
    m.attr("_allowed_ticket_types") = nb::none();
    // None means that no path has been settled yet. get_storage_path, store_for and
    // switch_module_file each test for it, so it must not start out as an empty path.
    m.attr("_storage_path") = nb::none();

    m.def("_ticket_to_dict", &ticket_to_dict, nb::arg("ticket"),
          nb::sig("def _ticket_to_dict(ticket: Ticket) -> dict[str, typing.Any]"),
          "The ticket file's entry of one ticket: 14 keys in file order, dates as ISO text.");
    m.def("_ticket_from_dict", &ticket_from_dict, nb::arg("ticket_data").none(),
          nb::sig("def _ticket_from_dict(ticket_data: dict[str, typing.Any]) -> Ticket"),
          "The ticket of one ticket-file entry; the entry is not changed.");
    m.def("_get_storage_path", &get_storage_path, nb::sig("def _get_storage_path() -> pathlib.Path"),
          "The ticket file: the configured path, else FEEDBACK_STORAGE_PATH, else feedback_tickets.json in the "
          "working directory (resolved once, then remembered).");
    m.def("_bucket_for", &bucket_for, nb::arg("tenant_id").none(),
          nb::sig("def _bucket_for(tenant_id: str | None) -> dict[str, Ticket]"),
          "The live bucket of a tenant: None, '' and '_default' select the default bucket.");
    m.def("_all_buckets", &all_buckets, nb::sig("def _all_buckets() -> dict[str, dict[str, Ticket]]"),
          "Every bucket holding a ticket, the default one first under '_default'.");
    // draw_again and store_add call the generator through this attribute, so replacing it on the
    // module also changes the numbers they draw.
    m.def("_gerar_protocolo", &gerar_protocolo, nb::arg("prefix").none() = nb::none(),
          nb::sig("def _gerar_protocolo(prefix: str | None = None) -> str"),
          "A new protocol number: prefix, '-', the local date as YYYYMMDD, '-', six upper-case hexadecimal "
          "characters.");
    m.def("_salvar_ticket", &salvar_ticket, nb::arg("ticket"), nb::kw_only(), nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _salvar_ticket(ticket: Ticket, *, tenant_id: str | None = None) -> None"),
          "Stores a ticket in its tenant's bucket under its upper-cased protocol number and rewrites the ticket "
          "file.");
    m.def("_buscar_ticket", &buscar_ticket, nb::arg("protocolo").none(), nb::kw_only(),
          nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _buscar_ticket(protocolo: str, *, tenant_id: str | None = None) -> Ticket | None"),
          "The tenant's ticket of that protocol number (any letter case), or None.");
    m.def("_listar_tickets", &listar_tickets, nb::arg("email").none() = nb::none(), nb::arg("status").none() = nb::none(),
          nb::kw_only(), nb::arg("tenant_id").none() = nb::none(),
          nb::sig("def _listar_tickets(email: str | None = None, status: str | None = None, *, "
                  "tenant_id: str | None = None) -> list[Ticket]"),
          "The tenant's tickets, filtered by e-mail and state (whole text, any letter case), newest first.");
    m.def("_save_tickets_to_file", &save_tickets_to_file, nb::sig("def _save_tickets_to_file() -> None"),
          "Writes every bucket to the ticket file; failures are logged.");
    m.def("_load_tickets_from_file", &load_tickets_from_file, nb::sig("def _load_tickets_from_file() -> None"),
          "Reads the ticket file into the buckets; failures are logged.");
    m.def("configure_feedback_storage", &configure_feedback_storage,
          nb::arg("protocol_prefix").none() = "TKT", nb::arg("email_brand_color").none() = "#4A90D9",
          nb::arg("email_brand_name").none() = "Atendimento", nb::arg("email_sla_message").none() = kDefaultSla,
          nb::arg("allowed_ticket_types").none() = nb::none(), nb::arg("storage_path").none() = nb::none(),
          nb::sig("def configure_feedback_storage(protocol_prefix: str = 'TKT', email_brand_color: str = '#4A90D9', "
                  "email_brand_name: str = 'Atendimento', email_sla_message: str = 'Retornaremos em até 24h úteis.', "
                  "allowed_ticket_types: list[str] | None = None, "
                  "storage_path: str | os.PathLike[str] | None = None) -> None"),
          "Sets the process-wide ticket settings: protocol prefix, e-mail branding, allowed ticket types and the "
          "ticket file. Every call sets all six.");

    m.def("_store_refresh", &store_refresh, nb::arg("storage_path").none(), nb::arg("first_use") = false,
          nb::sig("def _store_refresh(storage_path: str | os.PathLike[str] | None, first_use: bool = False) -> None"),
          "Reads the ticket file into the store of that file when it changed since this process last read or "
          "wrote it, or whenever the store holds no ticket (with first_use: only then); failures are logged. "
          "Blocking: for a worker thread.");
    m.def("_store_add", &store_add, nb::arg("ticket"), nb::arg("tenant_id").none(), nb::arg("prefix").none(),
          nb::arg("storage_path").none(),
          nb::sig("def _store_add(ticket: Ticket, tenant_id: str | None, prefix: str | None, "
                  "storage_path: str | os.PathLike[str] | None) -> typing.Callable[[], bool]"),
          "Files a new ticket under a protocol number its tenant does not hold yet; returns the file writer "
          "(blocking; True when the ticket reached the file).");
    m.def("_store_put", &store_put, nb::arg("ticket"), nb::arg("tenant_id").none(), nb::arg("storage_path").none(),
          nb::sig("def _store_put(ticket: Ticket, tenant_id: str | None, "
                  "storage_path: str | os.PathLike[str] | None) -> typing.Callable[[], bool]"),
          "Stores a ticket again and returns the file writer (blocking; True when the ticket reached the file).");
    m.def("_store_find", &store_find, nb::arg("protocolo").none(), nb::arg("tenant_id").none(),
          nb::arg("storage_path").none(),
          nb::sig("def _store_find(protocolo: str, tenant_id: str | None, "
                  "storage_path: str | os.PathLike[str] | None) -> Ticket | None"),
          "The tenant's ticket of that protocol number in the store of that file, or None.");
}
