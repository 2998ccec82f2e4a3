// Every read of the Agents SDK's and the openai client's private surface, in one place.
// Checked on openai-agents 0.22 – 0.27 and openai 1.99 – 3.x (the range pyproject.toml admits);
// each probe has a test against the installed SDK (tests/corvexa/test_sdk_probes.py).
// When an SDK release moves one of these, this file and that test are what change.
#pragma once

#include "cx/api.hpp"

namespace cx::sdk {

// ----- streamed run results (agents.result.RunResultStreaming) -------------------------------

// ----- model clients (agents.models, openai) --------------------------------------------------

}  // namespace cx::sdk
