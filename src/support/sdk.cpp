#include "cx/sdk.hpp"
#include "cx/py.hpp"

namespace cx::sdk {

// ----- streamed run results ------------------------------------------------------------------

namespace {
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

void set_responses_fetch(nb::handle replacement) {
    set_attr(responses_model_class(), id<"_fetch_response">(), replacement);
}

nb::handle fake_responses_id() { return mod_attr<"agents.models.fake_id", "FAKE_RESPONSES_ID">(); }

nb::object client_build_request(nb::handle client) {
    return attr_opt(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())), id<"_build_request">());
}

void pin_client_build_request(nb::handle client, nb::handle builder) {
    set_attr(client, id<"_build_request">(), builder);
}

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

nb::object mcp_connect_in_task(nb::handle server, nb::handle timeout) {
    return call(mod_attr<"agents.mcp.manager", "_run_with_timeout_in_task">(), attr(server, id<"connect">()), timeout);
}

bool mcp_session_closed(nb::handle server) {
    nb::object session = attr_opt(server, id<"session">());
    if (!session.is_valid() || session.is_none()) return true;
    nb::object dispatcher = mcp_dispatcher(session);
    if (!dispatcher.is_valid()) return false;
    nb::object closed = attr_opt(dispatcher, id<"_closed">());
    return closed.is_valid() && truthy(closed);
}

void mcp_forget_session(nb::handle server) {
    set_attr(server, id<"session">(), nb::none());
    set_attr(server, id<"exit_stack">(), call(mod_attr<"contextlib", "AsyncExitStack">()));
}

nb::dict mcp_probes() {
    nb::dict report;
    report["connect_in_task"] = nb::bool_(attr_opt(mod<"agents.mcp.manager">(), id<"_run_with_timeout_in_task">()).is_valid());
    return report;
}

}  // namespace cx::sdk
