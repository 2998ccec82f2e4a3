// Native provider clients: back-ends that the generic OpenAI-compatible client cannot reach
// as they are. Azure OpenAI routes by deployment and authenticates with an "api-key" header,
// so it gets its own client class. The one Azure client builder of the package lives here:
// the per-agent clients and the process-wide client (corvexa.utils.wirelane) both use it.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/sdk.hpp"

#include <string>

namespace nb = nanobind;

namespace {

using cx::id;

bool str_equals(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Requests to the chat endpoints of a client pinned to a deployment go to that deployment,
// whatever model name the agent sends; embeddings keep routing by their model name.
nb::object route_to_deployment(nb::object client_ref, nb::object deployment, nb::object options, nb::kwargs kwargs) {
    nb::object client = cx::call(client_ref);
    if (client.is_none()) cx::raise(PyExc_RuntimeError, "Azure client is gone");
    nb::object url = cx::sdk::request_url(options);
    bool chat = str_equals(url, "/chat/completions") || str_equals(url, "/completions");
    if (chat) {
        nb::object path = nb::str(cx::attr(cx::attr(client, id<"base_url">()), id<"path">()));
        int pinned = PyUnicode_Find(path.ptr(), nb::str("/deployments").ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (pinned == -2) throw nb::python_error();
        if (pinned < 0) cx::sdk::set_request_url(options, cx::concat({nb::str("/deployments/"), deployment, url}));
    }
    return cx::sdk::call_client_build_request(client, options, kwargs);
}

void pin_deployment(nb::handle client, nb::handle deployment) {
    if (!cx::sdk::client_build_request(client).is_valid()) return;  // not an openai client: nothing to route
    nb::object router = cx::attr(cx::here::module(), id<"_route_to_deployment">());
    // A weak reference: the client must not keep itself alive through its own attribute.
    nb::object ref = cx::call(cx::mod_attr<"weakref", "ref">(), client);
    cx::sdk::pin_client_build_request(client, cx::call(cx::mod_attr<"functools", "partial">(), router, ref, deployment));
}

// A client object that offers trace switches gets them turned off: an Azure key never feeds traces.
void switch_off_traces(nb::handle client) {
    try {
        nb::object traces = cx::attr_opt(client, id<"traces">());
        if (!traces.is_valid() || traces.is_none()) return;
        if (nb::object disable = cx::attr_opt(traces, id<"disable">()); disable.is_valid()) cx::call(disable);
        if (nb::object set_enabled = cx::attr_opt(traces, id<"set_enabled">()); set_enabled.is_valid())
            cx::call(set_enabled, nb::bool_(false));
        cx::set_attr(client, id<"traces">(), nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A credential or URL goes into request headers and URLs: it must be text that UTF-8 can carry.
void check_text(nb::handle value, const char* param) {
    if (!PyUnicode_Check(value.ptr())) return;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) return;
    PyErr_Clear();
    cx::raise(PyExc_UnicodeError, "%s is not valid text (it holds undecodable bytes or lone surrogates)", param);
}

// The one Azure OpenAI client builder. With a deployment, chat requests go to it whatever model
// the agent names; without one, each request's model is the deployment Azure serves.
nb::object azure_client(nb::object api_key, nb::object endpoint, nb::object api_version, nb::object deployment,
                        nb::object client_class) {
    std::string missing;
    auto note = [&](nb::handle value, const char* name) {
        if (cx::truthy(value)) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    note(api_key, "AZURE_API_KEY");
    note(endpoint, "AZURE_API_ENDPOINT");
    note(api_version, "AZURE_API_VERSION");
    if (!missing.empty()) cx::raise(PyExc_RuntimeError, "Credenciais Azure OpenAI ausentes: %s", missing.c_str());
    check_text(api_key, "api_key");
    check_text(endpoint, "endpoint");
    check_text(api_version, "api_version");

    nb::handle cls = client_class.is_none() ? cx::mod_attr<"openai", "AsyncAzureOpenAI">() : client_class;
    nb::object client = cx::call_kw(cls, {}, {{id<"api_key">(), api_key}, {id<"azure_endpoint">(), endpoint},
                                               {id<"api_version">(), api_version}});
    if (cx::truthy(deployment)) {
        cx::set_attr(client, id<"azure_deployment">(), deployment);
        pin_deployment(client, deployment);
    }
    switch_off_traces(client);
    return client;
}

nb::object provider_azure_client(nb::handle provider_config) {
    nb::object key = cx::call_method(provider_config, id<"get_api_key">());
    nb::object endpoint = cx::call_method(provider_config, id<"get_base_url">());
    nb::object version = cx::attr_or(provider_config, id<"api_version">(), nb::none());
    if (!cx::truthy(version)) {
        nb::object settings = cx::call(cx::attr(cx::mod<"corvexa.config">(), id<"get_config">()));
        version = cx::attr(settings, id<"azure_api_version">());
    }
    // No deployment here: each request names the agent's model, which Azure serves as the
    // deployment of that name.
    return azure_client(key, endpoint, version, nb::none(), nb::none());
}

nb::object resolve_client_for_provider(nb::object provider_config) {
    nb::object provider = cx::attr(provider_config, id<"provider">());
    if (str_equals(provider, "azure")) return provider_azure_client(provider_config);
    return nb::none();
}

}  // namespace

CX_MODULE_INIT(registry, m) {
    m.doc() = "Native clients for providers that the generic OpenAI-compatible client cannot serve.";
    m.def("resolve_client_for_provider", &resolve_client_for_provider, nb::arg("provider_config"),
          "A native client for the configuration's provider (Azure OpenAI), or None when the generic "
          "OpenAI-compatible client serves it.");
    m.def("_azure_client", &azure_client, nb::arg("api_key").none(), nb::arg("endpoint").none(),
          nb::arg("api_version").none(), nb::kw_only(), nb::arg("deployment").none() = nb::none(),
          nb::arg("client_class").none() = nb::none(),
          "An Azure OpenAI client (client_class, default openai.AsyncAzureOpenAI); with a deployment, chat "
          "requests go to it whatever model they name.");
    m.def("_route_to_deployment", &route_to_deployment, nb::arg("client_ref"), nb::arg("deployment"),
          nb::arg("options"), nb::arg("kwargs"));
}
