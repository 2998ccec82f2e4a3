// Every read of the Agents SDK's and the openai client's private surface, in one place.
// Checked on openai-agents 0.23.1 – 0.27 and openai 3.x (the range pyproject.toml admits);
// each probe has a test against the installed SDK (tests/corvexa/test_sdk_probes.py).
// When an SDK release moves one of these, this file and that test are what change.
#pragma once

#include "cx/api.hpp"

namespace cx::sdk {

// ----- streamed run results (agents.result.RunResultStreaming) -------------------------------
// Each returns the attribute's value, or an invalid (empty) object when the result has no such
// attribute or holds None there. Duck-typed stand-ins for a streamed result are read the same way.

// `_input_guardrails_task`: the task running the starting agent's (and run configuration's)
// input guardrails that run in parallel with the first model call. The run loop creates it a
// few loop cycles after Runner.run_streamed() returns, and never when no input guardrail runs
// in parallel.
nb::object streamed_input_guardrails_task(nb::handle streamed_result);

// `_stored_exception`: the exception stream_events() raises once the queued events are out
// (input/output guardrail tripwires, MaxTurnsExceeded, errors of the run loop).
nb::object streamed_stored_exception(nb::handle streamed_result);

// `run_loop_task`: the task driving the run; done once the run has ended, however it ended.
nb::object streamed_run_loop_task(nb::handle streamed_result);

// ----- model clients (agents.models, openai) --------------------------------------------------
// Probed by corvexa.utils.wirelane and corvexa.providers.registry; tested in
// tests/corvexa/test_sdk_probes_clients.py through wirelane's `_sdk_probes()`.

// OpenAIResponsesModel strips the SDK's placeholder item ids (FAKE_RESPONSES_ID) from a request's
// input itself (`_remove_openai_responses_api_incompatible_fields`); older releases send them.
bool responses_model_drops_placeholder_ids();
// OpenAIResponsesModel._fetch_response as the class holds it (the method every Responses request
// goes through), and its replacement on the class.
nb::object responses_fetch();
void set_responses_fetch(nb::handle replacement);
// agents.models.fake_id.FAKE_RESPONSES_ID, the id the SDK gives items it made up.
nb::handle fake_responses_id();

// The openai client's request builder as its class defines it (`type(client)._build_request`),
// or an invalid object when the client has none (not an openai client).
nb::object client_build_request(nb::handle client);
// Replaces the request builder of this one client (an instance attribute shadowing the method).
void pin_client_build_request(nb::handle client, nb::handle builder);
// The class's builder called for `client`: what the instance would do without the pin.
nb::object call_client_build_request(nb::handle client, nb::handle options, nb::handle kwargs);
// The path of a request (`FinalRequestOptions.url`, relative to the client's base URL), read and set.
nb::object request_url(nb::handle options);
void set_request_url(nb::handle options, nb::handle url);

// The client the SDK's OpenAI provider takes when it is given none
// (`agents.models._openai_shared.get_default_openai_client()`): None until someone registers one.
nb::object default_openai_client();

// Each probe above by name, with whether its target is found on the installed SDK.
nb::dict model_client_probes();

// ----- MCP servers (agents.mcp, mcp) -----------------------------------------------------------
// Used by corvexa.mcp; tested in tests/corvexa/test_mcp.py through its `_sdk_probes()`.

// agents.mcp.manager._run_with_timeout_in_task(server.connect, timeout): the server's connect
// under a time-out that runs in the calling task (asyncio.wait_for would move the connect into a
// task of its own, and the transport's cancel scopes must be left in the task that entered them).
// TimeoutError when the time runs out.
nb::object mcp_connect_in_task(nb::handle server, nb::handle timeout);
// Whether the server talks through the SDK's client session (agents.mcp.server.
// _MCPServerWithClientSession: the stdio, SSE and streamable HTTP servers, subclasses included).
// A server of the host's own making without it (an in-process server, a test double) has no
// session this module can read or reset.
bool mcp_has_client_session(nb::handle server);
// Whether the server's client session is gone or closed: no `session`, or (mcp 2.x) its
// dispatcher marked `_closed` once the transport ended (the server process exited, the stream
// broke). A session this cannot read counts as open; a server without a client session is never
// taken as closed.
bool mcp_session_closed(nb::handle server);
// Whether `error` (or an error it was raised from, or one of its group) says the transport has
// gone: the mcp package's CONNECTION_CLOSED error (agents.mcp._compat.
// is_mcp_connection_closed_error), or a broken or closed stream (anyio, the OS).
bool mcp_transport_lost(nb::handle error);
// Drops a session whose loop has closed (nothing of it can run any more): `session` None and a new
// empty `exit_stack`, as a server that never connected.
void mcp_forget_session(nb::handle server);
nb::dict mcp_probes();

}  // namespace cx::sdk
