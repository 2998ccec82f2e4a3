// Scheduling tools that read and write nothing: each records the request and answers that
// the client system will carry it out. The host hands the tool calls back to its client,
// whose back end replays them with its own credentials.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/py.hpp"
#include "cx/tool.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

// Both stub_reply and the module attribute _PENDING_STATUS take their text from this one constant,
// so the status in a reply and the exported value cannot drift apart.
constexpr const char* kPendingStatus = "pending_client_persist";
// The three write names are shared by the tool table, disabled_names and the toggleable set.
// filter_slotwork drops a tool by comparing its name with these texts, so a write tool renamed in
// only one place would stay in the list after its flag was turned off. Listing slots has no
// constant because no flag disables it.
constexpr const char* kCreate = "create_appointment";
constexpr const char* kReschedule = "reschedule_appointment";
constexpr const char* kCancel = "cancel_appointment";

// Every parameter is text as far as the schema goes, so a row needs no type. The order of the rows
// becomes the order of the schema's properties and of the keys in the reply.
struct Param {
    std::string name;
    std::string doc;  // its line of the "Args:" section
    // True makes the schema accept null and lets run_stub accept None; the parameter is still
    // listed as required in the schema.
    bool optional;
};

struct ToolDef {
    // Serves as the tool's name, the module attribute, the operation value in the reply and the
    // stem of the schema title.
    std::string name;
    std::string description;  // first section of the documentation text
    std::vector<Param> params;
};

// The scheduling prompt tells the model to carry the chosen location into these calls, so
// they take it (and record it) instead of letting the strict schema drop it.
const Param kLocation{"location_id", "Optional identifier of the service location chosen by the user.", true};

// The order here is the order of SLOTWORK: list, create, cancel, reschedule. Cancelling is the one
// operation that takes no location.
std::vector<ToolDef> tool_defs() {
    return {
        {"list_available_slots",
         "List available appointment slots in the given window.",
         {{"start_date", "ISO date (YYYY-MM-DD) the search starts at, inclusive.", false},
          {"end_date", "ISO date the search ends at, inclusive.", false},
          {"professional_id", "Optional filter by professional/staff identifier.", true},
          kLocation}},
        {kCreate,
         "Book a previously listed slot for the given patient.",
         {{"slot_id", "Identifier of the slot returned by ``list_available_slots``.", false},
          {"patient_id", "Identifier of the patient/customer.", false},
          {"notes", "Optional free-form notes attached to the appointment.", true},
          kLocation}},
        {kCancel,
         "Cancel an existing appointment.",
         {{"appointment_id", "Identifier of the appointment to cancel.", false},
          {"reason", "Optional human-readable reason captured for audit.", true}}},
        {kReschedule,
         "Move an existing appointment to a different slot.",
         {{"appointment_id", "Identifier of the appointment to move.", false},
          {"new_slot_id", "Identifier of the new slot.", false},
          kLocation}},
    };
}

// pydantic's title for a field: words split at underscores, each capitalised.
std::string field_title(const std::string& name) {
    // For example, new_slot_id splits into new, slot and id, and comes back as New Slot Id.
    nb::object words = nb::str(name.c_str()).attr("split")("_");
    nb::list titled;
    for (nb::handle w : words) titled.append(w.attr("capitalize")());
    return nb::cast<std::string>(nb::str(" ").attr("join")(titled));
}

