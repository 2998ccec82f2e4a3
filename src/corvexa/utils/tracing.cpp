// Observability for hosts: hooks for the Kestova trace service (process-wide and per turn,
// with the per-turn upload done in a worker thread), composite run hooks, and the export of
// the process's OpenTelemetry traces to Application Insights.
//
// The trace client, OpenTelemetry and the Azure exporter are optional: each function imports
// them when it runs, so the module loads without them and set-up reports "off" instead.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using cx::id;

constexpr const char* kHooksModule = "kestova_trace.integrations.openai_agents";
constexpr const char* kSessionModule = "kestova_trace.session_manager";
constexpr const char* kDefaultNamespace = "corvexa";
constexpr int kSessionInactivitySeconds = 120;

// Module state lives in the module's attributes (a host or test may reset them).
nb::object state(nb::handle name) { return cx::attr(cx::here::module(), name); }
void set_state(nb::handle name, nb::handle value) { cx::set_attr(cx::here::module(), name, value); }
nb::handle log() { return cx::here::logger(); }

// os.environ.get(name) as the Python object (None when unset).
nb::object env_value(const char* name) { return cx::env_text(name); }

bool nonempty_text(nb::handle v) { return !v.is_none() && PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0; }

// `from <dotted> import <name>`: like the statement, a module already in sys.modules is used
// as it is (its parent packages are not imported again), and a missing name is an ImportError.
nb::object import_from(const char* dotted, const char* name) {
    nb::object fromlist = nb::make_tuple(name);
    nb::object mod = cx::checked(PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0));
    nb::object value = cx::attr_opt(mod, nb::str(name));
    if (value.is_valid()) return value;
    std::string submodule = std::string(dotted) + "." + name;
    PyObject* sub = PyDict_GetItemString(PyImport_GetModuleDict(), submodule.c_str());  // borrowed
    if (sub && sub != Py_None) return nb::borrow(sub);
    cx::raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
}

