// Model clients of the process: the one process-wide client of the configured back-end, the
// tracing policy for non-OpenAI back-ends, per-agent provider clients and models, and the
// removal of placeholder item ids before Responses requests.
//
// A client's connections belong to the event loop that opened them, so every client is kept per
// running loop: each loop gets its own, built on its first use there (calls outside any running
// loop share one more set). What the SDK and the agents' models hold is a loop-following client
// (`_LoopClient`), which hands every attribute access to the current loop's client. A loop's
// clients are closed on that loop when it shuts down its async generators (asyncio.run and
// asyncio.Runner do), and the loop's entry is dropped when the loop is found closed.
//
// Seams: a host or a test may replace these module functions, and every step here goes through
// the module's attribute: get_config, get_provider, clear_client_cache, _keep_openai_tracing,
// _disable_azure_tracing, _maybe_wrap_generator_logprobs, _get_provider_client,
// _api_key_fingerprint, and the client classes AsyncOpenAI and AsyncAzureOpenAI. While a seam
// still holds the function this module exported, the C++ function is called directly.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/digest.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/sdk.hpp"
#include "cx/secrets.hpp"

#include <string>

namespace nb = nanobind;

namespace {

using cx::id;

// ----------------------------------------------------------------- seams

// The function object this module exported under a seam's name, kept for the identity check.
template <cx::Lit Name>
struct Exported {
    static inline PyObject* fn = nullptr;
};

template <cx::Lit Name>
void export_seam(nb::module_& m, nb::object fn) {
    Exported<Name>::fn = nb::object(fn).release().ptr();  // kept for the interpreter's life
    cx::set_attr(m, id<Name>(), fn);
}

// The replacement a host installed under the seam's name, or an invalid object when the module
// still holds its own function.
template <cx::Lit Name>
nb::object replaced() {
    nb::object current = cx::here::seam<Name>();
    if (current.ptr() == Exported<Name>::fn) return {};
    return current;
}

nb::handle self_module() { return cx::here::module(); }

nb::object settings() { return cx::call(cx::here::seam<"get_config">()); }

bool str_equals(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// PyErr_SetObject keeps a non-ASCII message as the Python text it is (these are Portuguese).
[[noreturn]] void raise_text(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}
[[noreturn]] void raise_text(PyObject* type, const char* utf8) { raise_text(type, nb::str(utf8)); }

// A setting that goes into a request (key, URL, version) must be text UTF-8 can carry; an
// environment value with undecodable bytes reaches the settings surrogate-escaped.
nb::object setting_text(nb::handle cfg, nb::handle field, const char* variable) {
    nb::object value = cx::attr(cfg, field);
    if (PyUnicode_Check(value.ptr()) && !PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) {
        PyErr_Clear();
        cx::raise(PyExc_UnicodeError, "%U (%s) is not valid text (it holds undecodable bytes or lone surrogates)",
                  field.ptr(), variable);
    }
    return value;
}

// SHA-256 over the UTF-8 key, first 16 hex digits: tells keys apart without revealing them.
nb::object api_key_fingerprint(nb::object api_key) {
    cx::check_str(api_key, "api_key");
    PyObject* raw = PyUnicode_AsUTF8String(api_key.ptr());
    if (!raw) {
        PyErr_Clear();
        cx::raise(PyExc_UnicodeError, "api_key is not valid text (it holds undecodable bytes or lone surrogates)");
    }
    nb::object data = nb::steal(raw);
    std::string hex = cx::sha256_hex({PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))});
    return nb::str(hex.data(), 16);
}

nb::object fingerprint_of(nb::handle api_key) {
    if (nb::object f = replaced<"_api_key_fingerprint">(); f.is_valid()) return cx::call(f, api_key);
    return api_key_fingerprint(nb::borrow(api_key));
}

// A URL as it may appear in a log line: no user-info, query or fragment.
nb::object loggable_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()) || PyUnicode_GET_LENGTH(url.ptr()) == 0) return nb::borrow(url);
    nb::handle parse = cx::mod<"urllib.parse">();
    nb::object parts;
    try {
        parts = cx::call(cx::attr(parse, id<"urlsplit">()), url);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str("<unparseable url>");
    }
    nb::object netloc = cx::call_method(cx::attr(parts, id<"netloc">()), id<"rpartition">(), nb::str("@"));
    nb::object host = cx::checked(PySequence_GetItem(netloc.ptr(), 2));
    nb::object empty = nb::str("");
    nb::object joined = nb::make_tuple(cx::attr(parts, id<"scheme">()), host, cx::attr(parts, id<"path">()), empty, empty);
    return cx::call(cx::attr(parse, id<"urlunsplit">()), joined);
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
    nb::handle environ = cx::mod_attr<"os", "environ">();
    for (const auto& [name, value] : kDisableFlags) {
        nb::str key(name);
        int present = PySequence_Contains(environ.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (!present && PyObject_SetItem(environ.ptr(), key.ptr(), nb::str(value).ptr()) < 0)
            throw nb::python_error();
    }
}