// The strict schema function_tool derives from the signature: every property required,
// optional ones nullable, no extra properties.
nb::dict params_schema(const ToolDef& def) {
    // Python dicts keep insertion order, so properties and required both follow def.params. For
    // reschedule_appointment that is appointment_id, new_slot_id, location_id.
    nb::dict properties;
    nb::list required;
    for (const Param& p : def.params) {
        nb::dict prop;
        if (p.optional) {
            nb::list any_of;
            for (const char* t : {"string", "null"}) {
                // A fresh dict for each type: with one shared dict both entries of anyOf would end
                // up saying null.
                nb::dict alt;
                alt["type"] = t;
                any_of.append(alt);
            }
            prop["anyOf"] = any_of;
        }
        prop["description"] = p.doc;
        prop["title"] = field_title(p.name);
        // A property carries either anyOf or type, never both.
        if (!p.optional) prop["type"] = "string";
        properties[p.name.c_str()] = prop;
        // Optional parameters are listed too. In a strict schema the model leaves a value out by
        // sending null, not by omitting the key.
        required.append(p.name);
    }
    nb::dict schema;
    schema["properties"] = properties;
    schema["required"] = required;
    schema["title"] = def.name + "_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

// Both the tools and _stub_payload build their reply here, so the two give the same JSON for the
// same operation and arguments. The arguments must be a dict.
nb::object stub_reply(nb::handle operation, nb::handle arguments) {
    // Made on the first call and reused by later ones. A plain handle does not count references,
    // so these rely on the strings being kept for good.
    static const nb::handle status_key = cx::intern_forever("status"), operation_key = cx::intern_forever("operation"),
                            pending = cx::intern_forever(kPendingStatus);
    nb::dict reply;
    reply[status_key] = pending;
    reply[operation_key] = operation;
    // None values are left out. Cancelling with appointment_id "a1" and a null reason gives
    // status, operation and appointment_id, with no reason key.
    for (auto& [key, value] : cx::dict_items(arguments))
        if (!value.is_none()) reply[key] = value;
    return cx::call_kw(cx::mod_attr<"json", "dumps">(), {reply}, {{cx::id<"ensure_ascii">(), nb::bool_(false)}});
}

nb::object stub_payload(nb::object operation, nb::kwargs arguments) {
    cx::check_str(operation, "operation");
    return stub_reply(operation, arguments);
}

// A tool's definition with its Python names made once.
struct StubTool {
    ToolDef def;
    nb::handle name;                 // interned, kept
    // Same length and order as def.params, because run_stub reads both with one index.
    std::vector<nb::handle> params;  // interned parameter names, kept
};

// The arguments stay the model's Python text; each is checked before it goes into the reply.
cx::Coro run_stub(std::shared_ptr<const StubTool> tool, nb::dict args) {
    // Filled from the declared parameters only, so an undeclared key in args never reaches the
    // reply. The coroutine holds its own shared_ptr to the tool, which keeps the definition alive
    // while it runs.
    nb::dict given;
    for (size_t i = 0; i < tool->params.size(); ++i) {
        const Param& p = tool->def.params[i];
        nb::handle key = tool->params[i];
        // The result is a borrowed reference. Null means either an absent key or a failed lookup,
        // and only the pending Python error tells them apart.
        PyObject* found = PyDict_GetItemWithError(args.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // An absent key is treated like an explicit null: fine for an optional parameter, refused
        // by the text check for a required one.
        nb::object value = found ? nb::borrow(found) : nb::none();
        if (p.optional) cx::check_exact_or_none(value, &PyUnicode_Type, p.name.c_str());
        else cx::check_str(value, p.name.c_str());
        given[key] = value;
    }
    co_return stub_reply(tool->name, given);
}

nb::object make_stub_tool(const ToolDef& def) {
    // Built through a pointer to a mutable object so the parameter names can be added, then shared
    // as const before the callback captures it.
    auto tool = std::make_shared<StubTool>(StubTool{def, cx::intern_forever(def.name.c_str()), {}});
    for (const Param& p : def.params) tool->params.push_back(cx::intern_forever(p.name.c_str()));
    std::shared_ptr<const StubTool> shared = tool;
    // The callback ignores its first argument and hands run_stub a new shared_ptr on each call, so
    // a running coroutine does not depend on the callback's own copy.
    return cx::make_function_tool(def.name, def.description, params_schema(def),
                                  [shared](nb::object, nb::dict args) { return run_stub(shared, std::move(args)); });
}

// The one place where flags become names. The filter and the labels given to the prompt both use
// it, so they agree on what is disabled. The order is fixed: with create and cancel off, the
// result is create_appointment, then cancel_appointment.
nb::list disabled_names(nb::handle allow_create, nb::handle allow_reschedule, nb::handle allow_cancel) {
    nb::list names;
    if (!cx::truthy(allow_create)) names.append(kCreate);
    if (!cx::truthy(allow_reschedule)) names.append(kReschedule);
    if (!cx::truthy(allow_cancel)) names.append(kCancel);
    return names;
}

nb::list filter_slotwork(nb::object tools, nb::object allow_create, nb::object allow_reschedule,
                         nb::object allow_cancel) {
    cx::check_list(tools, "tools");
    nb::set disabled;
    for (nb::handle n : disabled_names(allow_create, allow_reschedule, allow_cancel)) disabled.add(n);
    nb::list kept;
    for (nb::handle tool : tools) {
        // With nothing disabled, each tool is kept without looking at its name. The result is
        // still a new list, so changing it leaves the caller's list, or SLOTWORK, as it was.
        if (len(disabled) == 0) {
            kept.append(tool);
            continue;
        }
        nb::object name = cx::attr_opt(tool, cx::id<"name">());
        // A tool without a name attribute cannot match a disabled name, so it is kept. The
        // validity test has to come first because the set lookup needs a real object.
        if (name.is_valid() && disabled.contains(name)) continue;
        kept.append(tool);
    }
    return kept;
}

}  // namespace

CX_MODULE_INIT(slotwork, m) {
    m.doc() = "Scheduling tools that hand every operation to the client system for persistence.";
    m.attr("_PENDING_STATUS") = kPendingStatus;
    nb::set toggleable;
    for (const char* n : {kCreate, kReschedule, kCancel}) toggleable.add(n);
    m.attr("_TOGGLEABLE_TOOL_NAMES") = nb::frozenset(toggleable);

    m.def("_stub_payload", &stub_payload, nb::arg("operation").none(), nb::arg("arguments").none(),
          nb::sig("def _stub_payload(operation: str, **arguments: object) -> str"),
          "JSON reply of a stub tool: status, operation, then every argument that is not None.");

    nb::list slotwork;
    // Each tool is published twice, as a module attribute under its own name and as an entry of
    // SLOTWORK, and both refer to the same object.
    for (const ToolDef& def : tool_defs()) {
        nb::object tool = make_stub_tool(def);
        m.attr(def.name.c_str()) = tool;
        slotwork.append(tool);
    }
    m.attr("SLOTWORK") = slotwork;

    m.def("filter_slotwork", &filter_slotwork, nb::arg("tools").none(), nb::kw_only(), nb::arg("allow_create").none() = true,
          nb::arg("allow_reschedule").none() = true, nb::arg("allow_cancel").none() = true,
          nb::sig("def filter_slotwork(tools: list, *, allow_create: bool = True, allow_reschedule: bool = True, "
                  "allow_cancel: bool = True) -> list"),
          "A new list of `tools` without the write tools whose permission flag is false.");
    m.def(
        "disabled_action_labels",
        [](nb::object allow_create, nb::object allow_reschedule, nb::object allow_cancel) {
            return disabled_names(allow_create, allow_reschedule, allow_cancel);
        },
        nb::kw_only(), nb::arg("allow_create").none() = true, nb::arg("allow_reschedule").none() = true,
        nb::arg("allow_cancel").none() = true,
        nb::sig("def disabled_action_labels(*, allow_create: bool = True, allow_reschedule: bool = True, "
                "allow_cancel: bool = True) -> list[str]"),
        "Canonical names of the write actions whose permission flag is false (create, reschedule, cancel).");
}
