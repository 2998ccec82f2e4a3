/*
 * Reaches attributes of the agents and openai Python packages by name, many of them
 * underscore-named, behind small typed functions. Optional lookups yield an invalid object when
 * the attribute is absent, and callers turn that into false, a fallback or a probe result. The
 * model client part replaces a method on a class or pins one on a single client, so it matters
 * which of the two each function reads. The MCP part recognises a dead connection either from a
 * raised error or from the state of the server's session, and can reset that state.
 */
#include "cx/sdk.hpp"
#include "cx/py.hpp"

namespace cx::sdk {

// ----- streamed run results ------------------------------------------------------------------

namespace {
// Folds a missing attribute and one set to None into the same invalid object, so callers need a
// single is_valid() test.
nb::object unless_none(nb::object v) { return v.is_valid() && !v.is_none() ? v : nb::object(); }
}  // namespace

nb::object streamed_input_guardrails_task(nb::handle streamed_result) {
    return unless_none(attr_opt(streamed_result, id<"_input_guardrails_task">()));
}

nb::object streamed_stored_exception(nb::handle streamed_result) {
    return unless_none(attr_opt(streamed_result, id<"_stored_exception">()));
}

nb::object streamed_run_loop_task(nb::handle streamed_result) {
    return unless_none(attr_opt(streamed_result, id<"run_loop_task">()));
}

// ----- model clients -------------------------------------------------------------------------

namespace {
nb::handle responses_model_class() { return mod_attr<"agents.models.openai_responses", "OpenAIResponsesModel">(); }
}  // namespace

bool responses_model_drops_placeholder_ids() {
    return attr_opt(responses_model_class(), id<"_remove_openai_responses_api_incompatible_fields">()).is_valid();
}

nb::object responses_fetch() { return attr(responses_model_class(), id<"_fetch_response">()); }

// Assigns on the class, so the replacement applies to existing and future instances across the
// process. Read responses_fetch() first if the replacement has to delegate to the previous method.
void set_responses_fetch(nb::handle replacement) {
    set_attr(responses_model_class(), id<"_fetch_response">(), replacement);
}

nb::handle fake_responses_id() { return mod_attr<"agents.models.fake_id", "FAKE_RESPONSES_ID">(); }

nb::object client_build_request(nb::handle client) {
    return attr_opt(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())), id<"_build_request">());
}

// Sets the builder on this one instance, where it shadows the class's method; other clients keep
// theirs. Being an instance attribute, a plain function here is not bound: it is called without
// the client as first argument.
void pin_client_build_request(nb::handle client, nb::handle builder) {
    set_attr(client, id<"_build_request">(), builder);
}

// Looks the method up on the type, so a builder pinned on the instance is bypassed. A pinned
// builder can therefore call this without recursing into itself. The client is passed explicitly
// because a function read from the class is unbound.
nb::object call_client_build_request(nb::handle client, nb::handle options, nb::handle kwargs) {
    nb::object method = attr(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())), id<"_build_request">());
    nb::object args = nb::make_tuple(client, options);
    PyObject* r = PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object request_url(nb::handle options) { return attr(options, id<"url">()); }

void set_request_url(nb::handle options, nb::handle url) { set_attr(options, id<"url">(), url); }

nb::object default_openai_client() {
    return call(mod_attr<"agents.models._openai_shared", "get_default_openai_client">());
}

nb::dict model_client_probes() {
    nb::dict report;
    report["responses_model_drops_placeholder_ids"] = nb::bool_(responses_model_drops_placeholder_ids());
    report["responses_fetch"] =
        nb::bool_(attr_opt(responses_model_class(), id<"_fetch_response">()).is_valid());
    // Holds the value itself, unlike the other entries, which are booleans.
    report["fake_responses_id"] = nb::borrow(fake_responses_id());
    nb::handle client_cls = mod_attr<"openai", "AsyncOpenAI">();
    report["client_build_request"] = nb::bool_(attr_opt(client_cls, id<"_build_request">()).is_valid());
    report["default_openai_client"] = nb::bool_(
        attr_opt(mod<"agents.models._openai_shared">(), id<"get_default_openai_client">()).is_valid());
    return report;
}

// ----- MCP servers ----------------------------------------------------------------------------

namespace {
nb::object mcp_dispatcher(nb::handle session) { return attr_opt(session, id<"_dispatcher">()); }
}  // namespace

// The server's connect method is handed over uncalled; the helper decides when to run it, under
// the given timeout.
nb::object mcp_connect_in_task(nb::handle server, nb::handle timeout) {
    return call(mod_attr<"agents.mcp.manager", "_run_with_timeout_in_task">(), attr(server, id<"connect">()), timeout);
}

