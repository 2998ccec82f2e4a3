// The probes of the SDK's private surface (cx/sdk.hpp), one function each, so the test-suite
// can check every one against the installed SDK. Not part of the public surface.
#include "cx/sdk.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// An absent value reads as None here.
nb::object or_none(nb::object v) { return v.is_valid() ? v : nb::none(); }

}  // namespace

NB_MODULE(sdk, m) {
    // ----- streamed run results
    m.def("streamed_input_guardrails_task",
          [](nb::handle r) { return or_none(cx::sdk::streamed_input_guardrails_task(r)); }, "streamed_result"_a.none());
    m.def("streamed_stored_exception",
          [](nb::handle r) { return or_none(cx::sdk::streamed_stored_exception(r)); }, "streamed_result"_a.none());
    m.def("streamed_run_loop_task",
          [](nb::handle r) { return or_none(cx::sdk::streamed_run_loop_task(r)); }, "streamed_result"_a.none());

    // ----- model clients
}
