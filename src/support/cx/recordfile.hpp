// JSON files of record stores (escalations, tickets): every bucket of a store written as one
// object with json.dump(..., indent=2, ensure_ascii=False) formatting, atomically, off the
// event loop and without the GIL.
//
//   // GIL held: take what the write needs from the Python objects (on a worker thread, with
//   // yield_gil, so that a large store does not hold up the event loop).
//   auto snap = cx::recordfile::take(kLayout, path, buckets, multi, record_type, on_skip, true);
//   // Anywhere (no GIL): format, keep an unreadable file aside, write atomically.
//   cx::recordfile::Outcome o = cx::recordfile::write(*snap, 0600);
//   // GIL held: the log lines of what happened.
//   cx::recordfile::report(logger, "ticket", *snap, o, "Erro ao salvar tickets no arquivo");
//
// Writes of one path never overlap, and a snapshot older than one already written is not
// written (the newer one holds its records). A file that could not be read is marked with
// mark_unreadable(); it is renamed aside before the first write over it.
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
    const char* const* fields;  // entry member names, in order (at most 32)
    int field_count;
    std::uint32_t date_fields;  // bit i set: field i is a date-time, written with isoformat()
    // Single-tenant layout: the member that holds the entries ({"tickets": {...}}), or nullptr
    // for entries at the top level.
    const char* single_member;
    bool upper_keys;    // record keys are written upper-cased (str.upper())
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
// "tenants": {...}}); otherwise the first bucket alone is written. `path` is the file as the
// operating system names it. Records of exactly `record_type` are read from their __dict__,
// others attribute by attribute. GIL held. With `yield_gil` (a snapshot taken on a worker
// thread), the GIL is let go now and then so that the event loop's thread is not held up; the
// buckets may then change meanwhile: a bucket that changes size is read again from a copy.
SnapshotPtr take(const Layout& layout, std::string path, nb::handle buckets, bool multi, nb::handle record_type,
                 const SkipFn& on_skip, bool yield_gil = false);

const std::string& path_of(const Snapshot& snap);

// The file text. No GIL needed.
std::string render(const Snapshot& snap);

struct Outcome {
    bool skipped = false;  // a newer snapshot of the same path was already written
    int error = 0;         // errno of the failed step; 0 on success
    const char* step = "";
    bool aside_tried = false;
    std::optional<std::string> aside;
    int aside_error = 0;
};

// Creates the missing parent folders (when the layout says so), keeps an unreadable file aside,
// then writes the snapshot atomically with `mode`. No GIL needed.
Outcome write(const Snapshot& snap, mode_t mode);

// write() with the GIL released around it, then report(). GIL held.
void write_and_report(const Snapshot& snap, mode_t mode, nb::handle logger, const char* what,
                      const char* failure_message);

// The log lines of a write: the file kept aside (ERROR), and `failure_message` (ERROR, with the
// OSError as exc_info) when the write failed. GIL held.
void report(nb::handle logger, const char* what, const Snapshot& snap, const Outcome& o, const char* failure_message);

// The file at `path` exists but could not be read: it is renamed aside before it is written over.
void mark_unreadable(const std::string& path);
bool is_unreadable(const std::string& path);

// The whole file, read without the GIL. Nothing when there is no file (errno ENOENT); throws
// the OSError of any other failure (GIL taken for that).
struct ReadResult {
    bool exists = false;
    int error = 0;
    std::string data;
};
ReadResult read(const std::string& path);  // no GIL needed

}  // namespace cx::recordfile
