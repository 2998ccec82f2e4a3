// The agent factories' recipe: check the keywords, compose the instructions, hand everything to
// the module's `_build_agent` by keyword and return its agent unchanged. A module describes each
// factory as a table; its instructions (and, where needed, its tools) are small C++ functions.
//
//   constexpr cx::factory::Pass kBuild[] = {
//       {"name", Pass::FixedName}, {"instructions", Pass::Instructions},
//       {"handoff_description", Pass::HandoffDescription}, {"handoffs", Pass::None},
//       {"tools", Pass::Param, kTools}, ...};
//   constexpr cx::factory::Factory kFlow = {{"create_flow_agent", kParams, "def ...", "doc", true},
//       kBuild, "Flow Agent", "Agente de fluxo ...", &flow_instructions, nullptr,
//       &cx::here::seam<"_build_agent">};
//   cx::factory::define<7>(m, kFlow);
#pragma once

#include "cx/table.hpp"

#include <cstdint>
#include <span>

namespace cx::factory {

// One keyword of the `_build_agent` call and where its value comes from.
struct Pass {
    enum Source : std::uint8_t {
        Param,               // the factory's parameter `param`, unchanged
        Truth,               // the truth value of parameter `param`, as a bool
        Instructions,        // the composed instructions
        HandoffDescription,  // the factory's fixed handoff description
        FixedName,           // the factory's fixed agent name
        None,                // None
        Tools,               // the factory's tools function
    };
    const char* keyword;
    Source source;
    int param = -1;
};

using ArgsFn = nb::object (*)(const nb::handle* args);

struct Factory {
    table::Function function;
    std::span<const Pass> build;  // the keywords of the `_build_agent` call, in order
    const char* name;             // Pass::FixedName
    const char* handoff_description;
    ArgsFn instructions;          // the agent's instructions from the checked arguments
    ArgsFn tools;                 // Pass::Tools, or nullptr
    nb::object (*build_agent)();  // the routine that makes the agent (the module's `_build_agent` seam)
};

namespace detail {
struct Compiled {
    const Factory* f;
    PyObject* kwnames;
    PyObject* name;
    PyObject* description;
};
Compiled* compile(const Factory& f);
nb::object run(const void* compiled, const nb::handle* args);
}  // namespace detail

// Defines f.function on the module; N is its arity.
template <std::size_t N>
void define(nb::module_& m, const Factory& f) {
    table::def<N>(m, f.function, &detail::run, detail::compile(f));
}

// "Non-empty": a text of at least one character (None and "" are absent).
inline bool non_empty(nb::handle text) {
    return !text.is_none() && PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0;
}

}  // namespace cx::factory
