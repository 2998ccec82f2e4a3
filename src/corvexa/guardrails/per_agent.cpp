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
#include "cx/files.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <cerrno>

namespace nb = nanobind;
using cx::id;

namespace {

constexpr const char* kFileName = "guardrails_config.yaml";

// A client key names one folder directly under the templates root.
void check_client_key(nb::handle client) {
    cx::check_str(client, "client");
    const bool dots = PyUnicode_CompareWithASCIIString(client.ptr(), ".") == 0 ||
                      PyUnicode_CompareWithASCIIString(client.ptr(), "..") == 0;
    bool separator = false;
    for (const char* sep : {"/", "\\"}) {
        nb::str s(sep);
        const Py_ssize_t at = PyUnicode_Find(client.ptr(), s.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        separator = separator || at >= 0;
    }
    if (dots || separator || PyUnicode_GET_LENGTH(client.ptr()) == 0)
        cx::raise(PyExc_ValueError, "client must name one folder of the templates root, not %R", client.ptr());
}

nb::object config_path(nb::handle templates_root, nb::handle client) {
    check_client_key(client);
    nb::object root = templates_root.is_none() ? nb::str(".") : nb::borrow(templates_root);
    nb::object folder = cx::files::confined(root, client);
    return cx::call(cx::attr(cx::mod<"os.path">(), id<"join">()), folder, nb::str(kFileName));
}

nb::object yaml_loader() {
    nb::handle yaml = cx::mod<"yaml">();
    nb::object fast = cx::attr_opt(yaml, id<"CSafeLoader">());
    return fast.is_valid() ? fast : cx::attr(yaml, id<"SafeLoader">());
}

// The parsed file, or an invalid object when it does not exist.
nb::object read_config(nb::handle path) {
    nb::object text;
    try {
        nb::object file = cx::call_kw(cx::attr(cx::mod<"builtins">(), id<"open">()), {path},
                                      {{id<"encoding">(), nb::str("utf-8")}});
        try {
            text = cx::call_method(file, id<"read">());
        } catch (...) {
            cx::call_method(file, id<"close">());
            throw;
        }
        cx::call_method(file, id<"close">());
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return nb::object();
        throw;
    }
    nb::object data = cx::call_kw(cx::attr(cx::mod<"yaml">(), id<"load">()), {text}, {{id<"Loader">(), yaml_loader()}});
    if (data.is_none()) return nb::dict();
    if (!PyDict_Check(data.ptr()))
        cx::raise(PyExc_ValueError, "%s must hold a mapping, not %s", nb::cast<std::string>(nb::str(path)).c_str(),
                  cx::py_type_name(data).c_str());
    return data;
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
        nb::object err = cx::files::os_error(ENOENT, nb::cast<std::string>(nb::str(path)));
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw nb::python_error();
    }
}

nb::object get(nb::handle mapping, const char* key) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? nb::borrow(v) : nb::none();
}

nb::object optional_text(nb::handle mapping, const char* key, const std::string& where) {
    nb::object v = get(mapping, key);
    if (v.is_none()) return v;
    if (!PyUnicode_Check(v.ptr()))
        cx::raise(PyExc_ValueError, "%s: %s must be text, not %s", where.c_str(), key, cx::py_type_name(v).c_str());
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
        if (client.is_none()) client = nb::borrow<nb::tuple>(selected)[0];
        if (root.is_none()) root = nb::borrow<nb::tuple>(selected)[1];
    }
    nb::list guardrails;
    if (client.is_none()) return guardrails;
    nb::object path = config_path(root, client);
    nb::object config = read_config(path);
    if (!config.is_valid()) return guardrails;
    const std::string where = nb::cast<std::string>(nb::str(path));
    nb::object enabled = get(config, "enabled");
    if (!enabled.is_none() && !PyBool_Check(enabled.ptr()))
        cx::raise(PyExc_ValueError, "%s: enabled must be true or false", where.c_str());
    if (enabled.is(Py_False)) return guardrails;
    nb::object scopes = get(config, "agent_scopes");
    if (scopes.is_none()) return guardrails;
    if (!PyDict_Check(scopes.ptr())) cx::raise(PyExc_ValueError, "%s: agent_scopes must be a mapping", where.c_str());
    PyObject* found = PyDict_GetItemWithError(scopes.ptr(), scope_key(display_name).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return guardrails;
    }
    nb::object scope = nb::borrow(found);
    if (scope.is_none()) return guardrails;
    if (!PyDict_Check(scope.ptr()))
        cx::raise(PyExc_ValueError, "%s: the scope of %s must be a mapping", where.c_str(),
                  nb::cast<std::string>(nb::repr(display_name)).c_str());
    nb::object about = optional_text(scope, "about", where);
    if (about.is_none()) return guardrails;
    about = cx::call_method(about, id<"strip">());
    if (PyUnicode_GET_LENGTH(about.ptr()) == 0) return guardrails;

    nb::object model = optional_text(scope, "model", where);
    if (!cx::truthy(model) && !provider_name.is_none()) {
        nb::object per_provider = get(config, "provider_models");
        if (!per_provider.is_none() && !PyDict_Check(per_provider.ptr()))
            cx::raise(PyExc_ValueError, "%s: provider_models must be a mapping", where.c_str());
        if (!per_provider.is_none()) model = optional_text(per_provider, nb::cast<std::string>(nb::str(provider_name)).c_str(), where);
    }
    if (!cx::truthy(model)) model = optional_text(config, "model", where);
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