void ensure_tracing_policy() {
    nb::handle m = self_module();
    if (cx::truthy(cx::attr(m, id<"_tracing_configured">()))) return;
    nb::object cfg = settings();
    nb::object provider = cx::attr(cfg, id<"provider">());
    bool foreign = str_equals(provider, "azure") || str_equals(provider, "custom");
    if (foreign) {
        nb::object keep_fn = replaced<"_keep_openai_tracing">();
        bool keep = keep_fn.is_valid() ? cx::truthy(cx::call(keep_fn)) : keep_openai_tracing();
        if (!keep) {
            if (nb::object f = replaced<"_disable_azure_tracing">(); f.is_valid()) cx::call(f);
            else disable_azure_tracing();
            try {
                cx::call(cx::attr(cx::mod<"agents">(), id<"set_tracing_disabled">()), nb::bool_(true));
                cx::log(cx::here::logger(), cx::INFO, "openai-agents tracing disabled (provider=%s)", provider);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                cx::log_exception(cx::here::logger(), cx::ERROR, e.value(), "failed to disable openai-agents tracing");
            }
        }
    }
    cx::set_attr(m, id<"_tracing_configured">(), nb::bool_(true));
}

// ----------------------------------------------------------------- clients per event loop

// The clients of one loop: `clients` maps each loop-following client to the client built for
// this loop; `retired` keeps clients a reset forgot until the loop shuts down, so requests in
// flight on them finish.
nb::object new_loop_clients() {
    nb::object state = cx::call(cx::attr(self_module(), id<"_LoopClients">()));
    cx::set_attr(state, id<"clients">(), nb::dict());
    cx::set_attr(state, id<"retired">(), nb::list());
    return state;
}

nb::object loop_map() { return cx::attr(self_module(), id<"_loop_clients">()); }

// The loops of the map still alive. keyrefs() copies the keys in one step: iterating the map
// itself fails when another thread's loop adds its entry meanwhile.
nb::list loops_of(nb::handle map) {
    nb::list loops;
    for (nb::handle ref : cx::call_method(map, id<"keyrefs">())) {
        nb::object loop = cx::call(ref);
        if (!loop.is_none()) loops.append(loop);
    }
    return loops;
}

// Loops found closed lose their entry: their clients cannot be closed any more and go with it.
void forget_closed_loops(nb::handle map) {
    for (nb::handle loop : loops_of(map))
        if (cx::truthy(cx::call_method(loop, id<"is_closed">()))) cx::call_method(map, id<"pop">(), loop, nb::none());
}

// The client set of the running loop (made on the loop's first use), or the one for calls
// outside any loop.
nb::object current_loop_clients() {
    nb::object loop = cx::call(cx::mod_attr<"asyncio", "_get_running_loop">());
    if (loop.is_none()) return cx::attr(self_module(), id<"_loopless_clients">());
    nb::object map = loop_map();
    nb::object state = cx::call_method(map, id<"get">(), loop);
    if (!state.is_none()) return state;
    forget_closed_loops(map);
    state = new_loop_clients();
    if (PyObject_SetItem(map.ptr(), loop.ptr(), state.ptr()) < 0) throw nb::python_error();
    // The loop's async-generator hook puts the set among what shutdown_asyncgens closes, on the
    // loop itself and before it closes.
    nb::object hooks = cx::call(cx::mod_attr<"sys", "get_asyncgen_hooks">());
    nb::object firstiter = cx::checked(PySequence_GetItem(hooks.ptr(), 0));
    if (!firstiter.is_none()) cx::call(firstiter, state);
    return state;
}

// The client stored for `owner` in this set, or an invalid object.
nb::object stored_client(nb::handle state, nb::handle owner) {
    nb::object clients = cx::attr(state, id<"clients">());
    cx::check_dict(clients, "clients");
    PyObject* hit = PyDict_GetItemWithError(clients.ptr(), owner.ptr());  // borrowed
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
}

void store_client(nb::handle state, nb::handle owner, nb::handle client) {
    nb::object clients = cx::attr(state, id<"clients">());
    cx::check_dict(clients, "clients");
    if (PyDict_SetItem(clients.ptr(), owner.ptr(), client.ptr()) < 0) throw nb::python_error();
}

