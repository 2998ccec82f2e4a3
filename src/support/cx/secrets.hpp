// Secrets out of texts that reach a log line or the model.
//
//   cx::without_url_secrets(text)  // "https://***@hooks.example/x?token=***"
//   cx::without_secrets(text)      // ROUTER_SECRET's value and the like -> "[redacted]"
//   cx::masked(text)               // both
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
// quotes a request header in a JSON reply, a JSON log line). The credentials written into the
// URL settings the library sends requests to (ROUTER_URL and the like) count as secret values
// too, in each form they travel in: the user-info as written, the password as written and
// decoded, and the "Basic" authorization value the HTTP client makes of them.
nb::object without_secrets(nb::handle text);

// `text` with every URL in it ("scheme://...", up to white space, a quote, '<', '>' or '\\')
// shown without credentials and query or fragment values: the user-info becomes "***@", each
// "name=value" of the query or fragment becomes "name=***" and a bare part "***".
nb::object without_url_secrets(nb::handle text);

// `text` with every URL in it shown as the library's own log lines show URLs: without user-info,
// query or fragment ("https://user:pw@Hooks.example/x?token=t" -> "https://Hooks.example/x").
nb::object urls_shown_bare(nb::handle text);

// without_secrets(without_url_secrets(text)): what the library's own log lines and the errors it
// composes show of a text that may quote a request.
nb::object masked(nb::handle text);

// The variable `name` (a key read for a host, e.g. through a provider template's api_key_env)
// joins the secret settings for the life of the process.
void add_secret_setting(nb::handle name);

// repr() (and str()) of the record class `cls` shown through without_url_secrets: a URL field
// written with credentials or a key in its query never shows them.
void mask_urls_in_repr(nb::handle cls);

}  // namespace cx
