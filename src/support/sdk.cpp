#include "cx/sdk.hpp"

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

}  // namespace cx::sdk
