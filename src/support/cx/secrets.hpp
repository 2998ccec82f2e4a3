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

// `text` with every secret value of the process (four characters or more, trimmed) replaced by
// "[redacted]", in its plain form and in the forms JSON writes it (a service that quotes a
// request header in a JSON reply, a JSON log line). Only whole tokens are replaced: a value
// whose edge is a letter or digit is not replaced where a letter or digit continues it, so a
// short secret never cuts into ordinary text ("2026" in "ESC-20261217-AB12").
//
// The one list of secret values: the secret settings that are set; the variables named at run
// time (add_secret_setting); the values given through the API (add_secret_value, add_secret_url);
// and the credentials written into the URL settings the library sends requests to (ROUTER_URL
// and the like), in each form they travel in: the user-info as written, the password (and a
// user that holds a key, "https://KEY:@host") as written and decoded, the "Basic" authorization
// value the HTTP client makes of them, the token-like parts of the webhook URL's path and query
// (its key) and the same for a URL written inside the path.
nb::object without_secrets(nb::handle text);

// `value` (a key given through the API, e.g. rotate_credentials or ProviderConfig(api_key=...))
// joins the secret values for the life of the process. Not text, or blank: nothing happens.
void add_secret_value(nb::handle value);

// The credential forms of `url` (as listed for without_secrets) join the secret values.
void add_secret_url(nb::handle url);

// One WARNING per setting and process for each secret setting set to a value too short to mask
// safely (under four characters), naming the setting. Called where a network is built and where
// logging is configured.
void warn_short_secrets();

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
