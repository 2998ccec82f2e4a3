// Applier: read client YAML, apply Suggestion changes, write back with optional backup and
// dry_run; or write edited copies and a report to a review folder, and later promote the
// reviewed copies over the client's files.
//
// These files define a client's whole network, so every write goes through a unique temporary
// file beside its destination (fsync, then rename), keeping the mode of the file it stands for
// (and, for an edit in place, its owner and group; the edit runs under the file's lock);
// a file is rewritten only when an edit really changed its document; every path stays inside
// the client's own folder (client key, review folder and file names are single plain names,
// resolved and checked against their parent folder).
#include "cx/api.hpp"
#include "cx/client.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/yamldoc.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nb = nanobind;

namespace {

using cx::id;

constexpr const char* kReportFilename = "_suggestions_report.json";

nb::handle text_const(const char* s) { return cx::intern_forever(s); }

// ----- plain file work (no GIL needed) --------------------------------------------------------

using FileContent = cx::files::Content;

// The whole file (a FIFO, device or oversized file is refused, never waited on); a missing file
// is ENOENT.
FileContent read_whole(const std::string& path) {
    FileContent r = cx::files::read_whole(path);
    if (!r.exists && !r.error) r.error = ENOENT;
    return r;
}

// Permission bits a freshly created file gets from open(): 0666 without the process's umask.
// The umask is read from /proc, not set and restored, so no other thread sees it change.
mode_t new_file_mode() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

enum class Kind { missing, file, directory, link, other };

// lstat (follow = false) or stat; ENOENT/ENOTDIR/ELOOP read as missing, other errors returned.
Kind kind_of(const std::string& path, bool follow, int* error) {
    struct stat st;
    *error = 0;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return Kind::missing;
        *error = errno;
        return Kind::missing;
    }
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISREG(st.st_mode)) return Kind::file;
    if (S_ISDIR(st.st_mode)) return Kind::directory;
    return Kind::other;
}

// ----- the same, with the GIL and Python errors ----------------------------------------------

[[noreturn]] void raise_os(int error, const std::string& path) {
    nb::object exc = cx::files::os_error(error, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

Kind kind(const std::string& path, bool follow) {
    int error;
    Kind k;
    {
        cx::gil::Released unlocked;
        k = kind_of(path, follow, &error);
    }
    if (error) raise_os(error, path);
    return k;
}

bool is_dir(const std::string& path) {
    int error;
    cx::gil::Released unlocked;
    return kind_of(path, true, &error) == Kind::directory;
}

FileContent read_file(const std::string& path) {
    FileContent r;
    {
        cx::gil::Released unlocked;
        r = read_whole(path);
    }
    if (r.error) raise_os(r.error, path);
    return r;
}

void write_file(const std::string& path, std::string_view data, mode_t mode, gid_t group = static_cast<gid_t>(-1),
                uid_t owner = static_cast<uid_t>(-1)) {
    cx::files::WriteResult w;
    {
        cx::gil::Released unlocked;
        w = cx::files::write_atomic(path, data, mode, group, owner);
    }
    if (!w.ok()) raise_os(w.error, path);
}

// Takes the lock of the writers of `target` (another process's edit of it ends first), and
// removes what writers killed mid-write left beside it and beside its backup.
void lock_for_edit(cx::files::FileLock& lock, const std::string& target) {
    cx::files::lock_for_write(lock, target);
    cx::files::remove_stale_temps(target + ".bak");
}

std::string_view utf8_of(nb::handle text) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, static_cast<size_t>(size)};
}

// Content, permission bits and access/modification times of `from` onto `to`, which is replaced
// atomically (the metadata-keeping copy, without a window in which `to` is half written).
void copy_keeping_metadata(const std::string& from, const std::string& to) {
    FileContent src = read_file(from);
    write_file(to, src.data, src.st.st_mode & 07777);
    struct timespec times[2] = {src.st.st_atim, src.st.st_mtim};
    int rc;
    {
        cx::gil::Released unlocked;
        rc = ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0) raise_os(errno, to);
}

// ----- names and folders ------------------------------------------------------------------------

bool is_plain_name(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) return false;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 ||
        PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0)
        return false;
    return PyUnicode_FindChar(name.ptr(), '/', 0, n, 1) < 0 && PyUnicode_FindChar(name.ptr(), 0, 0, n, 1) < 0;
}

