// The input guardrails of a network's agents, from the client's guardrails_config.yaml:
//
//   enabled: true                  # optional; false turns every guardrail of the client off
//   model: gpt-4o-mini             # optional model of the guardrail agent
//   provider_models:               # optional model per provider of the guarded agent
//     azure: my-deployment
//   agent_scopes:
//     triage_agent:                # display name, lower-cased, spaces as underscores
//       about: "Faturas, pagamentos e cadastro da Acme Energia."
//       model: gpt-4o-mini         # optional, wins over the two above
//
// An agent whose scope has an `about` text gets the specialist guardrail judging each input
// against that scope; other agents get none.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/client.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/yamldoc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

namespace nb = nanobind;
using cx::id;

namespace {

constexpr const char* kFileName = "guardrails_config.yaml";

nb::object config_path(nb::handle templates_root, nb::handle client) {
    cx::client::check_key(client, "client");
    nb::object folder = cx::client::folder(templates_root.is_none() ? nb::handle(nb::str(".")) : templates_root,
                                           client, "client");
    return cx::call_method(cx::mod<"os.path">(), id<"join">(), folder, nb::str(kFileName));
}

// The parsed file, or an invalid object when it does not exist. Read without the GIL; a FIFO,
// device or oversized file is refused, never waited on.
nb::object read_config(nb::handle path) {
    std::string fs = cx::files::fs_path(path);
    cx::files::Content content;
    {
        cx::gil::Released unlocked;
        content = cx::files::read_whole(fs);
    }
    if (!content.exists) return nb::object();
    if (content.error) {
        nb::object err = cx::files::os_error(content.error, path);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw nb::python_error();
    }
    nb::object data = cx::yamldoc::load_file(content.data, path);
    if (data.is_none()) return nb::dict();
    if (!PyDict_Check(data.ptr()))
        cx::raise(PyExc_ValueError, "%U must hold a mapping, not %s", path.ptr(), cx::py_type_name(data).c_str());
    return data;
}

// The network builder asks once per agent, so the parse of a file that has settled is kept and
// reused while the file's version stays the same. A file changed in the last two seconds is
// parsed again on every call: its version could survive a rewrite within one tick of the file
// clock. The kept mapping is never handed out.
struct Kept {
    cx::files::Identity version;
    PyObject* config = nullptr;  // owned
};

// File path -> its kept parse; made on first use, kept for the interpreter's life.
std::unordered_map<std::string, Kept>* g_kept = nullptr;

void forget(std::unordered_map<std::string, Kept>& table, const std::string& fs) {
    auto it = table.find(fs);
    if (it == table.end()) return;
    PyObject* old = it->second.config;
    table.erase(it);
    Py_XDECREF(old);
}

nb::object read_config_settled(nb::handle path) {
    std::string fs = cx::files::fs_path(path);
    cx::files::Identity version;
    struct timespec now {};
    {
        cx::gil::Released unlocked;
        version = cx::files::identity_of(fs);
        ::clock_gettime(CLOCK_REALTIME, &now);
    }
    auto& table = *cx::kept(g_kept, [] { return new std::unordered_map<std::string, Kept>(); });
    if (auto it = table.find(fs); version.exists && it != table.end() && it->second.version == version)
        return nb::borrow(it->second.config);
    // Missing, unreadable or not a regular file: read_config says so, and nothing is kept.
    nb::object config = read_config(path);
    constexpr std::int64_t kSettled = 2000000000;
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (!config.is_valid() || !version.exists || now_ns - std::max(version.mtime_ns, version.ctime_ns) < kSettled) {
        forget(table, fs);
        return config;
    }
    Kept& slot = table[fs];  // looked up again: reading ran Python code
    PyObject* old = slot.config;
    slot = Kept{version, nb::object(config).release().ptr()};
    Py_XDECREF(old);
    return config;
}

nb::object load_guardrail_config(nb::handle templates_root, nb::handle client) {
    nb::object data = read_config(config_path(templates_root, client));
    return data.is_valid() ? data : nb::dict();
}

nb::object selection() { return cx::attr(cx::here::module(), id<"_selected_client">()); }

void set_guardrails_client(nb::handle client, nb::handle templates_root) {
    nb::object path = config_path(templates_root, client);
    cx::set_attr(cx::here::module(), id<"_selected_client">(), nb::make_tuple(client, templates_root));
    if (!read_config(path).is_valid()) {
        nb::object err = cx::files::os_error(ENOENT, path);
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw nb::python_error();
    }
}

nb::object get(nb::handle mapping, nb::handle key) { return cx::mapping_get(mapping, key); }

// `where` is the file's path (str); keys are Python text, so a NUL or a lone surrogate in a
// provider name is looked up as it is.
nb::object optional_text(nb::handle mapping, nb::handle key, nb::handle where) {
    nb::object v = get(mapping, key);
    if (v.is_none()) return v;
    if (!PyUnicode_Check(v.ptr()))
        cx::raise(PyExc_ValueError, "%U: %U must be text, not %s", where.ptr(), key.ptr(), cx::py_type_name(v).c_str());
    return v;
}

// "Triage Agent" -> "triage_agent"
nb::object scope_key(nb::handle display_name) {
    nb::object lower = cx::call_method(cx::call_method(display_name, id<"strip">()), id<"lower">());
    return cx::call_method(lower, id<"replace">(), nb::str(" "), nb::str("_"));
}

nb::object get_guardrails_for_agent(nb::handle display_name, nb::handle templates_root, nb::handle template_name,
                                    nb::handle provider_name) {
    cx::check_str(display_name, "agent_display_name");
    cx::check_exact_or_none(template_name, &PyUnicode_Type, "template_name");
    cx::check_exact_or_none(provider_name, &PyUnicode_Type, "provider_name");
    nb::object client = nb::borrow(template_name), root = nb::borrow(templates_root);
    nb::object selected = selection();
    if (!selected.is_none()) {
        auto [selected_client, selected_root] = cx::unpack_pair(selected);
        if (client.is_none()) client = selected_client;
        if (root.is_none()) root = selected_root;
    }
    nb::list guardrails;
    if (client.is_none()) return guardrails;
    nb::object path = config_path(root, client);
    nb::object config = read_config_settled(path);
    if (!config.is_valid()) return guardrails;
    nb::handle where = path;
    nb::object enabled = get(config, id<"enabled">());
    if (!enabled.is_none() && !PyBool_Check(enabled.ptr()))
        cx::raise(PyExc_ValueError, "%U: enabled must be true or false", where.ptr());
    if (enabled.is(Py_False)) return guardrails;
    nb::object scopes = get(config, id<"agent_scopes">());
    if (scopes.is_none()) return guardrails;
    if (!PyDict_Check(scopes.ptr())) cx::raise(PyExc_ValueError, "%U: agent_scopes must be a mapping", where.ptr());
    PyObject* found = PyDict_GetItemWithError(scopes.ptr(), scope_key(display_name).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return guardrails;
    }
    nb::object scope = nb::borrow(found);
    if (scope.is_none()) return guardrails;
    if (!PyDict_Check(scope.ptr()))
        cx::raise(PyExc_ValueError, "%U: the scope of %R must be a mapping", where.ptr(), display_name.ptr());
    nb::object about = optional_text(scope, id<"about">(), where);
    if (about.is_none()) return guardrails;
    about = cx::text_method(about, id<"strip">(), "about");
    if (PyUnicode_GET_LENGTH(about.ptr()) == 0) return guardrails;

    nb::object model = optional_text(scope, id<"model">(), where);
    if (!cx::truthy(model) && !provider_name.is_none()) {
        nb::object per_provider = get(config, id<"provider_models">());
        if (!per_provider.is_none() && !PyDict_Check(per_provider.ptr()))
            cx::raise(PyExc_ValueError, "%U: provider_models must be a mapping", where.ptr());
        if (!per_provider.is_none()) model = optional_text(per_provider, provider_name, where);
    }
    if (!cx::truthy(model)) model = optional_text(config, id<"model">(), where);
    if (!cx::truthy(model)) model = nb::none();

    nb::handle specialist = cx::mod<"corvexa.guardrails.specialist">();
    nb::object config_record = cx::call_kw(cx::attr(specialist, id<"SpecialistConfig">()), {},
                                           {{id<"scope">(), about}, {id<"model">(), model}});
    guardrails.append(
        cx::call_kw(cx::attr(specialist, id<"make_specialist_guardrail">()), {}, {{id<"config">(), config_record}}));
    return guardrails;
}

}  // namespace

