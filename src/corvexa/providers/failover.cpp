// Provider failover for a conversation turn: when the model back-end of one provider is down or
// overloaded, the turn runs again on the next provider of the client's chain.
//
// The chain comes from the failover section of a client's provider template (parsed here, so a
// bad section fails the network build with FailoverConfigError) or from the host. Attempt k runs
// the whole turn with a run configuration whose model is the chain's k-th entry, which overrides
// the agents' own models for that turn. Only failures that say the back-end is unavailable move
// on (connection errors, time-outs, and the configured HTTP statuses); anything else ends the turn
// at once, as does a caller who pins a model through its own run configuration.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

namespace nb = nanobind;
using cx::id;

namespace {

// Parses a failover section into a FailoverConfig and runs a turn along such a chain. The entry
// point run_with_provider_failover decides between one plain run and the chain loop. The loop
// builds a run configuration per entry, awaits the caller's once with it, and asks moves_on
// whether a failure may pass to the next entry. Parsing and running meet only in the
// FailoverConfig object, which a host may also build itself, so the runner repeats some defaults
// and checks that the parser has already applied.
constexpr long kDefaultStatuses[] = {408, 429, 500, 502, 503, 504};
constexpr const char* kProviders[] = {"openai", "azure", "custom"};
constexpr const char* kEntryKeys[] = {"provider", "model", "base_url", "api_version", "api_key_env"};
constexpr const char* kSectionKeys[] = {"enabled", "providers", "retry_statuses"};

// Looked up in the module on each call, because the class is created in the module init and not
// held in a C++ static.
nb::object error_type() { return cx::attr(cx::here::module(), id<"FailoverConfigError">()); }

// Sets the Python error and throws, so code after a call can rely on the check having passed.
[[noreturn]] void config_error(const std::string& message) {
    PyErr_SetString(error_type().ptr(), message.c_str());
    throw nb::python_error();
}

std::string repr_of(nb::handle v) { return nb::cast<std::string>(nb::repr(v)); }

// A key that is not text gives false instead of an error, so a YAML key such as 5 ends up reported
// as unknown. The comparison is exact and case-sensitive.
bool one_of(nb::handle key, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char* n : names)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), n) == 0) return true;
    return false;
}

// The caller must have checked that mapping is a dict, since borrow does not verify it. Refusing
// unknown keys turns a misspelling into an error: "modle" in the first entry gives
// "failover.providers[0]: unknown key 'modle'".
void check_keys(nb::handle mapping, std::initializer_list<const char*> allowed, const char* where) {
    for (nb::handle key : nb::borrow<nb::dict>(mapping).keys())
        if (!one_of(key, allowed)) config_error(std::string(where) + ": unknown key " + repr_of(key));
}

// Builds a new list on each call, so configurations that take the defaults never share one mutable
// list.
nb::list default_statuses() {
    nb::list out;
    for (long s : kDefaultStatuses) out.append(nb::int_(s));
    return out;
}