// Closes the set's clients, each once, on the loop that is shutting down; a client that fails to
// close is logged and the others are still closed.
cx::Coro close_loop_clients(nb::object state) {
    nb::object loop = cx::call(cx::mod_attr<"asyncio", "_get_running_loop">());
    if (!loop.is_none()) {
        nb::object map = loop_map();
        nb::object mine = cx::call_method(map, id<"get">(), loop);
        if (mine.is(state)) cx::call_method(map, id<"pop">(), loop, nb::none());
    }
    nb::object clients = cx::attr(state, id<"clients">());
    nb::object retired = cx::attr(state, id<"retired">());
    nb::list pending;
    auto add = [&](nb::handle client) {
        for (nb::handle seen : pending)
            if (seen.is(client)) return;
        pending.append(client);
    };
    for (nb::handle client : cx::checked(PySequence_List(cx::call_method(clients, id<"values">()).ptr()))) add(client);
    for (nb::handle client : cx::checked(PySequence_List(retired.ptr()))) add(client);
    cx::call_method(clients, id<"clear">());
    cx::call_method(retired, id<"clear">());
    for (nb::handle client : pending) {
        nb::object closed = cx::attr_opt(client, id<"is_closed">());
        if (closed.is_valid() && cx::truthy(cx::call(closed))) continue;
        nb::object close = cx::attr_opt(client, id<"close">());
        if (!close.is_valid()) continue;
        bool failed = false;
        nb::object error;
        try {
            co_await cx::py_await(cx::call(close));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed = true;
            error = nb::borrow(e.value());
        }
        if (failed)
            cx::log_exception(cx::here::logger(), cx::WARNING, error, "model client not closed at event loop shutdown");
    }
    co_return nb::none();
}

nb::object loop_clients_aclose(nb::object self) {
    return cx::to_python(close_loop_clients(std::move(self)), "_LoopClients.aclose");
}

// A loop-following client: every attribute is the current loop's client's. `_corvexa_recipe`
// says how that client is built: None for the process-wide client, else the per-agent
// (provider_config, api_key, base_url) it was made for.
nb::object resolve_loop_client(nb::handle proxy);

nb::object loop_client_getattr(nb::object self, nb::str name) {
    return cx::attr(resolve_loop_client(self), name);
}

nb::object loop_client_repr(nb::object self) {
    nb::object own = cx::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::object recipe = cx::dict_get(own, id<"_corvexa_recipe">());
    if (!recipe.is_valid() || recipe.is_none()) return nb::str("<process-wide model client of the running event loop>");
    nb::object config = cx::checked(PySequence_GetItem(recipe.ptr(), 0));
    return cx::concat({nb::str("<model client of the running event loop for provider '"),
                       nb::str(cx::attr(config, id<"provider">())), nb::str("'>")});
}

nb::object make_loop_client(nb::handle recipe) {
    nb::object proxy = cx::call(cx::attr(self_module(), id<"_LoopClient">()));
    nb::object own = cx::checked(PyObject_GenericGetDict(proxy.ptr(), nullptr));
    if (PyDict_SetItem(own.ptr(), id<"_corvexa_recipe">().ptr(), recipe.ptr()) < 0) throw nb::python_error();
    return proxy;
}

nb::handle process_client() { return cx::attr(self_module(), id<"_process_client">()); }

// ----------------------------------------------------------------- process-wide client

nb::object get_provider() {
    nb::object provider = cx::attr(settings(), id<"provider">());
    for (const char* name : {"azure", "openai", "custom"})
        if (str_equals(provider, name)) return nb::str(name);
    return nb::str("openai");
}

nb::object current_provider() {
    if (nb::object f = replaced<"get_provider">(); f.is_valid()) return cx::call(f);
    return get_provider();
}

nb::handle capture_client_class() {
    return cx::mod_attr<"corvexa.verification.confidence", "LogprobCaptureClient">();
}

nb::object maybe_wrap_generator_logprobs(nb::object client) {
    if (!cx::env_flag("CORVEXA_GENERATOR_LOGPROBS", {"on"})) return client;
    return cx::call(capture_client_class(), client);
}

nb::object wrap(nb::handle client) {
    if (nb::object f = replaced<"_maybe_wrap_generator_logprobs">(); f.is_valid()) return cx::call(f, client);
    return maybe_wrap_generator_logprobs(nb::borrow(client));
}

// Agents whose model has no client of its own talk through the process-wide client of whatever
// loop runs them: the SDK is handed the loop-following client, which builds nothing until a
// request needs it. Only an OpenAI key may go to the SDK's trace exporter.
void register_with_sdk(nb::handle openai_key, bool chat_completions = true) {
    nb::handle agents = cx::mod<"agents">();
    nb::handle proxy = process_client();
    cx::call_kw(cx::attr(agents, id<"set_default_openai_client">()), {proxy},
                {{id<"use_for_tracing">(), nb::bool_(false)}});
    if (openai_key.is_valid()) cx::call(cx::attr(agents, id<"set_tracing_export_api_key">()), openai_key);
    if (chat_completions) cx::call(cx::attr(agents, id<"set_default_openai_api">()), nb::str("chat_completions"));
    cx::set_attr(self_module(), id<"_registered_client">(), proxy);
}

