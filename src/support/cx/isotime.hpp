// ISO 8601 date-times as the records of this package store them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace cx::iso {
namespace nb = nanobind;

// datetime.fromisoformat as Python 3.10 defines it, whatever interpreter runs: a date alone
// (midnight), or a date, any one separator character and HH[:MM[:SS[.fff|.ffffff]]] with an
// optional +HH:MM[:SS[.ffffff]] offset. TypeError for a value that is not str, ValueError
// "Invalid isoformat string: '...'" for any other form (a trailing "Z" included).
nb::object parse_datetime(nb::handle text);

// datetime.isoformat() written into `out` (at least 32 bytes) for an exact datetime without
// tzinfo; returns the length, or 0 when `value` is anything else (call isoformat() then).
std::size_t format_naive(nb::handle value, char* out);

}  // namespace cx::iso