namespace {
nb::object client_session_base() {
    nb::object server_module = attr_opt(mod<"agents.mcp">(), id<"server">());
    if (!server_module.is_valid()) return {};
    return attr_opt(server_module, id<"_MCPServerWithClientSession">());
}

nb::object connection_closed_check() {
    nb::object compat = attr_opt(mod<"agents.mcp">(), id<"_compat">());
    if (!compat.is_valid()) return {};
    return attr_opt(compat, id<"is_mcp_connection_closed_error">());
}

bool is_instance(nb::handle obj, nb::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Error chains and groups can be long or loop: a bound keeps the walk finite.
constexpr int kMaxErrorsWalked = 64;

// Depth-first search for a connection error through group members, then cause, then context. The
// budget is shared by reference across all branches: starting at 64, it lets at most 64 errors be
// examined, so an error whose context leads back to itself still ends.
bool transport_lost_walk(nb::handle error, nb::handle closed_check, int& budget) {
    if (--budget < 0 || !PyExceptionInstance_Check(error.ptr())) return false;
    for (nb::handle cls : {mod_attr<"anyio", "BrokenResourceError">(), mod_attr<"anyio", "ClosedResourceError">(),
                           mod_attr<"anyio", "EndOfStream">(), nb::handle(PyExc_BrokenPipeError),
                           nb::handle(PyExc_ConnectionResetError)})
        if (is_instance(error, cls)) return true;
    if (closed_check.is_valid() && truthy(call(closed_check, error))) return true;
    nb::object group = attr_opt(error, id<"exceptions">());  // an exception group (3.11's or the backport)
    if (group.is_valid() && PyTuple_Check(group.ptr())) {
        // By index over the tuple's own items: a subclass's __iter__ may never end, and the
        // budget ends the walk, not only the visit of each member.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(group.ptr()) && budget > 0; ++i) {
            nb::object inner = nb::borrow(PyTuple_GET_ITEM(group.ptr(), i));
            if (transport_lost_walk(inner, closed_check, budget)) return true;
        }
    }
    // The group may have used up the budget; the links are then left unread.
    if (budget <= 0) return false;
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    if (cause.is_valid() && transport_lost_walk(cause, closed_check, budget)) return true;
    nb::object context = nb::steal(PyException_GetContext(error.ptr()));
    // "raise X from Y" inside the handler of Y makes cause and context the same object, so the
    // identity test avoids walking that branch twice and spending the budget on repeats. A context
    // hidden by "from None" is still followed.
    return context.is_valid() && !context.is(cause) && transport_lost_walk(context, closed_check, budget);
}
}  // namespace

bool mcp_has_client_session(nb::handle server) {
    nb::object base = client_session_base();
    // Without the base class to test against, having a session attribute is enough, even when its
    // value is None.
    if (!base.is_valid()) return attr_opt(server, id<"session">()).is_valid();
    return is_instance(server, base);
}

bool mcp_transport_lost(nb::handle error) {
    int budget = kMaxErrorsWalked;
    return transport_lost_walk(error, connection_closed_check(), budget);
}

// False also covers servers without a client session and sessions whose dispatcher or closed flag
// can't be found: an unknown state is not reported as closed. A session of None counts as closed.
bool mcp_session_closed(nb::handle server) {
    if (!mcp_has_client_session(server)) return false;
    nb::object session = attr_opt(server, id<"session">());
    if (!session.is_valid() || session.is_none()) return true;
    nb::object dispatcher = mcp_dispatcher(session);
    if (!dispatcher.is_valid()) return false;
    nb::object closed = attr_opt(dispatcher, id<"_closed">());
    return closed.is_valid() && truthy(closed);
}

// Drops the references without closing the old session or unwinding the old exit stack. The fresh
// stack gives a later connect somewhere to register its cleanup, and until then mcp_session_closed
// reports true for a client-session server.
void mcp_forget_session(nb::handle server) {
    set_attr(server, id<"session">(), nb::none());
    set_attr(server, id<"exit_stack">(), call(mod_attr<"contextlib", "AsyncExitStack">()));
}

nb::dict mcp_probes() {
    nb::dict report;
    report["connect_in_task"] = nb::bool_(attr_opt(mod<"agents.mcp.manager">(), id<"_run_with_timeout_in_task">()).is_valid());
    report["client_session_base"] = nb::bool_(client_session_base().is_valid());
    report["connection_closed_check"] = nb::bool_(connection_closed_check().is_valid());
    return report;
}

}  // namespace cx::sdk