bool is_exception(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// ERROR with the traceback. Third-party errors sometimes quote the credential they were given;
// then the traceback is logged as text with every occurrence masked instead of as exc_info.
void log_failure(const char* msg, nb::handle exc, std::vector<nb::object> secrets) {
    nb::handle lg = log();
    if (!cx::log_enabled(lg, cx::ERROR)) return;
    nb::object lines = cx::call(cx::attr(cx::mod<"traceback">(), id<"format_exception">()),
                                nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                                cx::attr(exc, id<"__traceback__">()));
    nb::object text = cx::join("", lines);
    bool leaked = false;
    for (auto& s : secrets) {
        if (!nonempty_text(s)) continue;
        int found = PySequence_Contains(text.ptr(), s.ptr());
        if (found < 0) throw nb::python_error();
        if (found == 1) {
            leaked = true;
            text = cx::call_method(text, id<"replace">(), s, nb::str("***"));
        }
    }
    if (!leaked) {
        cx::log_exception(lg, cx::ERROR, exc, msg);
        return;
    }
    std::string fmt = std::string(msg) + "\n%s";
    cx::log(lg, cx::ERROR, fmt.c_str(), text);
}

// ----------------------------------------------------------------- per-turn hooks

nb::object trace_label(nb::object metadata) {
    cx::check_exact_or_none(metadata, &PyDict_Type, "metadata");
    if (metadata.is_none()) return nb::none();
    nb::dict label;
    for (nb::handle key : state(id<"_TRACE_LABEL_KEYS">())) {
        PyObject* v = PyDict_GetItemWithError(metadata.ptr(), key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v && PyUnicode_Check(v)) label[key] = nb::borrow(v);
    }
    if (PyDict_Size(label.ptr()) == 0) return nb::none();
    return label;
}

nb::object build_turn_hooks(nb::object user_id, nb::object user_input, nb::object metadata) {
    cx::check_exact_or_none(user_id, &PyUnicode_Type, "user_id");
    cx::check_exact_or_none(user_input, &PyUnicode_Type, "user_input");
    cx::check_exact_or_none(metadata, &PyDict_Type, "metadata");

    nb::object token = env_value("KESTOVA_TRACER_TOKEN");
    if (!nonempty_text(token)) return nb::none();

    try {
        nb::object hooks_cls = import_from(kHooksModule, "KestovaRunHooks");
        nb::object session_cls = import_from(kSessionModule, "SessionManager");
        nb::object manager = state(id<"_TURN_SESSION_MANAGER">());
        if (manager.is_none()) {
            manager = cx::call(session_cls, nb::int_(kSessionInactivitySeconds));
            set_state(id<"_TURN_SESSION_MANAGER">(), manager);
        }
        nb::object ns = env_value("KESTOVA_TRACE_NAMESPACE");
        if (!nonempty_text(ns)) ns = nb::str(kDefaultNamespace);
        nb::object hooks = cx::call_kw(hooks_cls, {},
                                       {{id<"tracer_token">(), token},
                                        {id<"namespace">(), ns},
                                        {id<"batch_size">(), state(id<"_NO_AUTO_FLUSH">())},
                                        {id<"session_manager">(), manager}});
        if (!user_id.is_none() && cx::truthy(cx::call_method(user_id, id<"strip">())))
            cx::call_method(hooks, id<"set_user_id">(), user_id);
        if (nonempty_text(user_input)) cx::call_method(hooks, id<"set_user_input">(), user_input);
        // A seam: a host may replace trace_label to tag turns its own way.
        nb::object label = cx::call(cx::here::seam<"trace_label">(), metadata);
        if (!label.is_none()) cx::call_method(hooks, id<"set_metadata">(), label);
        return hooks;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        if (e.matches(PyExc_ImportError)) {
            cx::log(log(), cx::WARNING, "KESTOVA_TRACER_TOKEN is set but kestova-trace is not installed");
        } else {
            log_failure("Failed to build Kestova Trace hooks for the turn", e.value(), {token});
        }
        return nb::none();
    }
}

void flush_turn_hooks_in_background(nb::object hooks) {
    if (hooks.is_none()) return;
    nb::handle asyncio = cx::mod<"asyncio">();
    nb::object loop = cx::call_method(asyncio, id<"get_running_loop">());
    nb::object upload = cx::call_method(hooks, id<"flush">());
    // The worker runs the upload to completion on an event loop of its own.
    nb::object work = cx::call_method(asyncio, id<"to_thread">(), cx::attr(asyncio, id<"run">()), upload);
    nb::object task = cx::call_method(loop, id<"create_task">(), work);
    nb::object pending = state(id<"_PENDING_UPLOADS">());
    cx::call_method(pending, id<"add">(), task);
    cx::call_method(task, id<"add_done_callback">(), cx::attr(pending, id<"discard">()));
}

// ----------------------------------------------------------------- global hooks

// The token the global hooks were built with, kept only to mask it in logged tracebacks.
nb::object& global_token() {
    static nb::object* token = new nb::object();
    return *token;
}

nb::object as_int_setting(nb::handle v, const char* param) {
    nb::handle number = cx::mod_attr<"numbers", "Number">();
    int is_number = PyObject_IsInstance(v.ptr(), number.ptr());
    if (is_number < 0) throw nb::python_error();
    if (PyUnicode_Check(v.ptr()) || !is_number)
        cx::raise(PyExc_TypeError, "%s must be a number, not %U", param, cx::type_name(v).ptr());
    return cx::checked(PyNumber_Long(v.ptr()));
}

bool configure_kestova_trace(nb::object tracer_token, nb::object ns, nb::object inactivity_timeout,
                             nb::object batch_size) {
    cx::check_exact_or_none(tracer_token, &PyUnicode_Type, "tracer_token");
    cx::check_exact_or_none(ns, &PyUnicode_Type, "namespace");
    nb::object timeout = as_int_setting(inactivity_timeout, "inactivity_timeout");
    nb::object batch = as_int_setting(batch_size, "batch_size");

    nb::object token = nonempty_text(tracer_token) ? tracer_token : env_value("KESTOVA_TRACER_TOKEN");
    if (!nonempty_text(token)) {
        cx::log(log(), cx::DEBUG, "No Kestova tracer token provided. Kestova Trace disabled.");
        return false;
    }
    nb::object space = nonempty_text(ns) ? ns : nb::str(kDefaultNamespace);
    try {
        nb::object hooks_cls = import_from(kHooksModule, "KestovaRunHooks");
        nb::object hooks = cx::call_kw(hooks_cls, {},
                                       {{id<"tracer_token">(), token},
                                        {id<"namespace">(), space},
                                        {id<"inactivity_timeout">(), timeout},
                                        {id<"batch_size">(), batch}});
        set_state(id<"_KESTOVA_HOOKS">(), hooks);
        global_token() = token;
        cx::log(log(), cx::INFO, "Kestova Trace configured successfully (namespace: %s)", space);
        return true;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        if (e.matches(PyExc_ImportError))
            cx::log(log(), cx::WARNING,
                    "Kestova Trace not available. Install 'kestova-trace' for agent tracking: "
                    "pip install kestova-trace");
        else
            log_failure("Failed to configure Kestova Trace", e.value(), {token});
        return false;
    }
}

void set_kestova_user(nb::object user_id) {
    cx::check_str(user_id, "user_id");
    nb::object hooks = state(id<"_KESTOVA_HOOKS">());
    if (!hooks.is_none()) cx::call_method(hooks, id<"set_user_id">(), user_id);
}

void set_kestova_input(nb::object user_input) {
    cx::check_str(user_input, "user_input");
    nb::object hooks = state(id<"_KESTOVA_HOOKS">());
    if (!hooks.is_none()) cx::call_method(hooks, id<"set_user_input">(), user_input);
}

nb::object plain_run(nb::handle agent, nb::handle user_input) {
    return cx::call_method(import_from("agents", "Runner"), id<"run">(), agent, user_input);
}

// Falls back to a plain run only when tracing could not be set up: once the tracked run has
// started, its tools may already have acted, so its own failure goes to the caller.
cx::Coro run_tracked(nb::object agent, nb::object user_input, nb::object user_id) {
    if (state(id<"_KESTOVA_HOOKS">()).is_none()) co_return co_await cx::py_await(plain_run(agent, user_input));

    nb::object tracked;
    nb::object setup_error;
    try {
        nb::object hooks_cls = import_from(kHooksModule, "KestovaRunHooks");
        if (nonempty_text(user_id)) cx::call_method(state(id<"_KESTOVA_HOOKS">()), id<"set_user_id">(), user_id);
        nb::object hooks = state(id<"_KESTOVA_HOOKS">());
        tracked = cx::call_method(hooks_cls, id<"run_with_tracking">(), agent, user_input, hooks);
        if (!cx::truthy(cx::call(cx::attr(cx::mod<"inspect">(), id<"isawaitable">()), tracked)))
            cx::raise(PyExc_TypeError, "run_with_tracking returned %U, not an awaitable",
                      cx::type_name(tracked).ptr());
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        setup_error = nb::borrow(e.value());
    }
    if (setup_error.is_valid()) {
        tracked.reset();
        nb::object configured = global_token().is_valid() ? global_token() : nb::none();
        log_failure("Error running with Kestova tracking", setup_error, {env_value("KESTOVA_TRACER_TOKEN"), configured});
        setup_error.reset();
        co_return co_await cx::py_await(plain_run(agent, user_input));
    }
    co_return co_await cx::py_await(std::move(tracked));
}

// ----------------------------------------------------------------- composite run hooks

// One event handed to each active hook in turn: `hook.<name>(*args, **kwargs)` awaited before the
// next. `call` holds the positional arguments followed by the keyword values; `kwnames` names the
// keyword values (None without keywords), as a vectorcall takes them.
cx::Coro fan_out(nb::object self, nb::object name, nb::tuple call, Py_ssize_t nargs, nb::object kwnames) {
    nb::object active = cx::attr(self, id<"active">());
    Py_ssize_t n = PyObject_Length(active.ptr());
    if (n < 0) throw nb::python_error();
    PyObject* names = kwnames.is_none() ? nullptr : kwnames.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object hook = cx::checked(PySequence_GetItem(active.ptr(), i));
        nb::object callback = cx::attr(hook, name);
        // The tuple keeps the arguments alive; its item array is what vectorcall reads.
        PyObject** items = &PyTuple_GET_ITEM(call.ptr(), 0);
        nb::object pending = cx::checked(PyObject_Vectorcall(callback.ptr(), items, static_cast<size_t>(nargs), names));
        co_await cx::py_await(std::move(pending));
    }
    co_return nb::none();
}

