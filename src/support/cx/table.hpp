// Functions whose parameters are described by a table: names, declared types, defaults.
//
//   constexpr cx::table::Param kParams[] = {
//       {"flow_template", cx::table::Check::Str, cx::table::Default::EmptyText},
//       {"flow_keywords", cx::table::Check::Str, cx::table::Default::EmptyText},
//   };
//   cx::table::def<2>(m, {"get_flow_prompt", kParams, "def get_flow_prompt(...) -> str", "doc"}, impl, ctx);
//
// The function is an ordinary nanobind function (its signature text is what stubs and
// help() show); each call checks the arguments against the table, in parameter order, before
// the implementation sees them. Tables (and the context) must have static storage: the
// function keeps pointers to them.
#pragma once

#include "cx/api.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace cx::table {

// The declared type of a parameter. Built-in types are checked exactly: a subclass is another type.
enum class Check : std::uint8_t { Any, Str, StrOrNone, ListOrNone, DictOrNone };

enum class Default : std::uint8_t { Required, EmptyText, Text, None, EmptyTuple, False, True };

struct Param {
    const char* name;
    Check check = Check::Any;
    Default value = Default::Required;
    const char* text = nullptr;  // the default of Default::Text
};

struct Function {
    const char* name;
    std::span<const Param> params;
    const char* signature;  // "def name(...) -> T", as stubs show it
    const char* doc;
    bool keyword_only = false;
};

// TypeError "<param> must be <type>[ or None], not <given>" for the first argument, in table
// order, whose type is not the declared one.
void check(std::span<const Param> params, const nb::handle* args);

// The default value of a parameter, as a new object.
nb::object default_of(const Param& p);

// What a table-defined function runs once its arguments are checked.
using Impl = nb::object (*)(const void* context, const nb::handle* args);

namespace detail {
template <std::size_t>
using handle_t = nb::handle;

inline auto arg_of(const Param& p) { return nb::arg(p.name).none() = default_of(p); }

template <std::size_t... I>
void def(nb::module_& m, const Function& f, Impl impl, const void* context, std::index_sequence<I...>) {
    const Param* params = f.params.data();
    auto fn = [impl, context, params](handle_t<I>... a) -> nb::object {
        const nb::handle args[] = {a..., nb::handle()};
        check(std::span<const Param>(params, sizeof...(I)), args);
        return impl(context, args);
    };
    if (f.keyword_only) m.def(f.name, fn, nb::kw_only(), arg_of(params[I])..., nb::sig(f.signature), f.doc);
    else m.def(f.name, fn, arg_of(params[I])..., nb::sig(f.signature), f.doc);
}
}  // namespace detail

// Defines the function f.name on the module; N must equal f.params.size(), and every parameter
// has a default (functions with required parameters are defined by hand).
template <std::size_t N>
void def(nb::module_& m, const Function& f, Impl impl, const void* context) {
    if (f.params.size() != N) throw std::logic_error("parameter table and arity differ");
    for (const Param& p : f.params)
        if (p.value == Default::Required) throw std::logic_error("table-defined functions need defaults");
    detail::def(m, f, impl, context, std::make_index_sequence<N>());
}

}  // namespace cx::table
