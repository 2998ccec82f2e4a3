// Model clients of the process: the one process-wide client of the configured back-end,
// the tracing policy for non-OpenAI back-ends, per-agent provider clients and models, and
// the removal of placeholder item ids before Responses requests.
#include "cx/bridge.hpp"
#include "cx/py.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char* kModule = "corvexa.utils.wirelane";

nb::object mod() { return cx::import(kModule); }
nb::object lg() { return mod().attr("logger"); }
nb::object settings() { return mod().attr("get_config")(); }

bool str_equals(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

std::string to_std(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// cx::raise formats through PyErr_FormatV, which takes ASCII formats only; these messages are Portuguese.
[[noreturn]] void raise_text(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}
[[noreturn]] void raise_text(PyObject* type, const char* utf8) { raise_text(type, nb::str(utf8)); }

// SHA-256 over the UTF-8 key, first 16 hex digits: tells keys apart without revealing them.
nb::object api_key_fingerprint(nb::object api_key) {
    cx::check_str(api_key, "api_key");
    nb::object digest = cx::import("hashlib").attr("sha256")(api_key.attr("encode")("utf-8")).attr("hexdigest")();
    return digest[nb::slice(nb::none(), nb::int_(16), nb::none())];
}

// A URL as it may appear in a log line: no user-info, query or fragment.
nb::object loggable_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()) || !cx::truthy(url)) return nb::borrow(url);
    nb::object parse = cx::import("urllib.parse");
    nb::object parts;
    try {
        parts = parse.attr("urlsplit")(url);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str("<unparseable url>");
    }
    nb::object netloc = parts.attr("netloc").attr("rpartition")("@")[2];
    return parse.attr("urlunsplit")(nb::make_tuple(parts.attr("scheme"), netloc, parts.attr("path"), "", ""));
}

// ----------------------------------------------------------------- tracing policy

bool keep_openai_tracing() { return cx::env_flag("CORVEXA_KEEP_OPENAI_TRACING"); }

void disable_azure_tracing() {
    static const std::pair<const char*, const char*> kDisableFlags[] = {
        {"OPENAI_TRACE_DISABLED", "true"},     {"OPENAI_TRACING_DISABLED", "true"},
        {"OPENAI_TELEMETRY_DISABLED", "true"}, {"OPENAI_TRACE", "false"},
        {"OPENAI_TELEMETRY", "false"},         {"OPENAI_TRACE_ENABLED", "false"},
        {"OPENAI_TRACING_ENABLED", "false"},   {"OPENAI_TELEMETRY_ENABLED", "false"},
        {"OPENAI_DISABLE_TRACING", "true"},    {"OPENAI_DISABLE_TELEMETRY", "true"},
        {"AGENTS_TRACE_DISABLED", "true"},     {"OPENAI_AGENTS_TRACE_DISABLED", "true"},
        // The one variable the agent SDK itself reads.
        {"OPENAI_AGENTS_DISABLE_TRACING", "true"},
    };
    nb::object environ = cx::import("os").attr("environ");
    for (const auto& [name, value] : kDisableFlags) {
        nb::str key(name);
        int present = PySequence_Contains(environ.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (!present) environ[key] = nb::str(value);
    }
}

void ensure_tracing_policy() {
    nb::object m = mod();
    if (cx::truthy(m.attr("_tracing_configured"))) return;
    nb::object cfg = settings();
    nb::object provider = cfg.attr("provider");
    bool foreign = str_equals(provider, "azure") || str_equals(provider, "custom");
    if (foreign && !cx::truthy(m.attr("_keep_openai_tracing")())) {
        m.attr("_disable_azure_tracing")();
        try {
            cx::import("agents").attr("set_tracing_disabled")(true);
            cx::log(lg(), cx::INFO, "openai-agents tracing disabled (provider=%s)", cfg.attr("provider"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            cx::log_exception(lg(), cx::ERROR, e.value(), "failed to disable openai-agents tracing");
        }
    }
    m.attr("_tracing_configured") = true;
}

// ----------------------------------------------------------------- process-wide client

nb::object get_provider() {
    nb::object provider = settings().attr("provider");
    for (const char* name : {"azure", "openai", "custom"})
        if (str_equals(provider, name)) return nb::str(name);
    return nb::str("openai");
}

nb::object maybe_wrap_generator_logprobs(nb::object client) {
    if (!cx::env_flag("CORVEXA_GENERATOR_LOGPROBS", {"on"})) return client;
    return cx::import("corvexa.verification.confidence").attr("LogprobCaptureClient")(client);
}

// The SDK's current default client, or None when this SDK keeps it elsewhere.
nb::object sdk_default_client() {
    nb::object shared = cx::getattr_or(cx::import("agents.models"), "_openai_shared", nb::none());
    if (shared.is_none()) return nb::none();
    nb::object getter = cx::getattr_or(shared, "get_default_openai_client", nb::none());
    return getter.is_none() ? nb::none() : getter();
}

// Agents whose model has no client of its own talk through `client`, on chat completions.
// Only an OpenAI key may go to the SDK's trace exporter.
void register_with_sdk(nb::handle client, bool key_is_openai) {
    nb::object agents = cx::import("agents");
    nb::dict kw;
    kw["use_for_tracing"] = key_is_openai;
    agents.attr("set_default_openai_client")(client, **kw);
    agents.attr("set_default_openai_api")("chat_completions");
    mod().attr("_registered_client") = client;
}

// Requests to the chat endpoints of a client pinned to a deployment go to that deployment,
// whatever model name the agent sends; embeddings keep routing by their model name.
nb::object route_to_deployment(nb::object client_ref, nb::object deployment, nb::object options, nb::kwargs kwargs) {
    nb::object client = client_ref();
    if (client.is_none()) cx::raise(PyExc_RuntimeError, "Azure client is gone");
    nb::object url = options.attr("url");
    bool chat = str_equals(url, "/chat/completions") || str_equals(url, "/completions");
    if (chat && !cx::truthy(nb::str(client.attr("base_url").attr("path")).attr("__contains__")("/deployments")))
        options.attr("url") = nb::str("/deployments/") + deployment + url;
    nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())));
    return cls.attr("_build_request")(client, options, **kwargs);
}