// A native coroutine of fan_out for a vectorcall with the receiver at args[0].
PyObject* start_fan_out(PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        if (nargs < 1) cx::raise(PyExc_TypeError, "%U() missing its receiver", name);
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        nb::object call = cx::checked(PyTuple_New(nargs - 1 + nkw));
        for (Py_ssize_t i = 1; i < nargs + nkw; ++i) PyTuple_SET_ITEM(call.ptr(), i - 1, Py_NewRef(args[i]));
        nb::object names = kwnames ? nb::borrow(kwnames) : nb::none();
        const char* label = PyUnicode_AsUTF8(name);  // kept alive by `name`
        if (!label) {  // a name given to _fan_out that is not valid text: the coroutine keeps a plain name
            PyErr_Clear();
            label = "_fan_out";
        }
        return cx::to_python(fan_out(nb::borrow(args[0]), nb::borrow(name), nb::borrow<nb::tuple>(call), nargs - 1,
                                     std::move(names)),
                             label)
            .release()
            .ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* event_method(PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return start_fan_out(name, args, PyVectorcall_NARGS(nargs), kwnames);
}

// `_fan_out(self, name, *args, **kwargs)`: the same for an event named at the call.
PyObject* fan_out_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    nargs = PyVectorcall_NARGS(nargs);
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "_fan_out() missing required argument: 'name'");
        return nullptr;
    }
    PyObject* name = args[1];
    if (!PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "name must be str, not %s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    // The receiver moves into the name's slot: (self, *args) with kwnames unchanged.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> shifted(static_cast<size_t>(nargs - 1 + nkw));
    shifted[0] = args[0];
    for (Py_ssize_t i = 2; i < nargs + nkw; ++i) shifted[static_cast<size_t>(i - 1)] = args[i];
    return start_fan_out(name, shifted.data(), nargs - 1, kwnames);
}

