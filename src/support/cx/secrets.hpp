// Secrets out of texts that reach a log line or the model.
//
//   cx::without_url_secrets(text)  // "https://***@hooks.example/x?token=***"
//   cx::without_secrets(text)      // ROUTER_SECRET's value and the like -> "[redacted]"
//
// Both take and return Python text (lone surrogates pass through) and return `text` itself
// when there is nothing to hide.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

namespace cx {
namespace nb = nanobind;

// The environment variables whose values are secrets the library sends somewhere (keys, shared
// secrets, passwords).
std::span<const char* const> secret_settings();

// `text` with the value of every secret setting that is set (four characters or more, trimmed)
// replaced by "[redacted]", in its plain form and in the forms JSON writes it (a service that
// quotes a request header in a JSON reply, a JSON log line).
nb::object without_secrets(nb::handle text);

// `text` with every URL in it ("scheme://...", up to white space, a quote, '<', '>' or '\\')
// shown without credentials and query or fragment values: the user-info becomes "***@", each
// "name=value" of the query or fragment becomes "name=***" and a bare part "***".
nb::object without_url_secrets(nb::handle text);

}  // namespace cx
