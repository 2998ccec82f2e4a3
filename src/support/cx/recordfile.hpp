// JSON files of record stores (escalations, tickets): every bucket of a store written as one
// object with json.dump(..., indent=2, ensure_ascii=False) formatting, atomically, off the
// event loop and without the GIL; one file shared safely by the threads and the processes that
// use it.
//
//   class Tickets : public cx::recordfile::Store { ... };      // how records enter the buckets
//   Tickets store(...);
//   cx::recordfile::read_into(store, cx::recordfile::Mode::Merge, false);  // a lookup: see others' records
//   auto gen = cx::recordfile::committed(kLayout, store.file, bucket, record);  // a new record
//   auto gen = cx::recordfile::changed(kLayout, store.file, bucket, record);    // a changed one
//   cx::recordfile::Outcome o = cx::recordfile::save(store, gen);          // GIL held on entry
//   cx::recordfile::report(logger, "ticket", store.file, o, "Erro ao salvar tickets no arquivo");
//
// Sharing. Every write takes an exclusive lock (flock) on "<file>.lock" beside the store file;
// under it the store's stale temporary files are removed and the whole store is written
// atomically, but only over the version of the file that the written snapshot was merged with.
// When another process wrote meanwhile, that version is read and merged first: a record this
// process did not change since it last read the file is taken as the file holds it; a record
// it changed gets what it changed (measured against the version its holder had from the store,
// kept as the compact JSON of its values) applied to the file's copy, deeply: fields, nested values, list entries
// added, changed or removed; a record this process filed under a number drawn at random that
// another process saved first is filed under a new number (none free: its save fails). Wall-clock
// stamps decide nothing. A counter kept in the lock file tells
// versions of the file apart however coarse its times are. Lookups read the file again
// (without the lock) when it changed.
//
// Threads. A save first merges and takes its snapshot with no lock held (the store's code,
// a host's record code, may then use the store again), and writes under the lock only over
// the version it merged; when another write came in between, it holds the lock from the
// reading to the write (so that a slower writer still gets its turn). Reading a version into
// the store runs one thread at a time. A store call made, on the same thread, from code run
// while the lock or the reading is held raises RuntimeError at once instead of waiting for
// itself; what could not be read is told to the store (which logs it) after both are let go.
// A save whose records a later one already wrote is skipped. The functions here release the
// GIL while they wait and while they read, format and write; the store's own functions
// (Store) are called with the GIL held.
//
// Fork. A child starts with every store's state unlocked and holds none of the parent's lock
// descriptors; changes its parent had not written yet are not the child's: it never writes them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace cx::recordfile {
namespace nb = nanobind;

struct Layout {
    const char* const* fields;  // entry member names, in order (at most 16)
    int field_count;
    std::uint32_t date_fields;  // bit i set: field i is a date-time, written with isoformat()
    // Single-tenant layout: the member that holds the entries ({"tickets": {...}}), or nullptr
    // for entries at the top level.
    const char* single_member;
    bool upper_keys;    // record keys are written (and read back) upper-cased (str.upper())
    bool make_folders;  // missing parent folders are created (else a missing folder fails the write)
};

class Snapshot;
struct SnapshotDeleter {
    void operator()(Snapshot* s) const;  // takes the GIL for the references the snapshot holds
};
using SnapshotPtr = std::shared_ptr<Snapshot>;

// Called (GIL held) for each record left out because JSON cannot hold one of its values, and
// for a tenant key that cannot be a member name (then `record_key` is invalid).
using SkipFn = std::function<void(nb::handle tenant_key, nb::handle record_key)>;

// The snapshot of a store for one write. `buckets`: a dict of tenant key -> bucket (a dict of
// record key -> record), in file order; `multi` selects the multi-tenant layout ({"version": 2,
// "tenants": {...}}); otherwise the first bucket alone is written. `file` is the store file
// (resolved). Records of exactly `record_type` are read from their __dict__, others attribute by
// attribute. GIL held. With `yield_gil` (a snapshot taken on a worker thread), the GIL is let
// go now and then so that the event loop's thread is not held up; the buckets may then change
// meanwhile: a bucket that changes size is read again from a copy.
SnapshotPtr take(const Layout& layout, const std::string& file, nb::handle buckets, bool multi,
                 nb::handle record_type, const SkipFn& on_skip, bool yield_gil = false);

// The file text. No GIL needed.
std::string render(const Snapshot& snap);

// ----- a store and its file ----------------------------------------------------------------------

// What the file machinery asks of a store. Every member function is called with the GIL held.
class Store {
public:
    Store(const Layout& layout, std::string file) : layout(layout), file(std::move(file)) {}
    virtual ~Store() = default;

    const Layout& layout;
    const std::string file;  // the store file, resolved (cx::files::resolve)