const PyCFunction kEventFn = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&event_method));
constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kEventDefs[] = {
    {"on_llm_start", kEventFn, kFastKw, nullptr}, {"on_llm_end", kEventFn, kFastKw, nullptr},
    {"on_agent_start", kEventFn, kFastKw, nullptr}, {"on_agent_end", kEventFn, kFastKw, nullptr},
    {"on_handoff", kEventFn, kFastKw, nullptr}, {"on_tool_start", kEventFn, kFastKw, nullptr},
    {"on_tool_end", kEventFn, kFastKw, nullptr}};
PyMethodDef kFanOutDef = {"_fan_out", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fan_out_by_name)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "Hands one event, named by `name`, to each active hook in order."};

// A method of the composite class: a builtin bound to its event's name, wrapped so that the
// instance is passed as the first argument.
void add_event_method(nb::handle cls, nb::handle name, PyMethodDef* def) {
    // Interned: the event name is what fan_out looks up on each hook.
    PyObject* key = Py_NewRef(name.ptr());
    PyUnicode_InternInPlace(&key);
    nb::object interned = nb::steal(key);
    nb::object fn = cx::checked(PyCFunction_NewEx(def, interned.ptr(), nullptr));
    nb::object method = cx::checked(PyInstanceMethod_New(fn.ptr()));
    cx::set_attr(cls, name, method);
}

// The composite class over one RunHooks base, made once and reused while the SDK hands out the
// same base class.
nb::object composite_class(nb::handle run_hooks) {
    nb::handle mod = cx::here::module();
    nb::object cached_base = cx::attr_or(mod, id<"_COMPOSITE_BASE">(), nb::none());
    if (!cached_base.is_none() && cached_base.is(run_hooks)) return cx::attr(mod, id<"_COMPOSITE_CLASS">());

    nb::dict ns;
    ns["__doc__"] = "Run hooks that hand every event to each of `active`, in order, one after another.";
    nb::object cls = cx::make_class(cx::here::name, "compose_run_hooks.<locals>._CompositeRunHooks",
                                    nb::make_tuple(run_hooks), ns);
    add_event_method(cls, nb::str("_fan_out"), &kFanOutDef);
    for (PyMethodDef& def : kEventDefs) add_event_method(cls, nb::str(def.ml_name), &def);
    cx::set_attr(mod, id<"_COMPOSITE_CLASS">(), cls);
    cx::set_attr(mod, id<"_COMPOSITE_BASE">(), run_hooks);
    return cls;
}

nb::object compose_run_hooks(nb::args hooks) {
    nb::list active;
    for (nb::handle h : hooks)
        if (!h.is_none()) active.append(h);
    size_t n = nb::len(active);
    if (n == 0) return nb::none();
    if (n == 1) return active[0];
    nb::object cls = composite_class(import_from("agents", "RunHooks"));
    nb::object composite = cx::call(cls);
    cx::set_attr(composite, id<"active">(), active);
    return composite;
}

// ----------------------------------------------------------------- Application Insights

// A seam: the module's `get_config` (a host or test may replace it), else the settings component's.
nb::object settings() {
    nb::object getter = cx::attr_opt(cx::here::module(), id<"get_config">());
    if (!getter.is_valid()) getter = import_from("corvexa.config", "get_config");
    return cx::call(getter);
}