void require_plain_name(nb::handle name, const char* param) {
    if (!is_plain_name(name))
        cx::raise(PyExc_ValueError, "%s must be one plain folder name, not %R", param, name.ptr());
}

// Python's PurePath.suffix of a plain name.
bool has_suffix(nb::handle name, const char* suffix) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, -1);
    if (dot == -2) throw nb::python_error();
    if (dot <= 0 || dot >= n - 1) return false;
    nb::object tail = cx::checked(PyUnicode_Substring(name.ptr(), dot, n));
    return PyUnicode_CompareWithASCIIString(tail.ptr(), suffix) == 0;
}

bool is_yaml_name(nb::handle name) { return has_suffix(name, ".yaml") || has_suffix(name, ".yml"); }

// Why `yaml_file` cannot be edited, or an invalid object when it can.
nb::object yaml_name_problem(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return cx::checked(
            PyUnicode_FromFormat("yaml_file must be str, not %s", cx::py_type_name(name).c_str()));
    if (!is_plain_name(name) || !is_yaml_name(name))
        return cx::checked(PyUnicode_FromFormat(
            "yaml_file must be a plain YAML file name (name.yaml or name.yml), not %R", name.ptr()));
    return nb::object();
}

// `root / name` resolved (symbolic links followed), which must lie strictly inside `root`.
nb::object inner_folder(nb::handle root, nb::handle name, const char* param) {
    nb::object inner = cx::files::confined(root, name);
    nb::object base = cx::call_method(cx::mod<"os.path">(), id<"realpath">(), root);
    if (inner.equal(base))
        cx::raise(PyExc_ValueError, "%s %R names its parent folder itself, not a folder inside it", param, name.ptr());
    return inner;
}

// The client folder as the file system resolves it (cx/client.hpp: an operator's symbolic link
// for the folder is followed); the files edited are confined to it.
nb::object client_folder(nb::handle root, nb::handle client) {
    return cx::call_method(cx::mod<"os.path">(), id<"realpath">(), cx::client::folder(root, client, "client"));
}

std::string fs(nb::handle path) { return cx::files::fs_path(path); }

std::string child(const std::string& folder, nb::handle name) { return folder + "/" + fs(name); }

// ----- Python-side helpers ---------------------------------------------------------------------

using cx::is_mapping;

