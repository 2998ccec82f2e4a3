// Process settings: one mutable settings object read from the environment on first use,
// the per-agent provider choice, the handoff prompt prefix and the network-built notice.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.config.settings";

struct SettingSpec {
    const char* field;
    const char* env;
    const char* fallback;  // nullptr: None when the variable is unset
    bool secret;           // kept out of repr(), which ends up in logs and tracebacks
};

constexpr SettingSpec kSettings[] = {
    {"provider", "CORVEXA_PROVIDER", "openai", false},
    {"default_model", "CORVEXA_DEFAULT_MODEL", "gpt-4.1-mini", false},
    {"embedding_model", "CORVEXA_EMBEDDING_MODEL", "text-embedding-3-small", false},
    {"openai_api_key", "OPENAI_API_KEY", nullptr, true},
    {"azure_api_key", "AZURE_API_KEY", nullptr, true},
    {"azure_api_endpoint", "AZURE_API_ENDPOINT", nullptr, false},
    {"azure_api_version", "AZURE_API_VERSION", nullptr, false},
    {"azure_deployment_name", "AZURE_DEPLOYMENT_NAME", nullptr, false},
    {"custom_base_url", "CUSTOM_BASE_URL", nullptr, false},
    {"custom_api_key", "CUSTOM_API_KEY", nullptr, true},
    {"application_insights_connection_string", "APPLICATIONINSIGHTS_CONNECTION_STRING", nullptr, true},
};

nb::object module_state() { return cx::import(kModule); }

nb::object env_or(const char* name, const char* fallback) {
    auto v = cx::env_get(name);
    if (v) return nb::str(v->c_str(), v->size());
    if (fallback) return nb::str(fallback);
    return nb::none();
}

nb::object optional_str() { return cx::import("typing").attr("Optional")[cx::type_object(&PyUnicode_Type)]; }

nb::object field_spec(nb::handle field_fn, const char* name, nb::handle type, nb::handle default_value, bool secret) {
    nb::dict kw;
    kw["default"] = default_value;
    kw["repr"] = !secret;
    return nb::make_tuple(name, type, field_fn(**kw));
}

nb::object make_record(const char* qualname, nb::list specs, nb::dict ns, const char* doc) {
    nb::dict kw;
    kw["namespace"] = ns;
    nb::object cls = cx::import("dataclasses").attr("make_dataclass")(qualname, specs, **kw);
    cls.attr("__module__") = kModule;
    cls.attr("__qualname__") = qualname;
    cls.attr("__doc__") = doc;
    return cls;
}

void load_from_env(nb::handle settings) {
    for (const SettingSpec& s : kSettings) nb::setattr(settings, s.field, env_or(s.env, s.fallback));
}

nb::object get_config() {
    nb::object mod = module_state();
    nb::object current = mod.attr("_settings");
    if (!current.is_none()) return current;
    nb::object fresh = mod.attr("Settings")();
    load_from_env(fresh);
    mod.attr("_settings") = fresh;
    return fresh;
}

// Re-reads the environment into the same object, so every holder of it sees the change.
nb::object reload_config() {
    nb::object settings = get_config();
    load_from_env(settings);
    return settings;
}

void register_network_built() {
    nb::object mod = module_state();
    mod.attr("_networks_built") = nb::int_(nb::cast<long long>(mod.attr("_networks_built")) + 1);
}

std::string upper_provider(nb::handle self) {
    nb::object provider = self.attr("provider");
    nb::object text = provider.is_none() ? nb::str("") : nb::str(provider);
    return nb::cast<std::string>(text.attr("upper")());
}

nb::object provider_api_key(nb::object self) {
    nb::object key = self.attr("api_key");
    if (cx::truthy(key)) return key;
    std::string env = upper_provider(self) + "_API_KEY";
    return env_or(env.c_str(), nullptr);
}

nb::object provider_base_url(nb::object self) {
    nb::object url = self.attr("base_url");
    if (cx::truthy(url)) return url;
    std::string upper = upper_provider(self);
    std::string env = upper + "_BASE_URL";
    nb::object from_env = env_or(env.c_str(), nullptr);
    if (from_env.is_none() && upper == "AZURE") from_env = env_or("AZURE_API_ENDPOINT", nullptr);
    return from_env;
}

nb::object module_getattr(nb::str name) {
    // The SDK is imported on first use, so importing the settings stays light.
    if (nb::cast<std::string>(name) == "RECOMMENDED_PROMPT_PREFIX") {
        nb::object prefix = cx::import("agents.extensions.handoff_prompt").attr("RECOMMENDED_PROMPT_PREFIX");
        module_state().attr("RECOMMENDED_PROMPT_PREFIX") = prefix;
        return prefix;
    }
    cx::raise(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
}

}  // namespace

NB_MODULE(settings, m) {
    m.doc() = "Process settings (read from the environment on first use), per-agent provider choice, "
              "the handoff prompt prefix and the network-built notice.";
    nb::object field_fn = cx::import("dataclasses").attr("field");
    nb::object opt = optional_str();

    nb::list setting_specs;
    for (const SettingSpec& s : kSettings)
        setting_specs.append(field_spec(field_fn, s.field, opt, nb::none(), s.secret));
    m.attr("Settings") = make_record("Settings", setting_specs, nb::dict(),
                                     "Process-wide settings; attributes may be reassigned at run time.");

    nb::list provider_specs;
    provider_specs.append(field_spec(field_fn, "provider", cx::type_object(&PyUnicode_Type), nb::str("openai"), false));
    provider_specs.append(field_spec(field_fn, "model", opt, nb::none(), false));
    provider_specs.append(field_spec(field_fn, "api_key", opt, nb::none(), true));
    provider_specs.append(field_spec(field_fn, "base_url", opt, nb::none(), false));
    provider_specs.append(field_spec(field_fn, "api_version", opt, nb::none(), false));
    nb::object provider_config = make_record(
        "ProviderConfig", provider_specs, nb::dict(),
        "Per-agent model back-end: provider name, model, and optional key, base URL and API version "
        "(the key falls back to <PROVIDER>_API_KEY, the base URL to <PROVIDER>_BASE_URL).");
    cx::add_method(provider_config, "get_api_key",
                   nb::cpp_function(&provider_api_key, nb::arg("self"),
                                    "The configured key, else the <PROVIDER>_API_KEY variable, else None."));
    cx::add_method(provider_config, "get_base_url",
                   nb::cpp_function(&provider_base_url, nb::arg("self"),
                                    "The configured base URL, else the <PROVIDER>_BASE_URL variable "
                                    "(AZURE_API_ENDPOINT for azure), else None."));
    m.attr("ProviderConfig") = provider_config;

    m.attr("_settings") = nb::none();
    m.attr("_networks_built") = 0;
    m.def("get_config", &get_config, "The one settings object of the process (read from the environment on first use).");
    m.def("reload_config", &reload_config, "Re-read the environment into the settings object and return it.");
    m.def("_register_network_built", &register_network_built, "Notice that a network was built.");
    m.def("__getattr__", &module_getattr, nb::arg("name"));
}