void pin_azure_deployment(nb::handle client, nb::handle deployment) {
    nb::object build = cx::getattr_or(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr()))),
                                       "_build_request", nb::none());
    if (build.is_none()) return;  // not an openai client: nothing to route
    nb::object router = mod().attr("_route_to_deployment");
    nb::object ref = cx::import("weakref").attr("ref")(client);
    // A weak reference: the client must not keep itself alive through its own attribute.
    nb::setattr(client, "_build_request", cx::import("functools").attr("partial")(router, ref, deployment));
}

void switch_off_azure_traces(nb::handle client) {
    try {
        nb::object traces = cx::getattr_or(client, "traces", nb::none());
        if (traces.is_none()) return;
        nb::object disable = cx::getattr_or(traces, "disable", nb::none());
        if (!disable.is_none()) disable();
        nb::object set_enabled = cx::getattr_or(traces, "set_enabled", nb::none());
        if (!set_enabled.is_none()) set_enabled(false);
        nb::setattr(client, "traces", nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

nb::object build_async_client() {
    nb::object m = mod();
    m.attr("_ensure_tracing_policy")();
    nb::object cfg = settings();
    nb::object provider = m.attr("get_provider")();
    nb::object wrap = m.attr("_maybe_wrap_generator_logprobs");

    if (str_equals(provider, "custom")) {
        if (!cx::truthy(cfg.attr("custom_base_url")))
            raise_text(PyExc_RuntimeError, "CUSTOM_BASE_URL não configurada.");
        if (!cx::truthy(cfg.attr("custom_api_key")))
            raise_text(PyExc_RuntimeError, "CUSTOM_API_KEY não configurada.");
        nb::dict kw;
        kw["api_key"] = cfg.attr("custom_api_key");
        kw["base_url"] = cfg.attr("custom_base_url");
        nb::object client = wrap(m.attr("AsyncOpenAI")(**kw));
        register_with_sdk(client, false);
        return client;
    }

    if (str_equals(provider, "azure")) {
        std::string missing;
        const std::pair<const char*, const char*> required[] = {
            {"AZURE_API_KEY", "azure_api_key"},
            {"AZURE_API_ENDPOINT", "azure_api_endpoint"},
            {"AZURE_API_VERSION", "azure_api_version"},
        };
        for (const auto& [label, field] : required) {
            if (cx::truthy(cfg.attr(field))) continue;
            if (!missing.empty()) missing += ", ";
            missing += label;
        }
        if (!missing.empty()) cx::raise(PyExc_RuntimeError, "Credenciais Azure OpenAI ausentes: %s", missing.c_str());
        nb::dict kw;
        kw["api_key"] = cfg.attr("azure_api_key");
        kw["azure_endpoint"] = cfg.attr("azure_api_endpoint");
        kw["api_version"] = cfg.attr("azure_api_version");
        nb::object azure = m.attr("AsyncAzureOpenAI")(**kw);
        nb::object deployment = cfg.attr("azure_deployment_name");
        if (cx::truthy(deployment)) {
            nb::setattr(azure, "azure_deployment", deployment);
            pin_azure_deployment(azure, deployment);
        }
        nb::object client = wrap(azure);
        register_with_sdk(client, false);
        switch_off_azure_traces(azure);
        return client;
    }

    if (!cx::truthy(cfg.attr("openai_api_key")))
        raise_text(PyExc_RuntimeError, "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    nb::dict kw;
    kw["api_key"] = cfg.attr("openai_api_key");
    nb::object client = wrap(m.attr("AsyncOpenAI")(**kw));
    nb::object capture_type = cx::import("corvexa.verification.confidence").attr("LogprobCaptureClient");
    int wrapped = PyObject_IsInstance(client.ptr(), capture_type.ptr());
    if (wrapped < 0) throw nb::python_error();
    if (wrapped) {
        register_with_sdk(client, true);
    } else {
        // Agents on the SDK's own client must use the configured (possibly rotated) key; a
        // client this module registered earlier is replaced so it stops serving them.
        nb::object agents = cx::import("agents");
        agents.attr("set_default_openai_key")(cfg.attr("openai_api_key"));
        nb::object registered = m.attr("_registered_client");
        if (!registered.is_none() && sdk_default_client().is(registered)) {
            agents.attr("set_default_openai_client")(client);
            m.attr("_registered_client") = client;
        }
    }
    return client;
}

void clear_client_cache() {
    nb::object m = mod();
    m.attr("get_async_client").attr("cache_clear")();
    m.attr("_tracing_configured") = false;
}

void rotate_credentials(nb::kwargs kwargs) {
    nb::object cfg = cx::import("corvexa.config.settings").attr("get_config")();
    std::string names;
    bool openai_key = false;
    for (auto [name, value] : kwargs) {
        if (!nb::hasattr(cfg, name)) cx::raise(PyExc_ValueError, "Unknown config field: %U", name.ptr());
        nb::setattr(cfg, name, value);
        if (!names.empty()) names += ", ";
        names += to_std(name);
        if (str_equals(name, "openai_api_key")) openai_key = true;
    }
    mod().attr("clear_client_cache")();
    cx::log(lg(), cx::INFO, "Credentials rotated for fields: %s", nb::str(names.c_str()));

    // Agents on the "openai" back-end do not go through the memoised client, so the new key is
    // handed to the SDK now rather than at the next build.
    if (!openai_key || !str_equals(mod().attr("get_provider")(), "openai")) return;
    nb::object key = cfg.attr("openai_api_key");
    if (!PyUnicode_Check(key.ptr()) || !cx::truthy(key)) return;
    cx::import("agents").attr("set_default_openai_key")(key);
    nb::object registered = mod().attr("_registered_client");
    if (registered.is_none() || !sdk_default_client().is(registered)) return;
    try {
        mod().attr("get_async_client")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::log(lg(), cx::WARNING, "model client not rebuilt after credential rotation (%s); next call retries",
                nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__"));
    }
}

// ----------------------------------------------------------------- per-agent clients

nb::object get_provider_client(nb::object provider_config) {
    nb::object resolve = cx::import("corvexa.providers.registry").attr("resolve_client_for_provider");
    nb::object base_url = provider_config.attr("get_base_url")();
    nb::object api_key = provider_config.attr("get_api_key")();
    nb::object provider = provider_config.attr("provider");
    if (api_key.is_none() || !cx::truthy(api_key)) {
        nb::object upper = nb::str(provider).attr("upper")();
        raise_text(PyExc_RuntimeError, nb::str("API key não encontrada para provider '") + nb::str(provider) +
                                           nb::str("'. Defina api_key no ProviderConfig ou a variável de ambiente ") +
                                           upper + nb::str("_API_KEY."));
    }
    nb::object m = mod();
    nb::object fingerprint = m.attr("_api_key_fingerprint")(api_key);

    bool has_url = PyUnicode_Check(base_url.ptr()) && cx::truthy(base_url);
    nb::object url_part = nb::str("default");
    if (has_url) {
        url_part = base_url;
        nb::object shown = loggable_url(base_url);
        // A URL carrying credentials keeps them out of the key, yet stays a distinct entry.
        if (!shown.equal(base_url)) url_part = shown + nb::str("#") + api_key_fingerprint(base_url);
    }
    nb::object cache_key = nb::str(provider) + nb::str("::") + url_part + nb::str("::") + fingerprint;

    nb::dict cache = nb::borrow<nb::dict>(m.attr("_provider_clients"));
    if (!cache.contains(cache_key)) {
        nb::object adapter = resolve(provider_config);
        if (!adapter.is_none()) {
            cache[cache_key] = adapter;
            cx::log(lg(), cx::INFO, "Using native adapter for provider '%s'", provider);
        } else {
            nb::dict kw;
            kw["api_key"] = api_key;
            if (has_url) kw["base_url"] = base_url;
            cache[cache_key] = m.attr("AsyncOpenAI")(**kw);
            cx::log(lg(), cx::INFO, "Created AsyncOpenAI client for provider '%s' (base_url=%s, key_fp=%s)", provider,
                    loggable_url(base_url), fingerprint);
        }
    }
    return cache[cache_key];
}

nb::object build_model_for_agent(nb::object provider_config) {
    nb::object provider_cls = cx::import("agents").attr("OpenAIProvider");
    nb::object m = mod();
    m.attr("_drop_placeholder_ids_on_responses_input")();
    nb::object client = m.attr("_get_provider_client")(provider_config);
    bool use_responses = str_equals(provider_config.attr("provider"), "openai");
    nb::dict kw;
    kw["openai_client"] = client;
    kw["use_responses"] = use_responses;
    return provider_cls(**kw).attr("get_model")(provider_config.attr("model"));
}

void clear_provider_clients() { nb::borrow<nb::dict>(mod().attr("_provider_clients")).clear(); }

// ----------------------------------------------------------------- placeholder ids

nb::object drop_placeholder_items(nb::handle input, nb::handle placeholder) {
    if (!PyList_Check(input.ptr())) return nb::borrow(input);
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(input)) {
        if (PyDict_Check(item.ptr())) {
            nb::object id = item.attr("get")("id");
            int same = PyObject_RichCompareBool(id.ptr(), placeholder.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (same) {
                nb::dict copy;
                for (nb::handle pair : item.attr("items")()) {
                    nb::object key = pair[0];
                    if (str_equals(key, "id")) continue;
                    copy[key] = pair[1];
                }
                out.append(copy);
                continue;
            }
        }
        out.append(item);
    }
    return out;
}

cx::Coro fetch_without_placeholders(nb::object original, nb::object placeholder, nb::tuple args, nb::dict kwargs) {
    nb::list call_args;
    for (nb::handle a : args) call_args.append(a);
    if (nb::len(call_args) >= 3) {
        call_args[2] = drop_placeholder_items(call_args[2], placeholder);
    } else if (kwargs.contains("input")) {
        kwargs["input"] = drop_placeholder_items(kwargs["input"], placeholder);
    }
    nb::object result = co_await cx::py_await(original(*nb::tuple(call_args), **kwargs));
    co_return result;
}

nb::object dropper_call(nb::object self, nb::args args, nb::kwargs kwargs) {
    nb::dict own = nb::borrow<nb::dict>(self.attr("__dict__"));
    nb::dict copy;
    for (auto [k, v] : kwargs) copy[k] = v;
    return cx::to_python(fetch_without_placeholders(own["__wrapped__"], own["_placeholder_id"], nb::tuple(args), copy),
                         "_fetch_response");
}

nb::object dropper_get(nb::object self, nb::object instance, nb::object owner) {
    if (instance.is_none()) return self;
    return cx::import("types").attr("MethodType")(self, instance);
}

void drop_placeholder_ids_on_responses_input() {
    nb::object placeholder = cx::import("agents.models.fake_id").attr("FAKE_RESPONSES_ID");
    nb::object model_cls = cx::import("agents.models.openai_responses").attr("OpenAIResponsesModel");
    if (PyObject_HasAttrString(model_cls.ptr(), "_remove_openai_responses_api_incompatible_fields")) return;
    nb::object current = model_cls.attr("_fetch_response");
    if (cx::truthy(cx::getattr_or(current, "_drops_placeholder_ids", nb::bool_(false)))) return;
    nb::object replacement = mod().attr("_PlaceholderIdDropper")();
    replacement.attr("_placeholder_id") = placeholder;
    replacement.attr("__wrapped__") = current;
    replacement.attr("__name__") = "_fetch_response";
    replacement.attr("_drops_placeholder_ids") = true;
    model_cls.attr("_fetch_response") = replacement;
}

nb::object make_dropper_type() {
    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "_PlaceholderIdDropper";
    ns["__doc__"] = "Responses request method that leaves placeholder item ids out of the input list.";
    nb::object cls = cx::type_object(&PyType_Type)("_PlaceholderIdDropper",
                                                   nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    cx::add_method(cls, "__call__", nb::cpp_function(&dropper_call, nb::arg("self"), nb::arg("args"), nb::arg("kwargs")));
    cx::add_method(cls, "__get__",
                   nb::cpp_function(&dropper_get, nb::arg("self"), nb::arg("instance").none(),
                                    nb::arg("owner").none() = nb::none()));
    return cls;
}

}  // namespace

NB_MODULE(wirelane, m) {
    m.doc() = "Model clients: the process-wide client of the configured back-end, per-agent provider clients "
              "and models, the tracing policy for non-OpenAI back-ends.";
    nb::object openai = cx::import("openai");
    m.attr("AsyncAzureOpenAI") = openai.attr("AsyncAzureOpenAI");
    m.attr("AsyncOpenAI") = openai.attr("AsyncOpenAI");
    m.attr("get_config") = cx::import("corvexa.config").attr("get_config");
    m.attr("logger") = cx::logger(kModule);

    nb::object typing = cx::import("typing");
    m.attr("Provider") = typing.attr("Literal")[nb::make_tuple("azure", "openai", "custom")];
    m.attr("AsyncClient") = typing.attr("Union")[nb::make_tuple(m.attr("AsyncAzureOpenAI"), m.attr("AsyncOpenAI"))];

    m.attr("_tracing_configured") = false;
    m.attr("_provider_clients") = nb::dict();
    m.attr("_registered_client") = nb::none();
    m.attr("_PlaceholderIdDropper") = make_dropper_type();

    m.def("get_provider", &get_provider,
          "The configured back-end: the settings' provider when it is \"azure\", \"openai\" or \"custom\", else "
          "\"openai\".");
    nb::object build = nb::cpp_function(&build_async_client, nb::name("get_async_client"),
                                        "The process-wide model client, built on first use and memoised.");
    nb::dict lru_kw;
    lru_kw["maxsize"] = 1;
    nb::object memoised = cx::import("functools").attr("lru_cache")(**lru_kw)(build);
    memoised.attr("__module__") = kModule;
    m.attr("get_async_client") = memoised;
    m.def("clear_client_cache", &clear_client_cache,
          "Forget the process-wide client; the next call rebuilds it and re-evaluates the tracing policy.");
    m.def("rotate_credentials", &rotate_credentials, nb::arg("kwargs"),
          "Assign settings by name (e.g. openai_api_key=...) and force the next client build.");
    m.def("_maybe_wrap_generator_logprobs", &maybe_wrap_generator_logprobs, nb::arg("client"));
    m.def("_ensure_tracing_policy", &ensure_tracing_policy);
    m.def("_keep_openai_tracing", &keep_openai_tracing);
    m.def("_disable_azure_tracing", &disable_azure_tracing);
    m.def("_route_to_deployment", &route_to_deployment, nb::arg("client_ref"), nb::arg("deployment"),
          nb::arg("options"), nb::arg("kwargs"));

    m.def("_api_key_fingerprint", &api_key_fingerprint, nb::arg("api_key"));
    m.def("_get_provider_client", &get_provider_client, nb::arg("provider_config"));
    m.def("build_model_for_agent", &build_model_for_agent, nb::arg("provider_config"),
          "An agent SDK model for a per-agent provider configuration, on a cached client.");
    m.def("clear_provider_clients", &clear_provider_clients, "Forget every cached per-agent provider client.");
    m.def("_drop_placeholder_ids_on_responses_input", &drop_placeholder_ids_on_responses_input);
}
