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

}  // namespace cx::sdk