// SHA-256 fingerprint of a credential: tells connection strings apart without keeping them.
// Lone surrogates (undecodable environment bytes) are fingerprinted as they are.
nb::object fingerprint(nb::handle secret) {
    nb::object data = cx::checked(PyUnicode_AsEncodedString(nb::str(secret).ptr(), "utf-8", "surrogatepass"));
    nb::object digest = cx::call_method(cx::call(cx::mod_attr<"hashlib", "sha256">(), data), id<"hexdigest">());
    return cx::checked(PyUnicode_Substring(digest.ptr(), 0, 16));
}

// Best-effort release of a provider or exporter that will not be used.
void shut_down(nb::handle obj) {
    try {
        cx::call_method(obj, id<"shutdown">());
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

bool configure_application_insights(nb::object connection_string) {
    cx::check_exact_or_none(connection_string, &PyUnicode_Type, "connection_string");
    nb::object config = settings();
    nb::object conn = nonempty_text(connection_string)
                          ? connection_string
                          : cx::attr(config, id<"application_insights_connection_string">());
    if (conn.is_none() || !cx::truthy(conn)) {
        cx::log(log(), cx::DEBUG, "No Application Insights connection string provided. Tracing disabled.");
        return false;
    }
    nb::handle lg = log();
    try {
        nb::object trace = import_from("opentelemetry", "trace");
        nb::object provider_cls = import_from("opentelemetry.sdk.trace", "TracerProvider");
        nb::object processor_cls = import_from("opentelemetry.sdk.trace.export", "BatchSpanProcessor");
        try {
            nb::object exporter_cls = import_from("azure.monitor.opentelemetry.exporter", "AzureMonitorTraceExporter");

            // OpenTelemetry keeps the first global provider for good; a repeated set-up must
            // neither claim a second one nor start another exporter thread.
            nb::object fp = fingerprint(nb::str(conn));
            if (!state(id<"_APPINSIGHTS_PROVIDER">()).is_none()) {
                if (state(id<"_APPINSIGHTS_FINGERPRINT">()).equal(fp)) {
                    cx::log(lg, cx::INFO, "Application Insights tracing configured successfully.");
                    return true;
                }
                cx::log(lg, cx::WARNING,
                        "Application Insights tracing is already configured with another connection "
                        "string; the global tracer provider cannot be replaced in a running process.");
                return false;
            }

            nb::object exporter = cx::call_kw(exporter_cls, {}, {{id<"connection_string">(), conn}});
            nb::object provider;
            bool installed = false, held = false;
            try {
                provider = cx::call(provider_cls);
                cx::call_method(provider, id<"add_span_processor">(), cx::call(processor_cls, exporter));
                cx::call_method(trace, id<"set_tracer_provider">(), provider);
                // Refused only when another real provider holds the global slot; a proxy means the
                // setter kept nothing global, which is not ours to judge.
                nb::object current = cx::attr_opt(trace, id<"get_tracer_provider">());
                nb::object proxy_cls = cx::attr_opt(trace, id<"ProxyTracerProvider">());
                nb::object global = current.is_valid() ? cx::call(current) : nb::none();
                held = global.is(provider);
                int proxy = 0;
                if (proxy_cls.is_valid()) {
                    proxy = PyObject_IsInstance(global.ptr(), proxy_cls.ptr());
                    if (proxy < 0) throw nb::python_error();
                }
                installed = !current.is_valid() || held || proxy == 1;
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                shut_down(provider.is_valid() ? provider : exporter);
                throw;
            }
            if (!installed) {
                // Refused: another provider came first. Stop ours (its worker thread, the exporter).
                shut_down(provider);
                cx::log(lg, cx::WARNING,
                        "Application Insights tracing not configured: another OpenTelemetry tracer "
                        "provider is already installed for this process.");
                return false;
            }
            if (held) {
                set_state(id<"_APPINSIGHTS_PROVIDER">(), provider);
                set_state(id<"_APPINSIGHTS_FINGERPRINT">(), fp);
            }
            cx::log(lg, cx::INFO, "Application Insights tracing configured successfully.");
            return true;
        } catch (nb::python_error& e) {
            if (!is_exception(e) || !e.matches(PyExc_ImportError)) throw;
            cx::log(lg, cx::WARNING,
                    "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' "
                    "for Application Insights support.");
            return false;
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        if (e.matches(PyExc_ImportError)) {
            cx::log(lg, cx::WARNING,
                    "OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support.");
        } else {
            log_failure("Failed to configure tracing", e.value(), {conn});
        }
        return false;
    }
}

bool configure_tracing(nb::object connection_string) {
    cx::check_exact_or_none(connection_string, &PyUnicode_Type, "connection_string");
    // A seam: the legacy alias goes through the module's current function.
    return cx::truthy(cx::call(cx::here::seam<"configure_application_insights">(), connection_string));
}

}  // namespace

CX_MODULE_INIT(tracing, m) {
    m.doc() = "Trace hooks for the Kestova trace service, composite run hooks and Application Insights export.";
    m.attr("asyncio") = cx::mod<"asyncio">();
    m.attr("logging") = cx::mod<"logging">();
    m.attr("os") = cx::mod<"os">();
    m.attr("logger") = cx::here::logger();
    try {
        m.attr("get_config") = cx::attr(cx::checked(PyImport_ImportModule("corvexa.config")), id<"get_config">());
    } catch (nb::python_error& e) {
        // Without the settings component the module still serves the trace hooks; the export
        // set-up looks the settings up again when it runs.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }

    m.attr("_KESTOVA_HOOKS") = nb::none();
    m.attr("_TURN_SESSION_MANAGER") = nb::none();
    m.attr("_PENDING_UPLOADS") = nb::steal(PySet_New(nullptr));
    m.attr("_NO_AUTO_FLUSH") = 1000000;
    m.attr("_TRACE_LABEL_KEYS") = nb::make_tuple("label", "variant");
    m.attr("_APPINSIGHTS_PROVIDER") = nb::none();
    m.attr("_APPINSIGHTS_FINGERPRINT") = nb::none();

    m.def("configure_kestova_trace", &configure_kestova_trace, "tracer_token"_a.none() = nb::none(),
          "namespace"_a.none() = nb::none(), "inactivity_timeout"_a.none() = 120, "batch_size"_a.none() = 1,
          "Configures the process-wide Kestova Trace hooks. The token falls back to "
          "KESTOVA_TRACER_TOKEN, the namespace to \"corvexa\". Returns True when the hooks were built.");
    m.def("get_kestova_hooks", []() { return state(id<"_KESTOVA_HOOKS">()); },
          "The process-wide Kestova Trace hooks, or None when not configured.");
    m.def("set_kestova_user", &set_kestova_user, "user_id"_a.none(),
          "Sets the end user's id on the process-wide hooks, when configured.");
    m.def("set_kestova_input", &set_kestova_input, "user_input"_a.none(),
          "Sets the user's message on the process-wide hooks, when configured.");
    m.def(
        "run_with_kestova_tracking",
        [](nb::object agent, nb::object user_input, nb::object user_id) {
            cx::check_str(user_input, "user_input");
            cx::check_exact_or_none(user_id, &PyUnicode_Type, "user_id");
            return cx::to_python(run_tracked(std::move(agent), std::move(user_input), std::move(user_id)),
                                 "run_with_kestova_tracking");
        },
        "agent"_a.none(), "user_input"_a.none(), "user_id"_a.none() = nb::none(),
        "Runs an agent with full Kestova tracking when the process-wide hooks are configured, "
        "else with the plain runner; awaiting it gives the run result.");

    m.def("build_turn_hooks", &build_turn_hooks, "user_id"_a.none() = nb::none(), "user_input"_a.none() = nb::none(),
          "metadata"_a.none() = nb::none(),
          "Fresh Kestova Trace hooks for one turn (user id, this turn's message and the request's "
          "experiment label), or None when tracing is off or the hooks could not be built.");
    m.def("trace_label", &trace_label, "metadata"_a.none(),
          "The experiment tag of a chat request's metadata: its text \"label\" and/or \"variant\", or None.");
    m.def("flush_turn_hooks_in_background", &flush_turn_hooks_in_background, "hooks"_a.none(),
          "Uploads a turn's buffered trace records in a worker thread without waiting for it. "
          "Call from code running on the event loop.");

    m.def("compose_run_hooks", &compose_run_hooks, "hooks"_a, "Merges run hooks into one, because the SDK takes a single hooks argument; None entries are "
          "dropped and the result is None when there are none.");

    m.def("configure_application_insights", &configure_application_insights, "connection_string"_a.none() = nb::none(),
          "Configures Application Insights tracing when a connection string is available; without an "
          "argument the value comes from the configuration. Returns True when the export is installed.");
    m.def("configure_tracing", &configure_tracing, "connection_string"_a.none() = nb::none(),
          "Legacy alias of configure_application_insights; deprecated in favour of "
          "configure_kestova_trace and configure_application_insights.");
}
