#include "cx/outbound.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

namespace cx {
namespace {

bool equals_ascii(nb::handle text, const char* ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

bool is_loopback(nb::handle host) {
    if (equals_ascii(host, "localhost")) return true;
    try {
        return truthy(attr(call_method(mod<"ipaddress">(), id<"ip_address">(), host), id<"is_loopback">()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return false;
}

// urllib's reading of `url`, or an invalid object when it is no URL (an unclosed "[", a port
// that is no number).
nb::object split(nb::handle url) {
    try {
        nb::object parts = call_method(mod<"urllib.parse">(), id<"urlsplit">(), url);
        attr(parts, id<"port">());
        return parts;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return nb::object();
}

}  // namespace

nb::object plain_http_refusal(nb::handle url, const char* what, const char* also_allowed_by) {
    nb::object parts = split(url);
    nb::object scheme = nb::str(""), host = nb::none();
    if (parts.is_valid()) {
        scheme = call_method(attr(parts, id<"scheme">()), id<"lower">());
        host = attr(parts, id<"hostname">());
    }
    if (parts.is_valid() && equals_ascii(scheme, "https")) return nb::object();
    // Every other scheme is clear text as far as this rule knows ("ws://" is sent as plain http):
    // only to a loopback host, or where the switch says the network encrypts the hop.
    if (parts.is_valid() && !host.is_none()) {
        if (is_loopback(host)) return nb::object();
        // The switches admit plain http, nothing else.
        const bool http = equals_ascii(scheme, "http");
        if (http && env_flag(kAllowHttpEnv)) return nb::object();
        if (http && also_allowed_by && env_flag(also_allowed_by)) return nb::object();
    }
    nb::object older = also_allowed_by ? checked(PyUnicode_FromFormat(" (or %s=1)", also_allowed_by)) : nb::str("");
    nb::object got = parts.is_valid() ? checked(PyUnicode_FromFormat("scheme %R for host %R", scheme.ptr(), host.ptr()))
                                      : nb::str("a URL that cannot be read (its host or port is malformed)");
    return checked(PyUnicode_FromFormat("%s must use https (plain http only to a loopback host, or to any host with "
                                        "%s=1%U where the network encrypts it, e.g. a service-mesh sidecar), got %U",
                                        what, kAllowHttpEnv, older.ptr(), got.ptr()));
}

bool goes_direct(nb::handle url) {
    nb::object parts = split(url);
    if (!parts.is_valid()) return false;
    nb::object host = attr(parts, id<"hostname">());
    return !host.is_none() && is_loopback(host);
}

}  // namespace cx
