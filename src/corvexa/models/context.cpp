// The context object a host hands to a run (`Runner.run(..., context=ContextNote(...))`): the
// tools that keep records per client company read the tenant from it. Beside it, the profile of
// the user a conversation belongs to, as the user-context loader finds it.
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

CX_MODULE_INIT(context, m) {
    m.doc() = "The run context of one conversation turn: the tenant it belongs to and free metadata.";
    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object dict_type = cx::type_object(&PyDict_Type);
    nb::object optional = cx::attr(cx::mod<"typing">(), cx::id<"Optional">());
    nb::object any = cx::attr(cx::mod<"typing">(), cx::id<"Any">());
    m.attr("DEFAULT_TENANT") = "_default";
    m.attr("ContextNote") = cx::make_dataclass(
        cx::here::name, "ContextNote",
        {{"tenant_id", optional[str_type], nb::none()},
         {"user_id", optional[str_type], nb::none()},
         {"metadata", dict_type[nb::make_tuple(str_type, any)], dict_type, true}},
        false, nb::dict(),
        "Run context of a conversation: `tenant_id` names the client company whose records the tools "
        "may see (None, \"\" or \"_default\": the default tenant); `user_id` and `metadata` are the host's.");
}