nb::object get(nb::handle mapping, nb::handle key) { return cx::mapping_get(mapping, key); }

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool equals(nb::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), text_const(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// payload[key] when truthy, else "", trimmed; it must be text.
nb::object trimmed_text(nb::handle payload, nb::handle key, const char* what) {
    nb::object v = get(payload, key);
    if (!cx::truthy(v)) return nb::str("");
    if (!PyUnicode_Check(v.ptr())) cx::raise(PyExc_TypeError, "%s must be str, not %s", what, cx::py_type_name(v).c_str());
    return cx::text_method(v, id<"strip">(), what);
}

void require_mapping(nb::handle v, const char* param) {
    if (!is_mapping(v)) cx::raise(PyExc_TypeError, "%s must be a mapping, not %s", param, cx::py_type_name(v).c_str());
}

nb::object error_status(const nb::python_error& e) {
    nb::object text = cx::checked(PyObject_Str(e.value().ptr()));
    return cx::concat({text_const("error: "), text});
}

// ----- edit rules -----------------------------------------------------------------------------
// Each answers whether the document changed. Everything that can fail is tried before the first
// change, so a rule that raises leaves the document as it was.

bool add_triage_keyword(nb::handle data, nb::handle payload) {
    nb::object agent = get(payload, id<"target_agent">());
    if (!cx::truthy(agent)) agent = nb::str("");
    nb::object keyword = trimmed_text(payload, id<"keyword">(), "keyword");
    if (!cx::truthy(agent) || PyUnicode_GET_LENGTH(keyword.ptr()) == 0) return false;
    if (PyObject_Hash(agent.ptr()) == -1) throw nb::python_error();

    nb::object keywords = get(data, id<"keywords">());
    if (!cx::truthy(keywords) || !is_mapping(keywords)) {
        keywords = nb::dict();
        set_item(data, id<"keywords">(), keywords);
    }
    nb::object entry = get(keywords, agent);
    if (is_mapping(entry)) {
        nb::object listed = get(entry, id<"keywords">());
        if (!cx::truthy(listed)) listed = nb::list();
        bool changed = false;
        if (!contains(listed, keyword)) {
            cx::call_method(listed, id<"append">(), keyword);
            changed = true;
        }
        set_item(entry, id<"keywords">(), listed);
        return changed;
    }
    if (PyList_Check(entry.ptr())) {
        if (contains(entry, keyword)) return false;
        if (PyList_Append(entry.ptr(), keyword.ptr()) < 0) throw nb::python_error();
        return true;
    }
    nb::list fresh;
    fresh.append(keyword);
    set_item(keywords, agent, fresh);
    return true;
}

bool add_escalation_trigger(nb::handle data, nb::handle payload) {
    nb::object phrase = trimmed_text(payload, id<"trigger_phrase">(), "trigger_phrase");
    if (PyUnicode_GET_LENGTH(phrase.ptr()) == 0) return false;

    nb::object triggers = get(data, id<"triggers">());
    if (!cx::truthy(triggers)) {
        triggers = nb::dict();
    } else if (!is_mapping(triggers)) {
        triggers = nb::dict();
        set_item(data, id<"triggers">(), triggers);
    }
    nb::object requests = get(triggers, id<"explicit_request">());
    if (!cx::truthy(requests)) requests = nb::list();
    bool changed = false;
    if (PyList_Check(requests.ptr()) && !contains(requests, phrase)) {
        if (PyList_Append(requests.ptr(), phrase.ptr()) < 0) throw nb::python_error();
        set_item(triggers, id<"explicit_request">(), requests);
        changed = true;
    }
    set_item(data, id<"triggers">(), triggers);
    return changed;
}

struct Outcome {
    bool handled = false;  // the change type is one this module applies
    bool changed = false;  // and its rule changed the document
};

Outcome apply_to_data(nb::handle data, nb::handle suggestion) {
    nb::object change_type = cx::attr(suggestion, id<"change_type">());
    nb::object payload = cx::attr_opt(suggestion, id<"payload">());
    if (!payload.is_valid() || !cx::truthy(payload)) payload = nb::dict();
    if (equals(change_type, "add_triage_keyword")) {
        require_mapping(payload, "payload");
        return {true, add_triage_keyword(data, payload)};
    }
    if (equals(change_type, "add_escalation_trigger")) {
        require_mapping(payload, "payload");
        return {true, add_escalation_trigger(data, payload)};
    }
    return {};
}

void apply_add_triage_keyword_py(nb::handle data, nb::handle payload) {
    require_mapping(data, "data");
    require_mapping(payload, "payload");
    add_triage_keyword(data, payload);
}

void apply_add_escalation_trigger_py(nb::handle data, nb::handle payload) {
    require_mapping(data, "data");
    require_mapping(payload, "payload");
    add_escalation_trigger(data, payload);
}

bool apply_suggestion_to_data_py(nb::handle data, nb::handle suggestion) {
    require_mapping(data, "data");
    return apply_to_data(data, suggestion).handled;
}

// ----- documents --------------------------------------------------------------------------------

struct Document {
    nb::object data;  // None when the file's top level is not a mapping
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

Document read_document(const std::string& path) {
    FileContent raw = read_file(path);
    nb::object text = cx::checked(PyUnicode_DecodeUTF8(raw.data.data(), static_cast<Py_ssize_t>(raw.data.size()), "strict"));
    nb::object data = cx::yamldoc::load(text, cx::checked(PyUnicode_DecodeFSDefaultAndSize(
                                                  path.data(), static_cast<Py_ssize_t>(path.size()))));
    if (!cx::truthy(data)) data = nb::dict();
    Document d;
    d.mode = raw.st.st_mode & 07777;
    d.owner = raw.st.st_uid;
    d.group = raw.st.st_gid;
    d.data = PyDict_Check(data.ptr()) ? data : nb::none();
    return d;
}

nb::object dump_document(nb::handle data) {
    return cx::call_kw(cx::attr(cx::mod<"yaml">(), id<"safe_dump">()), {data},
                       {{id<"allow_unicode">(), nb::bool_(true)},
                        {id<"default_flow_style">(), nb::bool_(false)},
                        {id<"sort_keys">(), nb::bool_(false)}});
}

// ----- grouping ---------------------------------------------------------------------------------

struct Group {
    nb::object file;  // the suggestions' yaml_file
    std::vector<Py_ssize_t> members;
};

// Suggestions grouped by yaml_file, groups in order of first occurrence, members in list order.
std::vector<Group> group_by_file(nb::handle items) {
    std::vector<Group> groups;
    nb::dict index;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object file = cx::attr(PyList_GET_ITEM(items.ptr(), i), id<"yaml_file">());
        if (PyUnicode_CheckExact(file.ptr())) {
            PyObject* at = PyDict_GetItemWithError(index.ptr(), file.ptr());
            if (!at && PyErr_Occurred()) throw nb::python_error();
            if (at) {
                groups[PyLong_AsSsize_t(at)].members.push_back(i);
                continue;
            }
            index[file] = nb::int_(static_cast<Py_ssize_t>(groups.size()));
        }
        groups.push_back({file, {i}});
    }
    return groups;
}

nb::object join_path(nb::handle folder, nb::handle name) {
    return cx::checked(PyNumber_TrueDivide(folder.ptr(), name.ptr()));
}

nb::list pairs_with(nb::handle items, nb::handle status) {
    nb::list out;
    for (nb::handle s : nb::borrow<nb::list>(items)) out.append(nb::make_tuple(s, status));
    return out;
}

// ----- in place ---------------------------------------------------------------------------------

nb::list apply_suggestions(nb::handle client, nb::handle suggestions, nb::handle templates_root, nb::handle dry_run_arg,
                           nb::handle backup_arg) {
    cx::check_str(client, "client");
    cx::check_list(suggestions, "suggestions");
    const bool dry_run = cx::truthy(dry_run_arg);
    const bool backup = cx::truthy(backup_arg);
    join_path(templates_root, client);
    nb::object client_real = client_folder(templates_root, client);
    const std::string folder = fs(client_real);

    nb::list items = nb::borrow<nb::list>(cx::checked(PyList_GetSlice(suggestions.ptr(), 0, PY_SSIZE_T_MAX)));
    if (!is_dir(folder)) return pairs_with(items, text_const("error: folder not found"));

    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<nb::object> status(static_cast<size_t>(n));
    auto set_all = [&](const Group& g, nb::handle text) {
        for (Py_ssize_t i : g.members)
            if (!status[i].is_valid()) status[i] = nb::borrow(text);
    };

    std::set<std::string> backed_up;
    for (const Group& g : group_by_file(items)) {
        if (nb::object problem = yaml_name_problem(g.file); problem.is_valid()) {
            set_all(g, cx::concat({text_const("error: "), problem}));
            continue;
        }
        std::string target;
        try {
            target = fs(cx::files::confined(client_real, g.file));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            set_all(g, error_status(e));
            continue;
        }
        if (kind(target, true) == Kind::missing) {
            set_all(g, text_const("skipped: file not found"));
            continue;
        }
        try {
            // Read, edit and replace under the lock: another process's edits are never lost.
            cx::files::FileLock lock;
            if (!dry_run) lock_for_edit(lock, target);
            Document doc = read_document(target);
            if (doc.data.is_none()) {
                set_all(g, text_const("error: invalid yaml structure"));
                continue;
            }
            std::vector<Py_ssize_t> changed;
            for (Py_ssize_t i : g.members) {
                try {
                    Outcome o = apply_to_data(doc.data, PyList_GET_ITEM(items.ptr(), i));
                    if (o.handled && o.changed) changed.push_back(i);
                    else status[i] = nb::borrow(text_const("skipped: no change"));
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    status[i] = error_status(e);
                }
            }
            if (changed.empty()) continue;
            nb::handle done = text_const("dry_run");
            if (!dry_run) {
                nb::object text = dump_document(doc.data);
                // The backup holds the file as it was before this call: one per file and call.
                // Two names may lead to one file (a link inside the client folder): still one backup.
                if (backup && !backed_up.count(target)) {
                    copy_keeping_metadata(target, target + ".bak");
                    backed_up.insert(target);
                }
                write_file(target, utf8_of(text), doc.mode, doc.group, doc.owner);
                done = text_const("applied");
            }
            for (Py_ssize_t i : changed) status[i] = nb::borrow(done);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            set_all(g, error_status(e));
        }
    }

    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::make_tuple(nb::handle(PyList_GET_ITEM(items.ptr(), i)), status[i]));
    return out;
}

