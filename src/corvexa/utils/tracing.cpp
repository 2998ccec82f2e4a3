// Observability for hosts: hooks for the Kestova trace service (process-wide and per turn,
// with the per-turn upload done in a worker thread), composite run hooks, and the export of
// the process's OpenTelemetry traces to Application Insights.
//
// The trace client, OpenTelemetry and the Azure exporter are optional: each function imports
// them when it runs, so the module loads without them and set-up reports "off" instead.
#include "cx/bridge.hpp"
#include "cx/py.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.utils.tracing";
constexpr const char* kHooksModule = "kestova_trace.integrations.openai_agents";
constexpr const char* kSessionModule = "kestova_trace.session_manager";
constexpr const char* kDefaultNamespace = "corvexa";
constexpr int kSessionInactivitySeconds = 120;

constexpr const char* kCallbacks[] = {"on_llm_start", "on_llm_end",  "on_agent_start", "on_agent_end",
                                      "on_handoff",   "on_tool_start", "on_tool_end"};

nb::object module_obj() { return cx::import(kModule); }
nb::object state(const char* name) { return module_obj().attr(name); }
void set_state(const char* name, nb::handle value) { nb::setattr(module_obj(), name, value); }
nb::object log() { return state("logger"); }

// os.environ.get(name) as the Python object (None when unset).
nb::object env_value(const char* name) { return cx::import("os").attr("environ").attr("get")(name); }

bool nonempty_text(nb::handle v) { return !v.is_none() && PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0; }