    // The bucket of a tenant key of the file (None: the default tenant of a single-tenant
    // file), created when missing.
    virtual nb::object bucket(nb::handle tenant) = 0;
    // A record made from its parsed entry (a dict); raises for an entry that is not one.
    virtual nb::object record(nb::handle entry) = 0;
    // `record`, filed in `bucket` under a number drawn at random that another process saved
    // first (its entry now holds the other process's record), is filed again under a new
    // number of that bucket.
    virtual void draw_again(nb::handle bucket, nb::handle record) = 0;
    // Mode::Replace: empties what a file of this layout fills (`multi`: a multi-tenant file).
    virtual void reset(bool multi) = 0;
    // What could not be read: the whole file (`tenant` and `key` invalid), one tenant's records
    // (`key` invalid) or one entry; told once the reading is over. The store logs it; the file
    // is kept aside before it is next written over (a file over the bound: never).
    virtual void unreadable(nb::handle tenant, nb::handle key, nb::handle error) = 0;
    // The snapshot to write now, taken on the calling thread (nothing: it could not be taken,
    // and that was logged).
    virtual SnapshotPtr snapshot() = 0;
};

enum class Mode : std::uint8_t {
    Merge,    // the file's records join the store, as the file holds them, with this process's changes
    Replace,  // the store is reset, then every record of the file replaces the one of its key
};

struct Loaded {
    bool read = false;        // the file was read now
    bool exists = false;      // there was a file
    bool object = false;      // it held a JSON object of a known layout
    bool multi = false;       // the multi-tenant layout
    std::size_t members = 0;  // members of the top-level object
};

// Reads the store file into the store: when it changed since this process last read or wrote
// it, or whenever with `always` (unless it is a file already found unreadable). GIL held.
// RuntimeError when called from code that a reading of this store runs.
Loaded read_into(Store& store, Mode mode, bool always);

// A change of the store's buckets, before it is saved: returns its generation (for save()).
// With a record: it was filed under `key` of `bucket` with a number drawn at random, and is
// not in the file yet. GIL held.
std::uint64_t committed(const Layout& layout, const std::string& file, nb::handle bucket = nb::handle(),
                        nb::handle key = nb::handle(), nb::handle record = nb::handle());

// A caller saves `record` under `key` of `bucket`: what it changed since the record was handed
// to it or last saved (deeply: fields, nested values, list entries added, changed or removed)
// goes onto the copy the bucket holds now (the file's, when it was read meanwhile), and the
// record is filed there; at the save, onto the file's copy. Returns the generation (for
// save()). GIL held; Python code runs (the store's record()).
std::uint64_t changed(Store& store, nb::handle bucket, nb::handle key, nb::handle record);

// `record` (under `key` of `bucket`) is handed to a caller who may change it and save it again:
// what it holds now is kept, as the compact JSON of its values (without the member names), as the
// version its changes are measured against (unless one is kept already); it is let go once nobody
// but the store holds the record, at the next full collection or the store's next save or
// reading. GIL held.
void handed_out(const Layout& layout, const std::string& file, nb::handle bucket, nb::handle key,
                nb::handle record);

struct Outcome {
    bool skipped = false;  // a later save of the same store wrote these records already
    int error = 0;         // errno (or kSnapshotFailed) of the failed step; 0 on success
    const char* step = "";
    bool aside_tried = false;
    std::optional<std::string> aside;
    int aside_error = 0;
    bool ok() const { return error == 0; }
};
constexpr int kSnapshotFailed = -2001;  // the store could not give its snapshot (it logged why)
constexpr int kOverBound = -2002;       // the file is, or would be, larger than read_limit()
constexpr int kNoFreeNumber = -2003;    // a new record's number was taken and no free one could be drawn
constexpr int kForked = -2004;          // a record's own code forked during the save: the child never writes it

// Saves the store: merges the file's version (see Sharing), keeps a file found unreadable
// aside, and writes the store's snapshot atomically under the file lock, keeping the mode and
// group of the file it replaces (a new file: 0600). A file larger than read_limit(), or a
// snapshot that would make one, is refused (kOverBound) and the file left as it is. `generation` (from committed(),
// 0: none) lets a save whose records a later save already wrote be skipped. GIL held; let go
// while waiting, reading, formatting and writing.
Outcome save(Store& store, std::uint64_t generation);

// The log lines of a save: the file kept aside (ERROR), and `failure_message` (ERROR, with the
// OSError as exc_info; one naming CORVEXA_STORE_MAX_BYTES for kOverBound) when the write
// failed. GIL held.
void report(nb::handle logger, const char* what, const std::string& file, const Outcome& o,
            const char* failure_message);

// The largest store file read, in bytes: CORVEXA_STORE_MAX_BYTES when set to a positive whole
// number, else cx::files::kReadLimit (1 GiB); read once. GIL held.
std::size_t read_limit();

}  // namespace cx::recordfile