// ----- review copies ----------------------------------------------------------------------------

nb::dict report_entry(nb::handle s) {
    nb::dict e;
    e[id<"yaml_file">()] = cx::attr(s, id<"yaml_file">());
    e[id<"agent_name">()] = cx::attr(s, id<"agent_name">());
    e[id<"change_type">()] = cx::attr(s, id<"change_type">());
    e[id<"reason">()] = cx::attr(s, id<"reason">());
    e[id<"payload">()] = cx::attr(s, id<"payload">());
    return e;
}

nb::dict write_suggestions_to_folder(nb::handle client, nb::handle suggestions, nb::handle templates_root,
                                     nb::handle suggested_subdir) {
    cx::check_str(client, "client");
    cx::check_list(suggestions, "suggestions");
    cx::check_str(suggested_subdir, "suggested_subdir");
    nb::object review_path = join_path(join_path(templates_root, client), suggested_subdir);
    require_plain_name(suggested_subdir, "suggested_subdir");
    nb::object report_path = join_path(review_path, text_const(kReportFilename));
    nb::object client_real = client_folder(templates_root, client);
    nb::object review_real = inner_folder(client_real, suggested_subdir, "suggested_subdir");
    const std::string folder = fs(client_real);
    const std::string review = fs(review_real);

    nb::list items = nb::borrow<nb::list>(cx::checked(PyList_GetSlice(suggestions.ptr(), 0, PY_SSIZE_T_MAX)));
    nb::dict result;
    result[id<"suggested_folder">()] = review_path;
    nb::list written;
    if (!is_dir(folder)) {
        result[id<"written_files">()] = written;
        result[id<"report_path">()] = report_path;
        result[id<"per_suggestion">()] = pairs_with(items, text_const("error: folder not found"));
        return result;
    }

    std::vector<Group> groups = group_by_file(items);
    cx::call_kw(cx::attr(cx::mod<"os">(), id<"makedirs">()), {review_real}, {{id<"exist_ok">(), nb::bool_(true)}});

    nb::list per_suggestion, entries;
    for (const Group& g : groups) {
        auto pair_all = [&](nb::handle text) {
            for (Py_ssize_t i : g.members)
                per_suggestion.append(nb::make_tuple(nb::handle(PyList_GET_ITEM(items.ptr(), i)), text));
        };
        if (nb::object problem = yaml_name_problem(g.file); problem.is_valid()) {
            pair_all(cx::concat({text_const("error: "), problem}));
            continue;
        }
        std::string source;
        try {
            source = fs(cx::files::confined(client_real, g.file));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            pair_all(error_status(e));
            continue;
        }
        if (kind(source, true) == Kind::missing) {
            pair_all(text_const("skipped: file not found"));
            continue;
        }
        try {
            Document doc = read_document(source);
            if (doc.data.is_none()) {
                pair_all(text_const("error: invalid yaml structure"));
                continue;
            }
            std::vector<bool> changed;
            bool any = false;
            for (Py_ssize_t i : g.members) {
                Outcome o = apply_to_data(doc.data, PyList_GET_ITEM(items.ptr(), i));
                changed.push_back(o.handled && o.changed);
                any = any || changed.back();
            }
            if (any) {
                nb::object text = dump_document(doc.data);
                // The copy keeps the client file's mode, so promotion does not widen it.
                write_file(child(review, g.file), utf8_of(text), doc.mode);
                written.append(g.file);
            }
            // Only now, with the copy in place, are its suggestions "written".
            for (size_t k = 0; k < g.members.size(); ++k) {
                nb::handle s = PyList_GET_ITEM(items.ptr(), g.members[k]);
                if (changed[k]) {
                    per_suggestion.append(nb::make_tuple(s, text_const("written")));
                    entries.append(report_entry(s));
                } else {
                    per_suggestion.append(nb::make_tuple(s, text_const("skipped: no change")));
                }
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            pair_all(error_status(e));
        }
    }

    nb::object now = cx::call_method(cx::mod_attr<"datetime", "datetime">(), id<"now">(),
                                     cx::attr(cx::mod_attr<"datetime", "timezone">(), id<"utc">()));
    nb::dict report;
    report[id<"generated_at">()] = cx::call_method(now, id<"isoformat">());
    report[id<"client">()] = client;
    report[id<"suggested_folder">()] = cx::checked(PyObject_Str(review_path.ptr()));
    report[id<"written_files">()] = written;
    report[id<"suggestions">()] = entries;
    nb::object json = cx::call_kw(cx::mod_attr<"json", "dumps">(), {report},
                                  {{id<"indent">(), nb::int_(2)}, {id<"ensure_ascii">(), nb::bool_(false)}});
    const std::string report_file = review + "/" + kReportFilename;
    struct stat st;
    mode_t mode = ::lstat(report_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();
    write_file(report_file, utf8_of(json), mode);

    result[id<"written_files">()] = written;
    result[id<"report_path">()] = report_path;
    result[id<"per_suggestion">()] = per_suggestion;
    return result;
}

// ----- promotion --------------------------------------------------------------------------------

nb::dict replace_originals_with_suggested(nb::handle client, nb::handle templates_root, nb::handle suggested_subdir,
                                          nb::handle remove_arg) {
    cx::check_str(client, "client");
    cx::check_str(suggested_subdir, "suggested_subdir");
    const bool remove_after = cx::truthy(remove_arg);
    join_path(join_path(templates_root, client), suggested_subdir);
    require_plain_name(suggested_subdir, "suggested_subdir");
    nb::object client_real = client_folder(templates_root, client);
    nb::object review_real = inner_folder(client_real, suggested_subdir, "suggested_subdir");
    const std::string folder = fs(client_real);
    const std::string review = fs(review_real);

    nb::list replaced, errors;
    nb::dict result;
    result[id<"replaced_files">()] = replaced;
    result[id<"errors">()] = errors;
    if (!is_dir(review)) {
        errors.append(text_const("suggested folder not found"));
        return result;
    }

    nb::handle separator = text_const(": ");
    nb::object names = cx::call(cx::attr(cx::mod<"os">(), id<"listdir">()), review_real);
    for (nb::handle name : names) {
        if (!is_yaml_name(name) || PyUnicode_CompareWithASCIIString(name.ptr(), kReportFilename) == 0) continue;
        const std::string source = child(review, name);
        Kind k = kind(source, false);
        if (k == Kind::link) {
            errors.append(cx::concat({name, separator, text_const("skipped: symbolic link in the review folder")}));
            continue;
        }
        if (k != Kind::file) continue;
        const std::string target = folder + "/" + fs(name);
        try {
            Kind existing = kind(target, false);
            if (existing == Kind::link) {
                errors.append(cx::concat({name, separator, text_const("skipped: the client file is a symbolic link")}));
                continue;
            }
            cx::files::FileLock lock;
            lock_for_edit(lock, target);
            if (existing != Kind::missing) copy_keeping_metadata(target, target + ".bak");
            copy_keeping_metadata(source, target);
            replaced.append(name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object text = cx::checked(PyObject_Str(e.value().ptr()));
            errors.append(cx::concat({name, separator, text}));
        }
    }

    if (remove_after && PyList_GET_SIZE(replaced.ptr()) > 0) {
        // The folder as named inside the client folder: a symbolic link there is refused by rmtree
        // rather than followed.
        nb::object lexical = cx::call_method(cx::mod<"os.path">(), id<"join">(), client_real, suggested_subdir);
        try {
            cx::call(cx::attr(cx::mod<"shutil">(), id<"rmtree">()), lexical);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object text = cx::checked(PyObject_Str(e.value().ptr()));
            errors.append(cx::concat({text_const("remove_suggested_after: "), text}));
        }
    }
    return result;
}

}  // namespace

CX_MODULE_INIT(applier, m) {
    m.doc() =
        "Applier: read client YAML, apply Suggestion changes, write back with optional backup and dry_run.\n\n"
        "It can also write the edited files to a review folder with a report, and promote the reviewed copies "
        "over the client's files.";
    cx::mod<"yaml">();
    m.attr("Suggestion") = cx::mod_attr<"corvexa.tuning.suggestions", "Suggestion">();
    m.attr("REPORT_FILENAME") = kReportFilename;

    m.def("_apply_add_triage_keyword", &apply_add_triage_keyword_py, nb::arg("data").none(), nb::arg("payload").none(),
          nb::sig("def _apply_add_triage_keyword(data: dict[str, typing.Any], payload: dict[str, typing.Any]) -> None"),
          "File payload['keyword'] under payload['target_agent'] in the document's keywords mapping.");
    m.def("_apply_add_escalation_trigger", &apply_add_escalation_trigger_py, nb::arg("data").none(),
          nb::arg("payload").none(),
          nb::sig("def _apply_add_escalation_trigger(data: dict[str, typing.Any], payload: dict[str, typing.Any]) "
                  "-> None"),
          "Add payload['trigger_phrase'] to the document's triggers.explicit_request list.");
    m.def("_apply_suggestion_to_data", &apply_suggestion_to_data_py, nb::arg("data").none(),
          nb::arg("suggestion").none(),
          nb::sig("def _apply_suggestion_to_data(data: dict[str, typing.Any], "
                  "suggestion: corvexa.tuning.suggestions.Suggestion) -> bool"),
          "Apply one suggestion to the loaded document in place; True when its change type is one this module "
          "applies.");
    m.def("apply_suggestions", &apply_suggestions, nb::arg("client").none(), nb::arg("suggestions").none(),
          nb::arg("templates_root").none(), nb::arg("dry_run").none() = true, nb::arg("backup").none() = true,
          nb::sig("def apply_suggestions(client: str, suggestions: list[corvexa.tuning.suggestions.Suggestion], "
                  "templates_root: pathlib.Path, dry_run: object = True, backup: object = True) "
                  "-> list[tuple[corvexa.tuning.suggestions.Suggestion, str]]"),
          "Apply suggestions to client YAML files under templates_root / client.\n\n"
          "client: Client key (folder name under templates_root).\n"
          "suggestions: List of Suggestion from run_analysis.\n"
          "templates_root: Root path containing client template folders.\n"
          "dry_run: If True, do not write files; return would-be applied list.\n"
          "backup: If True and not dry_run, copy each file to .bak before writing.\n\n"
          "Returns one (suggestion, status) pair per suggestion, in order; status is \"applied\", \"dry_run\", "
          "\"skipped: ...\" or \"error: ...\". A file is rewritten, and backed up once, only when its document "
          "changed.");
    m.def("write_suggestions_to_folder", &write_suggestions_to_folder, nb::arg("client").none(),
          nb::arg("suggestions").none(), nb::arg("templates_root").none(),
          nb::arg("suggested_subdir").none() = "_suggested",
          nb::sig("def write_suggestions_to_folder(client: str, suggestions: "
                  "list[corvexa.tuning.suggestions.Suggestion], templates_root: pathlib.Path, "
                  "suggested_subdir: str = '_suggested') -> dict[str, typing.Any]"),
          "Write modified YAMLs to a suggested subfolder for user review. Originals are unchanged.\n\n"
          "client: Client key (folder name under templates_root).\n"
          "suggestions: List of Suggestion from run_analysis.\n"
          "templates_root: Root path containing client template folders.\n"
          "suggested_subdir: name of the review subfolder under the client folder.\n\n"
          "Returns suggested_folder, written_files, report_path and per_suggestion.");
    m.def("replace_originals_with_suggested", &replace_originals_with_suggested, nb::arg("client").none(),
          nb::arg("templates_root").none(), nb::arg("suggested_subdir").none() = "_suggested",
          nb::arg("remove_suggested_after").none() = false,
          nb::sig("def replace_originals_with_suggested(client: str, templates_root: pathlib.Path, "
                  "suggested_subdir: str = '_suggested', remove_suggested_after: object = False) "
                  "-> dict[str, list[str]]"),
          "Copy YAML files from client/suggested_subdir to client/, overwriting originals.\n\n"
          "Does not copy the report file. Call after user has reviewed the suggested folder.\n\n"
          "client: Client key (folder name under templates_root).\n"
          "templates_root: Root path containing client template folders.\n"
          "remove_suggested_after: If True, remove suggested_subdir after copying.\n\n"
          "Each replaced client file is first backed up beside itself (name + \".bak\"); symbolic links are "
          "skipped.");
}
