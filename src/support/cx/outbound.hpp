// One rule for every outbound endpoint that carries a secret or personal data (a shared secret,
// a key, users' names and contacts): https; plain http only to a loopback host, or to any host
// when CORVEXA_ALLOW_HTTP is on (where the network itself encrypts the hop, e.g. a service-mesh
// sidecar doing TLS).
//
//   if (nb::object refusal = cx::plain_http_refusal(url, "ROUTER_URL"); refusal.is_valid()) ...
#pragma once

#include <nanobind/nanobind.h>

namespace cx {
namespace nb = nanobind;

inline constexpr const char* kAllowHttpEnv = "CORVEXA_ALLOW_HTTP";

// An invalid object when `url` (Python text, the URL as it is sent) may carry secrets; otherwise
// the refusal as text: "<what> must use https (...CORVEXA_ALLOW_HTTP=1...), got scheme ... for
// host ...". The URL's credentials and query never appear in it. `also_allowed_by` names an older
// switch that opts in for this endpoint as well. Every scheme but https falls under the rule
// ("ws://", "http://", ...), and so does text that is no URL: only to a loopback host, and the
// switches admit plain http beyond it, nothing else.
nb::object plain_http_refusal(nb::handle url, const char* what, const char* also_allowed_by = nullptr);

// Whether `url` goes to a loopback host: such a request is sent directly, never through a proxy
// named by the environment (HTTP_PROXY and the like), which would carry what plain http let
// through as loopback off the machine in clear. Callers create their HTTP client with
// trust_env=False then.
bool goes_direct(nb::handle url);

}  // namespace cx
