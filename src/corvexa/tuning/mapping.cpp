// Which client YAML file configures the agent that a feedback record names. Tuning suggests
// changes only for the files listed here.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

struct Entry {
    const char* agent;
    const char* file;  // nullptr: tuning does not configure this agent
};

constexpr Entry kAgentToYaml[] = {
    {"Triage Agent", "triage_config.yaml"},
    {"Flow Agent", "flow_config.yaml"},
    {"Interview Agent", "interview_config.yaml"},
    {"Answer Agent", "answer_config.yaml"},
    {"Knowledge Agent", "knowledge_config.yaml"},
    {"Confirmation Agent", "confirmation_config.yaml"},
    {"Usage Agent", nullptr},
    {"Onboarding Agent", "onboarding_config.yaml"},
    {"Escalation Agent", "escalation_config.yaml"},
    {"Feedback Agent", "feedback_config.yaml"},
};

constexpr const char* kSharedFiles[] = {"guardrails_config.yaml", "style_config.yaml", "single_reply_config.yaml",
                                        "access_config.yaml"};

// The table is read from the module at each call: a host that edits AGENT_TO_YAML is heard.
nb::object get_yaml_for_agent(nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object table = cx::attr(cx::here::module(), cx::id<"AGENT_TO_YAML">());
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* found = PyDict_GetItemWithError(table.ptr(), agent_name.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        return found ? nb::borrow(found) : nb::none();
    }
    return cx::call_method(table, cx::id<"get">(), agent_name);
}

}  // namespace

CX_MODULE_INIT(mapping, m) {
    m.doc() =
        "Mapping from the agent name found in feedback to the YAML configuration file of a client's setup, used "
        "by tuning to decide which file to suggest changes for.";
    nb::dict table;
    nb::list files;
    for (const Entry& e : kAgentToYaml) {
        table[e.agent] = e.file ? nb::object(nb::str(e.file)) : nb::none();
        if (e.file) files.append(nb::str(e.file));
    }
    for (const char* f : kSharedFiles) files.append(nb::str(f));
    m.attr("AGENT_TO_YAML") = table;
    m.attr("CUSTOMIZABLE_YAML_FILES") = files;
    m.def("get_yaml_for_agent", &get_yaml_for_agent, nb::arg("agent_name").none(),
          nb::sig("def get_yaml_for_agent(agent_name: str) -> str | None"),
          "Return the YAML filename for the given agent, or None if not configurable.");
}