nb::object build_async_client() {
    ensure_tracing_policy();
    nb::object cfg = settings();
    nb::object provider = current_provider();

    if (str_equals(provider, "custom")) {
        nb::object base_url = setting_text(cfg, id<"custom_base_url">(), "CUSTOM_BASE_URL");
        nb::object api_key = setting_text(cfg, id<"custom_api_key">(), "CUSTOM_API_KEY");
        if (!cx::truthy(base_url)) raise_text(PyExc_RuntimeError, "CUSTOM_BASE_URL não configurada.");
        if (!cx::truthy(api_key)) raise_text(PyExc_RuntimeError, "CUSTOM_API_KEY não configurada.");
        nb::object client = wrap(cx::call_kw(cx::here::seam<"AsyncOpenAI">(), {},
                                             {{id<"api_key">(), api_key}, {id<"base_url">(), base_url}}));
        register_with_sdk({});
        return client;
    }

    if (str_equals(provider, "azure")) {
        nb::object key = setting_text(cfg, id<"azure_api_key">(), "AZURE_API_KEY");
        nb::object endpoint = setting_text(cfg, id<"azure_api_endpoint">(), "AZURE_API_ENDPOINT");
        nb::object version = setting_text(cfg, id<"azure_api_version">(), "AZURE_API_VERSION");
        nb::object build = cx::attr(cx::mod<"corvexa.providers.registry">(), id<"_azure_client">());
        nb::object azure = cx::call_kw(build, {key, endpoint, version},
                                       {{id<"deployment">(), cx::attr(cfg, id<"azure_deployment_name">())},
                                        {id<"client_class">(), cx::here::seam<"AsyncAzureOpenAI">()}});
        nb::object client = wrap(azure);
        register_with_sdk({});
        return client;
    }

    nb::object key = setting_text(cfg, id<"openai_api_key">(), "OPENAI_API_KEY");
    if (!cx::truthy(key))
        raise_text(PyExc_RuntimeError, "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    nb::object client = wrap(cx::call_kw(cx::here::seam<"AsyncOpenAI">(), {}, {{id<"api_key">(), key}}));
    int wrapped = PyObject_IsInstance(client.ptr(), capture_client_class().ptr());
    if (wrapped < 0) throw nb::python_error();
    if (wrapped) {
        register_with_sdk(key);
    } else {
        // Agents on the SDK's own client must use the configured (possibly rotated) key. A
        // loop-following client registered earlier follows by itself: it serves this one.
        cx::call(cx::attr(cx::mod<"agents">(), id<"set_default_openai_key">()), key);
    }
    return client;
}

// The process-wide client of the running loop (or of calls outside any loop), built on the
// first call there and after a reset.
nb::object get_async_client() {
    nb::object state = current_loop_clients();
    nb::handle owner = process_client();
    if (nb::object hit = stored_client(state, owner); hit.is_valid()) return hit;
    nb::object client = build_async_client();
    store_client(state, owner, client);
    return client;
}

// Every loop's process-wide client is forgotten. A running loop keeps it until it shuts down and
// closes it there: requests already in flight on it finish.
void forget_process_clients() {
    nb::handle owner = process_client();
    nb::object map = loop_map();
    for (nb::handle loop : loops_of(map)) {
        nb::object state = cx::call_method(map, id<"get">(), loop);
        if (state.is_none()) continue;
        nb::object clients = cx::attr(state, id<"clients">());
        nb::object client = cx::call_method(clients, id<"pop">(), owner, nb::none());
        if (!client.is_none()) cx::call_method(cx::attr(state, id<"retired">()), id<"append">(), client);
    }
    cx::call_method(cx::attr(cx::attr(self_module(), id<"_loopless_clients">()), id<"clients">()), id<"pop">(), owner,
                    nb::none());
}

void clear_client_cache() {
    forget_process_clients();
    cx::set_attr(self_module(), id<"_tracing_configured">(), nb::bool_(false));
}

// The network build's step: agents without a model client of their own are to reach the
// configured back-end. The tracing policy is settled now, before any run starts a trace; no
// client is built and no loop is needed (a setting that is missing fails the first request).
//
// The "openai" back-end gets the loop-following client too: the SDK's own client shares one HTTP
// client across every loop of the process, so the second asyncio.run would reuse connections of a
// closed loop. The SDK's API choice stays its own (capture needs chat completions, as a build of
// the capture client sets), and a client a host registered itself is left in place. The trace
// exporter gets the OpenAI key, as the SDK's own client would give it.
void serve_agents_through_process_client() {
    ensure_tracing_policy();
    if (!str_equals(current_provider(), "openai")) return register_with_sdk({});
    nb::object current = cx::sdk::default_openai_client();
    if (!current.is_none() && !current.is(process_client())) return;
    nb::object key = cx::attr(settings(), id<"openai_api_key">());
    bool usable_key = PyUnicode_Check(key.ptr()) && cx::truthy(key);
    register_with_sdk(usable_key ? nb::handle(key) : nb::handle(),
                      cx::env_flag("CORVEXA_GENERATOR_LOGPROBS", {"on"}));
}

// The settings' field names: a dataclass's own fields, or any attribute of another settings object.
bool is_setting(nb::handle cfg, nb::handle fields, nb::handle name) {
    if (fields.is_valid()) {
        int r = PySequence_Contains(fields.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    return cx::attr_opt(cfg, name).is_valid();
}

void rotate_credentials(nb::kwargs kwargs) {
    nb::object cfg = settings();
    nb::object fields = cx::attr_opt(reinterpret_cast<PyObject*>(Py_TYPE(cfg.ptr())), id<"__dataclass_fields__">());
    // Every keyword is checked before any is assigned: a refused call changes nothing.
    for (auto [name, value] : kwargs) {
        if (!is_setting(cfg, fields, name)) cx::raise(PyExc_ValueError, "Unknown config field: %U", name.ptr());
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            cx::raise(PyExc_TypeError, "%U must be str or None, not %U", name.ptr(), cx::type_name(value).ptr());
    }
    nb::list names;
    bool openai_key = false;
    for (auto [name, value] : kwargs) {
        // A key given here is not in the environment: it joins the masked values before it is
        // used (and before the log line below names the fields).
        if (PyUnicode_Check(value.ptr())) {
            nb::object lowered = cx::call_method(name, id<"lower">());
            auto holds = [&](const char* word) {
                return PySequence_Contains(lowered.ptr(), nb::str(word).ptr()) == 1;
            };
            if (holds("url") || holds("endpoint")) cx::add_secret_url(value);
            else if (holds("key") || holds("secret") || holds("password") || holds("token") || holds("connection_string"))
                cx::add_secret_value(value);
        }
        cx::set_attr(cfg, name, value);
        names.append(name);
        if (str_equals(name, "openai_api_key")) openai_key = true;
    }
    if (nb::object f = replaced<"clear_client_cache">(); f.is_valid()) cx::call(f);
    else clear_client_cache();
    cx::log(cx::here::logger(), cx::INFO, "Credentials rotated for fields: %s", cx::join(", ", names));

    // Agents on the "openai" back-end without a registered client use the SDK's own, so the new
    // key is handed to the SDK now rather than at the next build.
    if (!openai_key || !str_equals(current_provider(), "openai")) return;
    nb::object key = cx::attr(cfg, id<"openai_api_key">());
    if (!PyUnicode_Check(key.ptr()) || !cx::truthy(key)) return;
    cx::call(cx::attr(cx::mod<"agents">(), id<"set_default_openai_key">()), key);
}

// ----------------------------------------------------------------- per-agent clients

// The URL part of a client cache key. A URL carrying credentials keeps them out of the key, yet
// stays a distinct entry.
nb::object url_key_part(nb::handle base_url) {
    nb::object shown = loggable_url(base_url);
    if (shown.equal(base_url)) return nb::borrow(base_url);
    return cx::concat({shown, nb::str("#"), api_key_fingerprint(nb::borrow(base_url))});
}

// The same, remembered per URL (a pure function of the text; parsing a URL costs more than the
// rest of a cache hit). A process sees a handful of base URLs; the memo is emptied past 64.
nb::object cache_key_url(nb::handle base_url) {
    if (!PyUnicode_CheckExact(base_url.ptr())) return url_key_part(base_url);
    static PyObject* memo_slot = nullptr;  // kept for the interpreter's life
    PyObject* memo = cx::kept(memo_slot, [] { return cx::checked(PyDict_New()).release().ptr(); });
    PyObject* hit = PyDict_GetItemWithError(memo, base_url.ptr());  // borrowed
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object part = url_key_part(base_url);
    if (PyDict_GET_SIZE(memo) >= 64) PyDict_Clear(memo);
    if (PyDict_SetItem(memo, base_url.ptr(), part.ptr()) < 0) throw nb::python_error();
    return part;
}

bool has_base_url(nb::handle base_url) {
    return PyUnicode_Check(base_url.ptr()) && PyUnicode_GET_LENGTH(base_url.ptr()) > 0;
}

// A client for a per-agent configuration: the registry's native adapter when it has one, else
// an AsyncOpenAI client with the key and (when set) the base URL.
nb::object build_provider_client(nb::handle provider_config, nb::handle api_key, nb::handle base_url,
                                 bool announce) {
    nb::object adapter = cx::call(cx::attr(cx::mod<"corvexa.providers.registry">(), id<"resolve_client_for_provider">()),
                                  provider_config);
    if (!adapter.is_none()) {
        if (announce)
            cx::log(cx::here::logger(), cx::INFO, "Using native adapter for provider '%s'",
                    nb::str(cx::attr(provider_config, id<"provider">())));
        return adapter;
    }
    nb::object client;
    if (has_base_url(base_url))
        client = cx::call_kw(cx::here::seam<"AsyncOpenAI">(), {}, {{id<"api_key">(), api_key}, {id<"base_url">(), base_url}});
    else
        client = cx::call_kw(cx::here::seam<"AsyncOpenAI">(), {}, {{id<"api_key">(), api_key}});
    if (announce)
        cx::log(cx::here::logger(), cx::INFO, "Created AsyncOpenAI client for provider '%s' (base_url=%s, key_fp=%s)",
                nb::str(cx::attr(provider_config, id<"provider">())), loggable_url(base_url), fingerprint_of(api_key));
    return client;
}

// The per-agent client of a configuration: one loop-following client per provider, URL and key,
// kept for the process. A miss builds the client of the current loop at once, so a configuration
// that cannot work fails here.
nb::object get_provider_client(nb::object provider_config) {
    nb::object base_url = cx::call_method(provider_config, id<"get_base_url">());
    nb::object api_key = cx::call_method(provider_config, id<"get_api_key">());
    nb::object provider = nb::str(cx::attr(provider_config, id<"provider">()));
    if (api_key.is_none() || !cx::truthy(api_key)) {
        nb::object upper = cx::call_method(provider, id<"upper">());
        raise_text(PyExc_RuntimeError,
                   cx::concat({nb::str("API key não encontrada para provider '"), provider,
                               nb::str("'. Defina api_key no ProviderConfig ou a variável de ambiente "), upper,
                               nb::str("_API_KEY.")}));
    }
    nb::object fingerprint = fingerprint_of(api_key);

    nb::object url_part = has_base_url(base_url) ? cache_key_url(base_url) : nb::str("default");
    nb::object sep = nb::str("::");
    nb::object cache_key = cx::concat({provider, sep, url_part, sep, fingerprint});

    nb::object cache = cx::attr(self_module(), id<"_provider_clients">());
    cx::check_dict(cache, "_provider_clients");
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), cache_key.ptr());  // borrowed
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object client = build_provider_client(provider_config, api_key, base_url, true);
    nb::object proxy = make_loop_client(nb::make_tuple(provider_config, api_key, base_url));
    store_client(current_loop_clients(), proxy, client);
    if (PyDict_SetItem(cache.ptr(), cache_key.ptr(), proxy.ptr()) < 0) throw nb::python_error();
    return proxy;
}

nb::object resolve_loop_client(nb::handle proxy) {
    nb::object own = cx::checked(PyObject_GenericGetDict(proxy.ptr(), nullptr));
    PyObject* recipe = PyDict_GetItemWithError(own.ptr(), id<"_corvexa_recipe">().ptr());  // borrowed
    if (!recipe) {
        if (PyErr_Occurred()) throw nb::python_error();
        cx::raise(PyExc_AttributeError, "loop-following client without a recipe");
    }
    if (recipe == Py_None) return get_async_client();
    nb::object kept = nb::borrow(recipe);
    nb::object state = current_loop_clients();
    if (nb::object client = stored_client(state, proxy); client.is_valid()) return client;
    nb::object config = cx::checked(PySequence_GetItem(kept.ptr(), 0));
    nb::object api_key = cx::checked(PySequence_GetItem(kept.ptr(), 1));
    nb::object base_url = cx::checked(PySequence_GetItem(kept.ptr(), 2));
    nb::object client = build_provider_client(config, api_key, base_url, false);
    store_client(state, proxy, client);
    return client;
}

// ----------------------------------------------------------------- placeholder ids

nb::object drop_placeholder_items(nb::handle input, nb::handle placeholder) {
    if (!PyList_Check(input.ptr())) return nb::borrow(input);
    nb::object items = cx::checked(PySequence_List(input.ptr()));  // a snapshot, never the caller's list
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        if (!PyDict_Check(item.ptr())) continue;
        nb::object id_value = cx::dict_get(item, id<"id">());
        if (!id_value.is_valid()) continue;
        int same = PyObject_RichCompareBool(id_value.ptr(), placeholder.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) continue;
        nb::object copy = cx::checked(PyDict_Copy(item.ptr()));
        if (PyDict_DelItem(copy.ptr(), id<"id">().ptr()) < 0) throw nb::python_error();
        if (PyList_SetItem(items.ptr(), i, copy.release().ptr()) < 0) throw nb::python_error();
    }
    return items;
}

