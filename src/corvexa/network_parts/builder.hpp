// corvexa.network: builder.
#pragma once

#include "common.hpp"

namespace net_builder {
namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

inline void register_all(nb::module_& m) { (void)m; }

}  // namespace net_builder
