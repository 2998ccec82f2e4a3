// The one mapping from the library's provider names to routing-prefixed model specs
// ("openai/<model>", "azure/<deployment>") for prompt and agent optimisers.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;

// Builds the model spec an optimiser hands to its router: a routing prefix joined to a model id or
// an Azure deployment name. Azure is settled in the function itself, while the other providers go
// through the prefix table that module init stores as a module attribute. The table is fetched
// again on each call, so a changed entry affects later calls.
nb::object compose_lm_model_string(nb::object provider, nb::object model, nb::object azure_deployment) {
    cx::check_str(provider, "provider");
    cx::check_str(model, "model");
    cx::check_exact_or_none(azure_deployment, &PyUnicode_Type, "azure_deployment");

    // None or an empty provider counts as "openai"; lowercasing lets "Azure" match the comparison
    // and the table's lowercase keys.
    nb::object resolved = cx::truthy(provider) ? cx::call_method(provider, id<"lower">()) : nb::str("openai");
    // Azure is routed by deployment name, not by model id.
    if (PyUnicode_CompareWithASCIIString(resolved.ptr(), "azure") == 0) {
        // An empty deployment counts as missing, so the model stands in: model "m" with deployment
        // "" gives "azure/m".
        bool has_deployment = !azure_deployment.is_none() && cx::truthy(azure_deployment);
        return cx::concat({nb::str("azure/"), has_deployment ? azure_deployment : model});
    }
    nb::object table = cx::attr(cx::here::module(), id<"_LITELLM_PREFIX">());
    // Unknown providers fall back to "openai/" instead of failing, so a misspelt name goes
    // unreported.
    nb::object prefix = cx::call_method(table, id<"get">(), resolved, nb::str("openai/"));
    return cx::concat({prefix, model});
}

}  // namespace

CX_MODULE_INIT(_enginetag, m) {
    m.doc() = "Model-spec strings (routing prefix plus model id) for optimisers, composed from provider names.";
    nb::dict table;
    table["openai"] = "openai/";
    table["azure"] = "azure/";
    table["anthropic"] = "anthropic/";
    table["gemini"] = "gemini/";
    // Routed through the "openai/" prefix, as "custom" is: "DeepSeek" with model "m" becomes
    // "openai/m".
    table["deepseek"] = "openai/";
    table["custom"] = "openai/";
    m.attr("_LITELLM_PREFIX") = table;
    m.def("compose_lm_model_string", &compose_lm_model_string, nb::arg("provider"), nb::arg("model"),
          nb::arg("azure_deployment").none() = nb::none(),
          "The routing-prefixed model spec: \"azure/<deployment or model>\" for Azure, else the provider's "
          "prefix (\"openai/\" for unknown providers) followed by the model.");
}