cx::Coro fetch_without_placeholders(nb::object original, nb::object placeholder, nb::tuple args, nb::dict kwargs) {
    nb::object call_args = cx::checked(PySequence_List(args.ptr()));
    if (PyList_GET_SIZE(call_args.ptr()) >= 3) {
        nb::object cleaned = drop_placeholder_items(PyList_GET_ITEM(call_args.ptr(), 2), placeholder);
        if (PyList_SetItem(call_args.ptr(), 2, cleaned.release().ptr()) < 0) throw nb::python_error();
    } else if (PyObject* input = PyDict_GetItemWithError(kwargs.ptr(), id<"input">().ptr())) {
        nb::object cleaned = drop_placeholder_items(input, placeholder);
        if (PyDict_SetItem(kwargs.ptr(), id<"input">().ptr(), cleaned.ptr()) < 0) throw nb::python_error();
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    nb::object positional = cx::checked(PyList_AsTuple(call_args.ptr()));
    nb::object pending = cx::checked(PyObject_Call(original.ptr(), positional.ptr(), kwargs.ptr()));
    nb::object result = co_await cx::py_await(std::move(pending));
    co_return result;
}

nb::object dropper_call(nb::object self, nb::args args, nb::kwargs kwargs) {
    nb::object own = cx::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::object wrapped = cx::checked(PyObject_GetItem(own.ptr(), id<"__wrapped__">().ptr()));
    nb::object placeholder = cx::checked(PyObject_GetItem(own.ptr(), id<"_placeholder_id">().ptr()));
    nb::dict copy = nb::borrow<nb::dict>(cx::checked(PyDict_Copy(kwargs.ptr())));
    return cx::to_python(fetch_without_placeholders(wrapped, placeholder, nb::tuple(args), copy), "_fetch_response");
}

nb::object dropper_get(nb::object self, nb::object instance, nb::object /*owner*/) {
    if (instance.is_none()) return self;
    return cx::checked(PyMethod_New(self.ptr(), instance.ptr()));
}

void drop_placeholder_ids_on_responses_input() {
    if (cx::sdk::responses_model_drops_placeholder_ids()) return;
    nb::object current = cx::sdk::responses_fetch();
    nb::object marker = cx::attr_opt(current, id<"_drops_placeholder_ids">());
    if (marker.is_valid() && cx::truthy(marker)) return;
    nb::object replacement = cx::call(cx::attr(self_module(), id<"_PlaceholderIdDropper">()));
    cx::set_attr(replacement, id<"_placeholder_id">(), cx::sdk::fake_responses_id());
    cx::set_attr(replacement, id<"__wrapped__">(), current);
    cx::set_attr(replacement, id<"__name__">(), nb::str("_fetch_response"));
    cx::set_attr(replacement, id<"_drops_placeholder_ids">(), nb::bool_(true));
    cx::sdk::set_responses_fetch(replacement);
}

// ----------------------------------------------------------------- per-agent models

nb::object build_model_for_agent(nb::object provider_config) {
    drop_placeholder_ids_on_responses_input();
    nb::object client;
    if (nb::object f = replaced<"_get_provider_client">(); f.is_valid()) client = cx::call(f, provider_config);
    else client = get_provider_client(provider_config);
    bool use_responses = str_equals(cx::attr(provider_config, id<"provider">()), "openai");
    nb::object provider = cx::call_kw(cx::mod_attr<"agents", "OpenAIProvider">(), {},
                                      {{id<"openai_client">(), client}, {id<"use_responses">(), nb::bool_(use_responses)}});
    return cx::call_method(provider, id<"get_model">(), cx::attr(provider_config, id<"model">()));
}

// Models built earlier keep their loop-following clients, which keep their loops' clients; only
// later lookups make new ones. Outside any loop nothing is in flight: those clients go now.
void clear_provider_clients() {
    nb::object cache = cx::attr(self_module(), id<"_provider_clients">());
    cx::check_dict(cache, "_provider_clients");
    PyDict_Clear(cache.ptr());
    nb::object loopless = cx::attr(cx::attr(self_module(), id<"_loopless_clients">()), id<"clients">());
    nb::object process = cx::call_method(loopless, id<"pop">(), process_client(), nb::none());
    cx::call_method(loopless, id<"clear">());
    if (!process.is_none()) store_client(cx::attr(self_module(), id<"_loopless_clients">()), process_client(), process);
}

nb::object make_loop_clients_type() {
    nb::dict ns;
    ns["__doc__"] = "The model clients of one event loop; closed on that loop when it shuts down.";
    nb::object cls = cx::make_class(cx::here::name, "_LoopClients", nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    cx::add_method(cls, "aclose", nb::cpp_function(&loop_clients_aclose, nb::arg("self")));
    return cls;
}

nb::object make_loop_client_type() {
    nb::dict ns;
    ns["__doc__"] = "A model client that follows the running event loop: every attribute is that loop's client's.";
    nb::object cls = cx::make_class(cx::here::name, "_LoopClient", nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    cx::add_method(cls, "__getattr__", nb::cpp_function(&loop_client_getattr, nb::arg("self"), nb::arg("name")));
    cx::add_method(cls, "__repr__", nb::cpp_function(&loop_client_repr, nb::arg("self")));
    return cls;
}

nb::object make_dropper_type() {
    nb::dict ns;
    ns["__doc__"] = "Responses request method that leaves placeholder item ids out of the input list.";
    nb::object cls = cx::make_class(cx::here::name, "_PlaceholderIdDropper",
                                    nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    cx::add_method(cls, "__call__", nb::cpp_function(&dropper_call, nb::arg("self"), nb::arg("args"), nb::arg("kwargs")));
    cx::add_method(cls, "__get__",
                   nb::cpp_function(&dropper_get, nb::arg("self"), nb::arg("instance").none(),
                                    nb::arg("owner").none() = nb::none()));
    return cls;
}

}  // namespace

CX_MODULE_INIT(wirelane, m) {
    m.doc() = "Model clients: the process-wide client of the configured back-end, per-agent provider clients "
              "and models, the tracing policy for non-OpenAI back-ends.";
    nb::handle openai = cx::mod<"openai">();
    m.attr("AsyncAzureOpenAI") = cx::attr(openai, id<"AsyncAzureOpenAI">());
    m.attr("AsyncOpenAI") = cx::attr(openai, id<"AsyncOpenAI">());
    m.attr("get_config") = cx::attr(cx::mod<"corvexa.config">(), id<"get_config">());
    m.attr("logger") = cx::here::logger();

    nb::handle typing = cx::mod<"typing">();
    m.attr("Provider") = cx::attr(typing, id<"Literal">())[nb::make_tuple("azure", "openai", "custom")];
    m.attr("AsyncClient") =
        cx::attr(typing, id<"Union">())[nb::make_tuple(m.attr("AsyncAzureOpenAI"), m.attr("AsyncOpenAI"))];

    m.attr("_tracing_configured") = false;
    m.attr("_provider_clients") = nb::dict();
    m.attr("_registered_client") = nb::none();
    m.attr("_PlaceholderIdDropper") = make_dropper_type();
    m.attr("_LoopClients") = make_loop_clients_type();
    m.attr("_LoopClient") = make_loop_client_type();
    m.attr("_loop_clients") = cx::call(cx::mod_attr<"weakref", "WeakKeyDictionary">());
    m.attr("_loopless_clients") = new_loop_clients();
    m.attr("_process_client") = make_loop_client(nb::none());

    export_seam<"get_provider">(
        m, nb::cpp_function(&get_provider, nb::name("get_provider"), nb::scope(m),
                            nb::sig("def get_provider() -> Provider"),
                            "The configured back-end: the settings' provider when it is \"azure\", \"openai\" or "
                            "\"custom\", else \"openai\"."));
    // A partial keeps an attribute dict, so the getter carries `cache_clear` as a memoised
    // function does.
    nb::object getter = cx::call(cx::mod_attr<"functools", "partial">(),
                                 nb::cpp_function(&get_async_client, nb::name("get_async_client")));
    cx::set_attr(getter, id<"__module__">(), nb::str(cx::here::name));
    cx::set_attr(getter, id<"__name__">(), nb::str("get_async_client"));
    cx::set_attr(getter, id<"__qualname__">(), nb::str("get_async_client"));
    cx::set_attr(getter, id<"__doc__">(),
                 nb::str("The process-wide model client of the running event loop (each loop has its own; calls "
                         "outside any loop share one), built on the first call there and memoised."));
    cx::set_attr(getter, id<"cache_clear">(),
                 nb::cpp_function(&forget_process_clients, nb::name("cache_clear"),
                                  "Forget every loop's process-wide client (the tracing policy stays as it is)."));
    m.attr("get_async_client") = getter;
    m.def("_serve_agents_through_process_client", &serve_agents_through_process_client,
          "Settle the tracing policy and, for a back-end other than \"openai\", register the loop-following "
          "process-wide client with the SDK; builds no client.");
    export_seam<"clear_client_cache">(
        m, nb::cpp_function(&clear_client_cache, nb::name("clear_client_cache"), nb::scope(m),
                            "Forget the process-wide client of every event loop; the next call rebuilds it and "
                            "re-evaluates the tracing policy. A running loop closes its old client when it shuts "
                            "down, so requests in flight on it finish."));
    m.def("rotate_credentials", &rotate_credentials, nb::arg("kwargs"),
          "Assign settings by name (e.g. openai_api_key=...) and force the next client build. Every name and "
          "value is checked first: a refused call changes nothing.");
    export_seam<"_maybe_wrap_generator_logprobs">(
        m, nb::cpp_function(&maybe_wrap_generator_logprobs, nb::name("_maybe_wrap_generator_logprobs"), nb::scope(m),
                            nb::arg("client")));
    m.def("_ensure_tracing_policy", &ensure_tracing_policy);
    export_seam<"_keep_openai_tracing">(
        m, nb::cpp_function(&keep_openai_tracing, nb::name("_keep_openai_tracing"), nb::scope(m)));
    export_seam<"_disable_azure_tracing">(
        m, nb::cpp_function(&disable_azure_tracing, nb::name("_disable_azure_tracing"), nb::scope(m)));

    export_seam<"_api_key_fingerprint">(
        m, nb::cpp_function(&api_key_fingerprint, nb::name("_api_key_fingerprint"), nb::scope(m), nb::arg("api_key")));
    export_seam<"_get_provider_client">(
        m, nb::cpp_function(&get_provider_client, nb::name("_get_provider_client"), nb::scope(m),
                            nb::arg("provider_config")));
    m.def("build_model_for_agent", &build_model_for_agent, nb::arg("provider_config"),
          "An agent SDK model for a per-agent provider configuration, on a cached client.");
    m.def("clear_provider_clients", &clear_provider_clients, "Forget every cached per-agent provider client.");
    m.def("_drop_placeholder_ids_on_responses_input", &drop_placeholder_ids_on_responses_input);
    m.def("_sdk_probes", &cx::sdk::model_client_probes,
          "Each probe of the SDK's private model-client surface, with whether the installed SDK has its target.");
}