// Turns one raw entry into a ProviderConfig. The zero-based index serves only to name the entry in
// error messages.
nb::object parse_entry(nb::handle raw, size_t index) {
    const std::string where = "failover.providers[" + std::to_string(index) + "]";
    if (!PyDict_Check(raw.ptr())) config_error(where + " must be a mapping, not " + cx::py_type_name(raw));
    check_keys(raw, {kEntryKeys[0], kEntryKeys[1], kEntryKeys[2], kEntryKeys[3], kEntryKeys[4]}, where.c_str());
    nb::dict entry = nb::borrow<nb::dict>(raw);
    // Like the per-agent entries of a provider template: the provider defaults to openai.
    nb::object provider = entry.contains("provider") ? nb::object(entry["provider"]) : nb::object(nb::none());
    if (provider.is_none()) provider = nb::str("openai");
    if (!one_of(provider, {kProviders[0], kProviders[1], kProviders[2]}))
        config_error(where + ".provider must be one of 'openai', 'azure', 'custom', not " + repr_of(provider));
    nb::object model = entry.contains("model") ? nb::object(entry["model"]) : nb::object(nb::none());
    // The model has no default: an absent key and a null both arrive here as None and are refused.
    // The type test must come first, as the length macro is valid only on a str.
    if (!PyUnicode_Check(model.ptr()) || PyUnicode_GET_LENGTH(model.ptr()) == 0)
        config_error(where + ".model must be a non-empty text, not " + repr_of(model));
    nb::dict kwargs;
    kwargs["provider"] = provider;
    kwargs["model"] = model;
    for (const char* key : {"base_url", "api_version"}) {
        // Absent and null keys are left out of the call instead of being passed as None, so
        // ProviderConfig applies its own default.
        if (!entry.contains(key)) continue;
        nb::object v = entry[key];
        if (v.is_none()) continue;
        if (!PyUnicode_Check(v.ptr())) config_error(where + "." + key + " must be text, not " + repr_of(v));
        kwargs[key] = v;
    }
    // The template names the variable that holds the key, never the key itself.
    if (entry.contains("api_key_env")) {
        nb::object name = entry["api_key_env"];
        if (!name.is_none()) {
            if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0)
                config_error(where + ".api_key_env must be the name of an environment variable, not " + repr_of(name));
            // The variable is read once, while parsing; a later change of the environment does not
            // reach a configuration already built.
            kwargs["api_key"] = cx::env_text(name);
            cx::add_secret_setting(name);  // the key joins the values masked in answers and log lines
        }
    }
    nb::object provider_config = cx::attr(cx::mod<"corvexa.config.settings">(), id<"ProviderConfig">());
    return cx::checked(PyObject_Call(provider_config.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// None and an empty mapping differ: None returns the dataclass defaults, which are disabled, while
// {} counts as a written section, becomes enabled with no providers, and fails at the last check.
nb::object parse_failover_config(nb::handle section) {
    nb::object cfg_t = cx::attr(cx::here::module(), id<"FailoverConfig">());
    if (section.is_none()) return cx::call(cfg_t);
    if (!PyDict_Check(section.ptr())) config_error("failover must be a mapping, not " + cx::py_type_name(section));
    check_keys(section, {kSectionKeys[0], kSectionKeys[1], kSectionKeys[2]}, "failover");
    nb::dict s = nb::borrow<nb::dict>(section);
    // A section that is written is on unless it says otherwise.
    nb::object enabled = s.contains("enabled") ? nb::object(s["enabled"]) : nb::object(nb::none());
    if (enabled.is_none()) enabled = nb::bool_(true);
    // Only real booleans pass; 1 or the text "yes" is refused instead of being read as true.
    if (!PyBool_Check(enabled.ptr())) config_error("failover.enabled must be true or false, not " + repr_of(enabled));
    nb::list providers;
    if (s.contains("providers") && !nb::object(s["providers"]).is_none()) {
        nb::object raw = s["providers"];
        if (!PyList_Check(raw.ptr())) config_error("failover.providers must be a list, not " + cx::py_type_name(raw));
        size_t i = 0;
        // Entries are parsed even when enabled is false, so a malformed entry fails a disabled
        // section as well.
        for (nb::handle item : cx::seq_items(raw)) providers.append(parse_entry(item, i++));
    }
    nb::list statuses = default_statuses();
    if (s.contains("retry_statuses") && !nb::object(s["retry_statuses"]).is_none()) {
        nb::object raw = s["retry_statuses"];
        if (!PyList_Check(raw.ptr()))
            config_error("failover.retry_statuses must be a list, not " + cx::py_type_name(raw));
        // A given list replaces the defaults and is not merged with them. With [503], a 429 ends
        // the turn; with an empty list, only connection errors and time-outs move on.
        statuses = nb::list();
        for (nb::handle item : nb::borrow<nb::list>(raw)) {
            // The exact check keeps out booleans, which are a subclass of int in Python, as well
            // as texts such as "429".
            if (!PyLong_CheckExact(item.ptr())) config_error("failover.retry_statuses holds " + repr_of(item));
            long v = PyLong_AsLong(item.ptr());
            // A number too large for a long comes back as -1 with an OverflowError pending, so it
            // falls into this range test too. That pending error must be cleared before repr_of
            // calls into Python again; for a plain 600 there is nothing to clear.
            if (v < 100 || v > 599) {
                PyErr_Clear();
                config_error("failover.retry_statuses holds " + repr_of(item) + ", not an HTTP status");
            }
            statuses.append(item);
        }
    }
    // A disabled section may leave providers empty, so a chain can be switched off without listing
    // entries.
    if (PyObject_IsTrue(enabled.ptr()) && nb::len(providers) == 0)
        config_error("failover is enabled but lists no providers");
    return cx::call_kw(cfg_t, {},
                       {{id<"enabled">(), enabled}, {id<"providers">(), providers}, {id<"retry_statuses">(), statuses}});
}

// ----- the runner ---------------------------------------------------------------------------

// The model of one chain entry: a model name or an SDK model as they are, a provider
// configuration as the model built for it.
nb::object model_of(nb::handle entry) {
    // Entries from parse_failover_config are ProviderConfig objects and skip this branch; names
    // and SDK models come from chains built by the host.
    if (PyUnicode_Check(entry.ptr()) || nb::isinstance(entry, cx::mod_attr<"agents", "Model">()))
        return nb::borrow(entry);
    nb::object build = cx::attr(cx::mod<"corvexa.utils.wirelane">(), id<"build_model_for_agent">());
    return cx::call(build, entry);
}

// Names an entry for the log line: "azure/my-model" when provider and model are both text, the
// provider alone when only that is, then the model alone, and finally the type name.
std::string label_of(nb::handle entry) {
    if (PyUnicode_Check(entry.ptr())) return nb::cast<std::string>(nb::str(entry));
    nb::object provider = cx::attr_opt(entry, id<"provider">());
    nb::object model = cx::attr_opt(entry, id<"model">());
    if (provider.is_valid() && PyUnicode_Check(provider.ptr())) {
        std::string out = nb::cast<std::string>(nb::str(provider));
        if (model.is_valid() && PyUnicode_Check(model.ptr())) out += "/" + nb::cast<std::string>(nb::str(model));
        return out;
    }
    if (nb::object name = cx::attr_opt(entry, id<"model">()); name.is_valid() && PyUnicode_Check(name.ptr()))
        return nb::cast<std::string>(nb::str(name));
    return cx::py_type_name(entry);
}

// dataclasses.replace returns a copy, so the caller's configuration stays unchanged, its other
// settings carry over, and each attempt starts from the same base.
nb::object run_config_for(nb::handle entry, nb::handle caller) {
    nb::object model = model_of(entry);
    if (caller.is_none()) return cx::call_kw(cx::mod_attr<"agents", "RunConfig">(), {}, {{id<"model">(), model}});
    return cx::call_kw(cx::attr(cx::mod<"dataclasses">(), id<"replace">()), {caller}, {{id<"model">(), model}});
}

// Whether the failure says the back-end is unavailable, so that another provider may serve.
bool moves_on(nb::handle exc, nb::handle statuses) {
    nb::handle openai = cx::mod<"openai">();
    if (nb::isinstance(exc, cx::attr(openai, id<"APIConnectionError">()))) return true;  // time-outs too
    if (nb::isinstance(exc, cx::attr(openai, id<"APIStatusError">()))) {
        // An error without a status code yields None, which is not in a list of integers, so it
        // ends the turn.
        nb::object status = cx::attr_or(exc, id<"status_code">(), nb::none());
        int found = PySequence_Contains(statuses.ptr(), status.ptr());
        if (found < 0) throw nb::python_error();
        return found == 1;
    }
    // Everything that is not one of these two openai error classes stays here, for example a
    // ValueError raised by a tool.
    return false;
}

// The arguments are taken by value because the coroutine frame must own its references across each
// suspension, after the caller has returned.
cx::Coro run_chain(nb::object once, nb::object failover, nb::object run_config) {
    // Made a list because entries are read by index below, while a chain built by the host may
    // hold another kind of sequence.
    nb::object providers = nb::list(cx::attr_or(failover, id<"providers">(), nb::list()));
    nb::object statuses = cx::attr_or(failover, id<"retry_statuses">(), nb::none());
    // Only None brings the defaults back; an empty list is kept as it is.
    if (statuses.is_none()) statuses = default_statuses();
    const size_t n = nb::len(providers);
    for (size_t i = 0; i < n; ++i) {
        nb::object entry = nb::borrow<nb::list>(providers)[i];
        // This line stands outside the try block, so an error while building the model, or one
        // raised by the call to once itself, ends the turn without trying the next entry. Only
        // failures of the awaited run are weighed.
        nb::object attempt = cx::call(once, run_config_for(entry, run_config));
        nb::object failure;
        try {
            nb::object result = co_await cx::py_await(std::move(attempt));
            co_return result;
        } catch (nb::python_error& e) {
            // With two entries, a 503 from the first (i = 0) moves on, while the same failure from
            // the second (i + 1 = 2 = n) is raised to the caller. Exceptions outside Exception,
            // such as a task cancellation, must pass through at once, or a cancelled turn would
            // start again on another provider.
            if (i + 1 == n || !e.matches(PyExc_Exception)) throw;
            nb::object exc = nb::borrow(e.value());
            if (!moves_on(exc, statuses)) throw;
            // Kept in a variable outside the handler, since the log call below needs the exception
            // after e is gone.
            failure = exc;
        }
        // The index is in range: on the last entry the handler above has already rethrown.
        nb::object next = nb::borrow<nb::list>(providers)[i + 1];
        // The failure text goes through the masking helper before it is logged, since provider
        // messages can repeat parts of a request. The caller never sees this failure if a later
        // entry succeeds, so the warning is its only trace here.
        cx::log(cx::here::logger(), cx::WARNING, "provider failover: %s failed (%s: %s); trying %s",
                nb::str(label_of(entry).c_str()), cx::type_name(failure), cx::masked(nb::str(failure)),
                nb::str(label_of(next).c_str()));
    }
    // Reached only when the list turned out empty, because the last entry either returns or
    // throws. The turn then runs once with the caller's configuration unchanged.
    co_return co_await cx::py_await(cx::call(once, run_config));
}

bool chain_active(nb::handle failover) {
    if (failover.is_none()) return false;
    if (!cx::truthy(cx::attr_or(failover, id<"enabled">(), nb::bool_(false)))) return false;
    // An enabled chain without providers counts as inactive here, whereas the parser rejects it; a
    // host-built configuration can take this path.
    return cx::truthy(cx::attr_or(failover, id<"providers">(), nb::none()));
}

// Any model other than None pins the turn, even an empty text.
bool pinned(nb::handle run_config) {
    return !run_config.is_none() && !cx::attr_or(run_config, id<"model">(), nb::none()).is_none();
}

// The plain path: one call with the caller's configuration, whose failure reaches the caller
// without any look at the statuses.
cx::Coro run_once(nb::object once, nb::object run_config) {
    co_return co_await cx::py_await(cx::call(once, run_config));
}

// An ordinary function that returns an awaitable, so a once that cannot be called raises TypeError
// at the call itself and not at the first await.
nb::object run_with_provider_failover(nb::object once, nb::object failover, nb::object run_config) {
    if (!PyCallable_Check(once.ptr()))
        cx::raise(PyExc_TypeError, "once must be callable, not %s", cx::py_type_name(once).c_str());
    if (!chain_active(failover) || pinned(run_config))
        return cx::to_python(run_once(once, run_config), "run_with_provider_failover");
    return cx::to_python(run_chain(once, failover, run_config), "run_with_provider_failover");
}

}  // namespace

CX_MODULE_INIT(failover, m) {
    m.doc() = "Provider failover of a conversation turn: the chain, its configuration and the runner.";
    nb::handle typing = cx::mod<"typing">();
    nb::object any = cx::attr(typing, id<"Any">());
    nb::object list_t = cx::type_object(&PyList_Type);
    nb::object bool_t = cx::type_object(&PyBool_Type);
    nb::object int_t = cx::type_object(&PyLong_Type);

    // Derives from ValueError, so callers that already catch ValueError for bad settings catch
    // this one too. It must be published under this exact name, which error_type looks up.
    nb::object err = cx::checked(PyErr_NewExceptionWithDoc(
        "corvexa.providers.failover.FailoverConfigError",
        "The failover section of a provider template (or a failover chain) cannot work.", PyExc_ValueError,
        nullptr));
    m.attr("FailoverConfigError") = err;

    // Wrapped as a Python callable to serve as a field factory; dataclasses refuse a plain list as
    // a default value.
    nb::object statuses_factory = nb::cpp_function([] { return default_statuses(); }, nb::name("default_statuses"));
    m.attr("FailoverConfig") = cx::make_dataclass(
        cx::here::name, "FailoverConfig",
        {{"enabled", bool_t, nb::bool_(false)},
         {"providers", list_t[any], list_t, true},
         {"retry_statuses", list_t[int_t], statuses_factory, true}},
        false, nb::dict(),
        "A provider failover chain: when `enabled`, a turn runs on `providers[0]` and moves to the next entry "
        "when the back-end fails with a connection error, a time-out or an HTTP status in `retry_statuses`. "
        "Entries are ProviderConfig objects, model names or agents SDK models.");

    m.def("parse_failover_config", &parse_failover_config, nb::arg("section").none(),
          nb::sig("def parse_failover_config(section: typing.Mapping[str, typing.Any] | None) -> FailoverConfig"),
          "The FailoverConfig of a provider template's failover section (None: disabled). Keys: `enabled` "
          "(default true), `providers` (each with `provider` openai/azure/custom (default openai), `model`, "
          "optional `base_url`, `api_version`, `api_key_env` (the variable holding the key, read now; without it "
          "the provider's usual key applies)), `retry_statuses`. A YAML null counts as an absent key. Raises "
          "FailoverConfigError for anything else.");
    cx::publish_builtins(m, {"parse_failover_config"});

    // The options are keyword-only and default to None, so a call with once alone is a single
    // plain run.
    m.def(
        "run_with_provider_failover", &run_with_provider_failover, nb::arg("once").none(), nb::kw_only(),
        nb::arg("failover") = nb::none(), nb::arg("run_config") = nb::none(),
        "Awaits `once(run_config)` and returns its result. With an enabled `failover` chain (and no model "
        "pinned by `run_config`), each attempt gets `run_config` with the model of the next chain entry, until "
        "one succeeds or fails for a reason another provider would not fix; the last failure is raised.");
    cx::publish_coroutine_functions(m, {"run_with_provider_failover"});
}
