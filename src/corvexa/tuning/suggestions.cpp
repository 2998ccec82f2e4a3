// The record of one proposed change to one client YAML file: a real pydantic model, so that a
// host validates, prints and serialises it as any other model of its own.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;

// Wraps pydantic's Field for the two kinds of default used below. With `factory` false, `first` is
// the default itself, and an ellipsis there makes the field required; with it true, `first` is a
// callable that pydantic runs for each new instance.
nb::object field(nb::handle first, bool factory, const char* description) {
    nb::handle Field = cx::mod_attr<"pydantic", "Field">();
    if (factory)
        return cx::call_kw(Field, {}, {{id<"default_factory">(), first}, {id<"description">(), nb::str(description)}});
    return cx::call_kw(Field, {first}, {{id<"description">(), nb::str(description)}});
}

}  // namespace

CX_MODULE_INIT(suggestions, m) {
    m.doc() = "A Suggestion describes a single change to apply to a client YAML file.";
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::handle typing = cx::mod<"typing">();
    nb::object payload_t = cx::attr(typing, id<"Dict">())[nb::make_tuple(str_t, cx::attr(typing, id<"Any">()))];

    // create_model takes its input as keyword arguments: each field is a (type, Field) pair under
    // the field's name, and the double-underscore entries describe the class itself. A new field
    // needs one more pair here.
    nb::dict kw;
    kw["__module__"] = cx::here::name;
    kw["__qualname__"] = "Suggestion";
    kw["__doc__"] = "A suggested change to a client YAML config file.";
    kw["yaml_file"] = nb::make_tuple(str_t, field(nb::ellipsis(), false, "Target YAML filename (e.g. triage_config.yaml)"));
    kw["agent_name"] = nb::make_tuple(str_t, field(nb::str(""), false, "Agent name from feedback, if applicable"));
    kw["change_type"] = nb::make_tuple(
        str_t, field(nb::ellipsis(), false, "Type of change, e.g. add_triage_keyword, add_escalation_trigger"));
    // The dict type serves as the factory, so a Suggestion made without a payload gets an empty
    // dict of its own.
    kw["payload"] = nb::make_tuple(
        payload_t, field(cx::type_object(&PyDict_Type), true,
                         "Structured data for the change (e.g. keyword, agent key, trigger text)"));
    kw["reason"] = nb::make_tuple(str_t, field(nb::str(""), false, "Human-readable reason, e.g. from feedback description"));
    m.attr("Suggestion") = cx::mod_attr<"pydantic", "create_model">()("Suggestion", **kw);
}
