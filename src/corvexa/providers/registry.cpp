// Native provider clients: back-ends that the generic OpenAI-compatible client cannot reach
// as they are. Azure OpenAI routes by deployment and authenticates with an "api-key" header,
// so it gets its own client class.
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

nb::object azure_client(nb::handle provider_config) {
    nb::object key = provider_config.attr("get_api_key")();
    nb::object endpoint = provider_config.attr("get_base_url")();
    nb::object version = cx::getattr_or(provider_config, "api_version", nb::none());
    if (!cx::truthy(version)) version = cx::import("corvexa.config").attr("get_config")().attr("azure_api_version");

    std::string missing;
    auto note = [&](nb::handle value, const char* name) {
        if (cx::truthy(value)) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    note(key, "AZURE_API_KEY");
    note(endpoint, "AZURE_API_ENDPOINT");
    note(version, "AZURE_API_VERSION");
    if (!missing.empty()) cx::raise(PyExc_RuntimeError, "Credenciais Azure OpenAI ausentes: %s", missing.c_str());

    // No deployment here: each request names the agent's model, which Azure serves as the
    // deployment of that name.
    nb::dict kw;
    kw["api_key"] = key;
    kw["azure_endpoint"] = endpoint;
    kw["api_version"] = version;
    return cx::import("openai").attr("AsyncAzureOpenAI")(**kw);
}

nb::object resolve_client_for_provider(nb::object provider_config) {
    nb::object provider = provider_config.attr("provider");
    if (PyUnicode_Check(provider.ptr()) && provider.equal(nb::str("azure"))) return azure_client(provider_config);
    return nb::none();
}

}  // namespace

NB_MODULE(registry, m) {
    m.doc() = "Native clients for providers that the generic OpenAI-compatible client cannot serve.";
    m.def("resolve_client_for_provider", &resolve_client_for_provider, nb::arg("provider_config"),
          "A native client for the configuration's provider (Azure OpenAI), or None when the generic "
          "OpenAI-compatible client serves it.");
}