// `from <dotted> import <name>`: like the statement, a module already in sys.modules is used
// as it is (its parent packages are not imported again), and a missing name is an ImportError.
nb::object import_from(const char* dotted, const char* name) {
    nb::object fromlist = nb::make_tuple(name);
    nb::object mod = cx::checked(PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0));
    nb::object value = cx::getattr_or(mod, name, nb::handle());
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
    nb::object lg = log();
    if (!cx::log_enabled(lg, cx::ERROR)) return;
    nb::object tb = cx::import("traceback");
    nb::object text = nb::str("").attr("join")(
        tb.attr("format_exception")(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                                    exc.attr("__traceback__")));
    bool leaked = false;
    for (auto& s : secrets) {
        if (!nonempty_text(s)) continue;
        if (PySequence_Contains(text.ptr(), s.ptr()) == 1) {
            leaked = true;
            text = text.attr("replace")(s, "***");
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
    for (nb::handle key : state("_TRACE_LABEL_KEYS")) {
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
        nb::object manager = state("_TURN_SESSION_MANAGER");
        if (manager.is_none()) {
            manager = session_cls(kSessionInactivitySeconds);
            set_state("_TURN_SESSION_MANAGER", manager);
        }
        nb::object ns = env_value("KESTOVA_TRACE_NAMESPACE");
        if (!nonempty_text(ns)) ns = nb::str(kDefaultNamespace);
        nb::object hooks = hooks_cls("tracer_token"_a = token, "namespace"_a = ns,
                                     "batch_size"_a = state("_NO_AUTO_FLUSH"), "session_manager"_a = manager);
        if (!user_id.is_none() && cx::truthy(user_id.attr("strip")())) hooks.attr("set_user_id")(user_id);
        if (nonempty_text(user_input)) hooks.attr("set_user_input")(user_input);
        nb::object label = state("trace_label")(metadata);
        if (!label.is_none()) hooks.attr("set_metadata")(label);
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
    nb::object asyncio = cx::import("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object upload = hooks.attr("flush")();
    // The worker runs the upload to completion on an event loop of its own.
    nb::object task = loop.attr("create_task")(asyncio.attr("to_thread")(asyncio.attr("run"), upload));
    nb::object pending = state("_PENDING_UPLOADS");
    pending.attr("add")(task);
    task.attr("add_done_callback")(pending.attr("discard"));
}

// ----------------------------------------------------------------- global hooks

// The token the global hooks were built with, kept only to mask it in logged tracebacks.
nb::object& global_token() {
    static nb::object* token = new nb::object();
    return *token;
}

nb::object as_int_setting(nb::handle v, const char* param) {
    nb::object number = cx::import("numbers").attr("Number");
    if (PyUnicode_Check(v.ptr()) || !nb::isinstance(v, number))
        cx::raise(PyExc_TypeError, "%s must be a number, not %s", param, cx::py_type_name(v).c_str());
    return nb::int_(v);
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
        nb::object hooks = hooks_cls("tracer_token"_a = token, "namespace"_a = space,
                                     "inactivity_timeout"_a = timeout, "batch_size"_a = batch);
        set_state("_KESTOVA_HOOKS", hooks);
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
    nb::object hooks = state("_KESTOVA_HOOKS");
    if (!hooks.is_none()) hooks.attr("set_user_id")(user_id);
}

void set_kestova_input(nb::object user_input) {
    cx::check_str(user_input, "user_input");
    nb::object hooks = state("_KESTOVA_HOOKS");
    if (!hooks.is_none()) hooks.attr("set_user_input")(user_input);
}

nb::object plain_run(nb::handle agent, nb::handle user_input) {
    return import_from("agents", "Runner").attr("run")(agent, user_input);
}

// Falls back to a plain run only when tracing could not be set up: once the tracked run has
// started, its tools may already have acted, so its own failure goes to the caller.
cx::Coro run_tracked(nb::object agent, nb::object user_input, nb::object user_id) {
    if (state("_KESTOVA_HOOKS").is_none()) co_return co_await cx::py_await(plain_run(agent, user_input));

    nb::object tracked;
    nb::object setup_error;
    try {
        nb::object hooks_cls = import_from(kHooksModule, "KestovaRunHooks");
        if (nonempty_text(user_id)) state("_KESTOVA_HOOKS").attr("set_user_id")(user_id);
        nb::object hooks = state("_KESTOVA_HOOKS");
        tracked = hooks_cls.attr("run_with_tracking")(agent, user_input, hooks);
        if (!cx::truthy(cx::import("inspect").attr("isawaitable")(tracked)))
            cx::raise(PyExc_TypeError, "run_with_tracking returned %s, not an awaitable",
                      cx::py_type_name(tracked).c_str());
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

cx::Coro fan_out(nb::object self, nb::object name, nb::tuple args, nb::dict kwargs) {
    nb::object active = self.attr("active");
    Py_ssize_t n = PyObject_Length(active.ptr());
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object hook = active[i];
        nb::object callback = nb::getattr(hook, name);
        nb::object pending = callback(*args, **kwargs);
        co_await cx::py_await(std::move(pending));
    }
    co_return nb::none();
}

cx::Coro forward_event(nb::object self, nb::object name, nb::tuple args, nb::dict kwargs) {
    co_await cx::py_await(self.attr("_fan_out")(name, *args, **kwargs));
    co_return nb::none();
}

nb::tuple tail(const nb::args& args, Py_ssize_t from) {
    return nb::steal<nb::tuple>(PyTuple_GetSlice(args.ptr(), from, PyTuple_GET_SIZE(args.ptr())));
}

nb::object fan_out_method(nb::args args, nb::kwargs kwargs) {
    if (PyTuple_GET_SIZE(args.ptr()) < 2) cx::raise(PyExc_TypeError, "_fan_out() missing required argument: 'name'");
    nb::object name = args[1];
    cx::check_str(name, "name");
    return cx::to_python(fan_out(args[0], name, tail(args, 2), nb::dict(kwargs)), "_fan_out");
}

// The composite class over one RunHooks base, made once and reused while the SDK hands out the
// same base class.
nb::object composite_class(nb::handle run_hooks) {
    nb::object mod = module_obj();
    nb::object cached_base = cx::getattr_or(mod, "_COMPOSITE_BASE", nb::none());
    if (!cached_base.is_none() && cached_base.is(run_hooks)) return mod.attr("_COMPOSITE_CLASS");

    nb::object fill = nb::cpp_function([](nb::dict ns) {
        ns["__module__"] = kModule;
        ns["__qualname__"] = "compose_run_hooks.<locals>._CompositeRunHooks";
        ns["__doc__"] = "Run hooks that hand every event to each of `active`, in order, one after another.";
    });
    nb::object cls = cx::import("types").attr("new_class")("_CompositeRunHooks", nb::make_tuple(run_hooks),
                                                           nb::dict(), fill);
    cx::add_method(cls, "_fan_out", nb::cpp_function(&fan_out_method, nb::name("_fan_out")));
    for (const char* cb : kCallbacks) {
        std::string callback_name = cb;
        cx::add_method(cls, cb,
                       nb::cpp_function(
                           [callback_name](nb::args args, nb::kwargs kwargs) {
                               if (PyTuple_GET_SIZE(args.ptr()) < 1) cx::raise(PyExc_TypeError, "missing receiver");
                               return cx::to_python(forward_event(args[0], nb::str(callback_name.c_str()),
                                                                  tail(args, 1), nb::dict(kwargs)),
                                                    callback_name.c_str());
                           },
                           nb::name(cb)));
    }
    nb::setattr(mod, "_COMPOSITE_CLASS", cls);
    nb::setattr(mod, "_COMPOSITE_BASE", run_hooks);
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
    nb::object composite = cls();
    nb::setattr(composite, "active", active);
    return composite;
}

// ----------------------------------------------------------------- Application Insights

nb::object settings() {
    nb::object getter = cx::getattr_or(module_obj(), "get_config", nb::handle());
    if (!getter.is_valid()) getter = import_from("corvexa.config", "get_config");
    return getter();
}

// SHA-256 fingerprint of a credential: tells connection strings apart without keeping them.
nb::object fingerprint(nb::handle secret) {
    nb::object digest = cx::import("hashlib").attr("sha256")(secret.attr("encode")("utf-8")).attr("hexdigest")();
    return digest[nb::slice(0, 16)];
}

// Best-effort release of a provider or exporter that will not be used.
void shut_down(nb::handle obj) {
    try {
        obj.attr("shutdown")();
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

bool configure_application_insights(nb::object connection_string) {
    cx::check_exact_or_none(connection_string, &PyUnicode_Type, "connection_string");
    nb::object config = settings();
    nb::object conn = nonempty_text(connection_string)
                          ? connection_string
                          : config.attr("application_insights_connection_string");
    if (conn.is_none() || !cx::truthy(conn)) {
        cx::log(log(), cx::DEBUG, "No Application Insights connection string provided. Tracing disabled.");
        return false;
    }
    nb::object lg = log();
    try {
        nb::object trace = import_from("opentelemetry", "trace");
        nb::object provider_cls = import_from("opentelemetry.sdk.trace", "TracerProvider");
        nb::object processor_cls = import_from("opentelemetry.sdk.trace.export", "BatchSpanProcessor");
        try {
            nb::object exporter_cls = import_from("azure.monitor.opentelemetry.exporter", "AzureMonitorTraceExporter");

            // OpenTelemetry keeps the first global provider for good; a repeated set-up must
            // neither claim a second one nor start another exporter thread.
            nb::object fp = fingerprint(nb::str(conn));
            if (!state("_APPINSIGHTS_PROVIDER").is_none()) {
                if (state("_APPINSIGHTS_FINGERPRINT").equal(fp)) {
                    cx::log(lg, cx::INFO, "Application Insights tracing configured successfully.");
                    return true;
                }
                cx::log(lg, cx::WARNING,
                        "Application Insights tracing is already configured with another connection "
                        "string; the global tracer provider cannot be replaced in a running process.");
                return false;
            }

            nb::object exporter = exporter_cls("connection_string"_a = conn);
            nb::object provider;
            bool installed = false, held = false;
            try {
                provider = provider_cls();
                provider.attr("add_span_processor")(processor_cls(exporter));
                trace.attr("set_tracer_provider")(provider);
                // Refused only when another real provider holds the global slot; a proxy means the
                // setter kept nothing global, which is not ours to judge.
                nb::object current = cx::getattr_or(trace, "get_tracer_provider", nb::none());
                nb::object proxy_cls = cx::getattr_or(trace, "ProxyTracerProvider", nb::none());
                nb::object global = current.is_none() ? nb::none() : current();
                held = global.is(provider);
                installed = current.is_none() || held ||
                            (!proxy_cls.is_none() && nb::isinstance(global, proxy_cls));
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
                set_state("_APPINSIGHTS_PROVIDER", provider);
                set_state("_APPINSIGHTS_FINGERPRINT", fp);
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
    return nb::cast<bool>(module_obj().attr("configure_application_insights")(connection_string));
}

}  // namespace

NB_MODULE(tracing, m) {
    m.doc() = "Trace hooks for the Kestova trace service, composite run hooks and Application Insights export.";
    m.attr("asyncio") = cx::import("asyncio");
    m.attr("logging") = cx::import("logging");
    m.attr("os") = cx::import("os");
    m.attr("logger") = cx::logger(kModule);
    try {
        m.attr("get_config") = cx::import("corvexa.config").attr("get_config");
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
    m.def("get_kestova_hooks", []() { return state("_KESTOVA_HOOKS"); },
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