CX_MODULE_INIT(per_agent, m) {
    m.doc() = "Input guardrails per agent of a client, from its guardrails_config.yaml.";
    m.attr("GUARDRAILS_CONFIG_FILE") = kFileName;
    m.attr("_selected_client") = nb::none();
    m.def("load_guardrail_config", &load_guardrail_config, nb::arg("templates_root").none(), nb::arg("client"),
          nb::sig("def load_guardrail_config(templates_root: str | os.PathLike[str] | None, client: str) -> "
                  "dict[str, typing.Any]"),
          "The client's guardrails_config.yaml as a mapping (empty when the file is missing or empty); its "
          "`agent_scopes` maps scope names to mappings with an `about` text. ValueError when the file holds "
          "anything but a mapping, or the client key leaves the templates root.");
    m.def("set_guardrails_client", &set_guardrails_client, nb::arg("client"), nb::kw_only(),
          nb::arg("templates_root").none() = nb::none(),
          nb::sig("def set_guardrails_client(client: str, *, templates_root: str | os.PathLike[str] | None = None) "
                  "-> None"),
          "Selects the client (and templates root) whose guardrails get_guardrails_for_agent uses when it is "
          "not told one. Raises FileNotFoundError when that client has no guardrails_config.yaml (the selection "
          "stands: its agents get no guardrails).");
    m.def("get_guardrails_for_agent", &get_guardrails_for_agent, nb::arg("agent_display_name"),
          nb::arg("templates_root").none() = nb::none(), nb::kw_only(), nb::arg("template_name").none() = nb::none(),
          nb::arg("provider_name").none() = nb::none(),
          nb::sig("def get_guardrails_for_agent(agent_display_name: str, templates_root: str | os.PathLike[str] | "
                  "None = None, *, template_name: str | None = None, provider_name: str | None = None) -> "
                  "list[agents.InputGuardrail[typing.Any]]"),
          "The input guardrails of the agent with this display name for the client `template_name` (default: "
          "the selected client): the specialist guardrail for the agent's scope in the client's "
          "guardrails_config.yaml, whose model is the scope's `model`, else the `provider_models` entry of "
          "`provider_name`, else the file's `model`. Empty when the client, its file or the agent's scope is "
          "missing, or the file says `enabled: false`.");
    cx::publish_builtins(m, {"load_guardrail_config", "set_guardrails_client", "get_guardrails_for_agent"});
}
