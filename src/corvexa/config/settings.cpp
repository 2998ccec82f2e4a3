// Process settings: one mutable settings object read from the environment on first use,
// the per-agent provider choice, the handoff prompt prefix and the network-built notice.
//
// Environment values are kept as the interpreter's text (bytes that are not UTF-8 arrive
// surrogate-escaped, as in os.environ): they only pass through here, and the code that must
// use one as text (a request header, a variable name) checks it there.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

#include <vector>

namespace nb = nanobind;

namespace {

using cx::id;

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

nb::object env_or(const char* name, const char* fallback) {
    nb::object v = cx::env_text(name);
    if (!v.is_none()) return v;
    if (fallback) return nb::str(fallback);
    return nb::none();
}

void load_from_env(nb::handle settings) {
    for (const SettingSpec& s : kSettings) {
        nb::object value = env_or(s.env, s.fallback);
        if (PyObject_SetAttrString(settings.ptr(), s.field, value.ptr()) < 0) throw nb::python_error();
    }
}

nb::object get_config() {
    nb::handle mod = cx::here::module();
    nb::object current = cx::attr(mod, id<"_settings">());
    if (!current.is_none()) return current;
    nb::object fresh = cx::call(cx::attr(mod, id<"Settings">()));
    load_from_env(fresh);
    cx::set_attr(mod, id<"_settings">(), fresh);
    return fresh;
}

// Re-reads the environment into the same object, so every holder of it sees the change.
nb::object reload_config() {
    nb::object settings = get_config();
    load_from_env(settings);
    return settings;
}

void register_network_built() {
    // A network's start: the place to say which secret settings are too short to mask.
    cx::warn_short_secrets();
    nb::handle mod = cx::here::module();
    nb::object one = nb::int_(1);
    nb::object count = cx::checked(PyNumber_Add(cx::attr(mod, id<"_networks_built">()).ptr(), one.ptr()));
    cx::set_attr(mod, id<"_networks_built">(), count);
}

// "<PROVIDER><suffix>": the provider's name upper-cased, as the name of an environment variable.
// It must be a name the environment can hold: no NUL (which would end the name early and read
// another variable) and valid text (no lone surrogates).
nb::object provider_variable(nb::handle self, const char* suffix) {
    nb::object provider = cx::attr(self, id<"provider">());
    nb::object text = provider.is_none() ? nb::str("") : nb::str(provider);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        cx::raise(PyExc_UnicodeError, "provider %R is not valid text (it holds lone surrogates)", text.ptr());
    }
    if (std::char_traits<char>::length(utf8) != static_cast<size_t>(n))
        cx::raise(PyExc_ValueError, "provider %R must not contain NUL characters", text.ptr());
    nb::object upper = cx::call_method(text, id<"upper">());
    return cx::concat({upper, nb::str(suffix)});
}

nb::object provider_api_key(nb::object self) {
    nb::object key = cx::attr(self, id<"api_key">());
    if (cx::truthy(key)) {
        cx::add_secret_value(key);  // set after construction: masked from its first use
        return key;
    }
    return cx::env_text(provider_variable(self, "_API_KEY"));
}

nb::object provider_base_url(nb::object self) {
    nb::object url = cx::attr(self, id<"base_url">());
    if (cx::truthy(url)) {
        cx::add_secret_url(url);
        return url;
    }
    nb::object name = provider_variable(self, "_BASE_URL");
    nb::object from_env = cx::env_text(name);
    if (from_env.is_none() && PyUnicode_CompareWithASCIIString(name.ptr(), "AZURE_BASE_URL") == 0)
        from_env = cx::env_text("AZURE_API_ENDPOINT");
    return from_env;
}

nb::object module_getattr(nb::str name) {
    // The SDK is imported on first use, so importing the settings stays light.
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "RECOMMENDED_PROMPT_PREFIX") == 0) {
        nb::object prefix =
            cx::attr(cx::mod<"agents.extensions.handoff_prompt">(), id<"RECOMMENDED_PROMPT_PREFIX">());
        cx::set_attr(cx::here::module(), id<"RECOMMENDED_PROMPT_PREFIX">(), prefix);
        return prefix;
    }
    cx::raise(PyExc_AttributeError, "module '%s' has no attribute %R", cx::here::name, name.ptr());
}

nb::object optional_str() {
    return cx::checked(PyObject_GetItem(cx::attr(cx::mod<"typing">(), id<"Optional">()).ptr(),
                                        reinterpret_cast<PyObject*>(&PyUnicode_Type)));
}

}  // namespace

CX_MODULE_INIT(settings, m) {
    m.doc() = "Process settings (read from the environment on first use), per-agent provider choice, "
              "the handoff prompt prefix and the network-built notice.";
    nb::object opt = optional_str();

    std::vector<cx::Field> setting_fields;
    for (const SettingSpec& s : kSettings)
        setting_fields.push_back({s.field, opt, nb::none(), false, !s.secret});
    m.attr("Settings") = cx::make_dataclass(cx::here::name, "Settings", setting_fields, false, nb::dict(),
                                            "Process-wide settings; attributes may be reassigned at run time.");
    cx::mask_urls_in_repr(m.attr("Settings"));

    // The key and the URL's credentials given here join the masked values as the record is made.
    nb::dict provider_ns;
    provider_ns["__post_init__"] = cx::checked(PyInstanceMethod_New(
        nb::cpp_function(
            [](nb::object self) {
                cx::add_secret_value(cx::attr(self, id<"api_key">()));
                cx::add_secret_url(cx::attr(self, id<"base_url">()));
            },
            nb::name("__post_init__"), nb::arg("self"), nb::sig("def __post_init__(self) -> None"))
            .ptr()));
    nb::object provider_config = cx::make_dataclass(
        cx::here::name, "ProviderConfig",
        {
            {"provider", cx::type_object(&PyUnicode_Type), nb::str("openai")},
            {"model", opt, nb::none()},
            {"api_key", opt, nb::none(), false, /*repr=*/false},
            {"base_url", opt, nb::none()},
            {"api_version", opt, nb::none()},
        },
        false, provider_ns,
        "Per-agent model back-end: provider name, model, and optional key, base URL and API version "
        "(the key falls back to <PROVIDER>_API_KEY, the base URL to <PROVIDER>_BASE_URL).");
    cx::add_method(provider_config, "get_api_key",
                   nb::cpp_function(&provider_api_key, nb::name("get_api_key"), nb::arg("self"),
                                    nb::sig("def get_api_key(self) -> str | None"),
                                    "The configured key, else the <PROVIDER>_API_KEY variable, else None."));
    cx::add_method(provider_config, "get_base_url",
                   nb::cpp_function(&provider_base_url, nb::name("get_base_url"), nb::arg("self"),
                                    nb::sig("def get_base_url(self) -> str | None"),
                                    "The configured base URL, else the <PROVIDER>_BASE_URL variable "
                                    "(AZURE_API_ENDPOINT for azure), else None."));
    // A base URL written with credentials or a key in its query shows them masked.
    cx::mask_urls_in_repr(provider_config);

    m.attr("ProviderConfig") = provider_config;

    m.attr("_settings") = nb::none();
    m.attr("_networks_built") = 0;
    m.def("get_config", &get_config, nb::sig("def get_config() -> Settings"),
          "The one settings object of the process (read from the environment on first use).");
    m.def("reload_config", &reload_config, nb::sig("def reload_config() -> Settings"),
          "Re-read the environment into the settings object and return it.");
    m.def("_register_network_built", &register_network_built, "Notice that a network was built.");
    m.def("__getattr__", &module_getattr, nb::arg("name"));
}
