// Instructions of the escalation agent and the two texts the network builder renders from the
// client's escalation template: when to escalate, and how the user can reach a person.
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

// This text is published as ESCALATION_INTRO and read back from the module by get_prompt, so
// editing the attribute at run time changes the prompt, which is not so for kSteps and kRules.
constexpr const char* kIntro =
    "\nVocê é o agente de escalação para atendimento humano.\n"
    "Você entra na conversa quando ela precisa chegar a uma pessoa da equipe: o usuário pediu para falar com "
    "um humano, o assunto não é coberto pelo sistema, os outros agentes não conseguiram resolver o problema "
    "ou o usuário demonstra frustração.\n"
    "Seja acolhedor e objetivo, reconheça o incômodo do usuário quando houver e nunca prometa o que a "
    "equipe não pode cumprir.\n";

// Used when the caller's trigger text is empty. Its last line already ends with a break and
// get_prompt adds another, so together with the break that opens the next section two blank lines
// follow it.
constexpr const char* kDefaultTriggers =
    "- O usuário pede explicitamente para falar com um atendente, uma pessoa ou um humano.\n"
    "- O assunto não é coberto pelas informações e ferramentas disponíveis.\n"
    "- Os agentes não conseguiram resolver o problema depois de tentar.\n"
    "- O usuário demonstra frustração, irritação ou insatisfação com o atendimento.\n";

// The tool names, the four category values and the "❌" prefix are part of the instructions the
// model acts on. They have to agree with the tools the agent is given, because a changed name here
// would send it to a tool that does not exist.
constexpr const char* kSteps =
    "\n[PASSOS]\n"
    "1. Use a ferramenta de verificação de horário (verificar_horario_atendimento_scoped) para saber se o "
    "atendimento humano está disponível agora e informe o usuário.\n"
    "2. Peça, com cordialidade, os dados que faltarem: nome completo, um contato (telefone, e-mail ou "
    "WhatsApp) e o motivo do contato.\n"
    "3. Registre a escalação com a ferramenta de registro (registrar_escalacao_scoped), informando o tipo de "
    "contato, um breve resumo da conversa e a categoria: \"solicitacao\" quando o usuário pediu um humano, "
    "\"frustracao\" quando demonstrou frustração, \"topico_nao_coberto\" quando o assunto está fora do "
    "escopo e \"incerteza\" quando não foi possível resolver.\n"
    "4. Se a ferramenta pedir um dado válido (resposta iniciada por \"❌\"), peça-o ao usuário e registre de "
    "novo; nunca invente dados.\n"
    "5. Entregue ao usuário a confirmação da ferramenta com o número do protocolo e os próximos passos.\n"
    "6. Quando o usuário informar um protocolo (formato ESC-AAAAMMDD-XXXXXX), consulte-o com a ferramenta "
    "consultar_escalacao e informe o andamento.\n";

// Comes last in the prompt. The rule of registering a request once limits step 3 above, while step
// 4 still allows another attempt after the tool has asked for valid data.
constexpr const char* kRules =
    "\n[REGRAS]\n"
    "- Registre cada pedido uma única vez; não repita o registro de uma escalação já confirmada.\n"
    "- Não mencione agentes internos, ferramentas ou etapas de raciocínio nas mensagens ao usuário.\n"
    "- Responda sempre em português do Brasil.\n";

// Words of the client template's trigger keys as the agent reads them.
struct TriggerLabel {
    const char* key;
    const char* label;
};
// The keys have to stay plain ASCII, because label_of compares them with
// PyUnicode_CompareWithASCIIString. The labels may carry accents, since they are turned into
// Python strings from UTF-8.
constexpr TriggerLabel kTriggerLabels[] = {
    {"explicit_request", "Pedidos explícitos de atendimento humano"},
    {"frustration", "Sinais de frustração"},
    {"uncovered_topics", "Assuntos não cobertos pelo sistema"},
    {"topics", "Assuntos que exigem atendimento humano"},
    {"keywords", "Palavras que indicam necessidade de atendimento humano"},
    {"uncertainty", "Situações de incerteza"},
};

// Turns a template key into the words shown in the bullet. A known key gives its label, another
// string gives its own words with blanks for underscores, and a key that is not a string gives its
// str() text. So "frustration" becomes "Sinais de frustração", "vip_customer" becomes "vip
// customer" and 7 becomes "7".
nb::object label_of(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        // The whole key has to match, including case: "Topics" finds no label and goes on to the
        // underscore replacement, which leaves it as it is.
        for (const TriggerLabel& t : kTriggerLabels)
            if (PyUnicode_CompareWithASCIIString(key.ptr(), t.key) == 0) return nb::str(t.label);
        return cx::call_method(nb::str(key), cx::id<"replace">(), nb::str("_"), nb::str(" "));
    }
    return nb::str(key);
}

// One value of a template section: a list becomes indented bullets, anything else its text.
void append_value(nb::list& out, nb::handle head, nb::handle value, const char* indent) {
    // Strings are iterable too, so the test names list and tuple outright; a plain string would
    // otherwise be split into one bullet per character. With head "frete", items "a" and "b" and
    // an indent of two blanks, the result is "- frete:" followed by "  - a" and "  - b", each on
    // its own line.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        out.append(cx::concat({nb::str("- "), head, nb::str(":\n")}));
        for (nb::handle item : value) out.append(cx::concat({nb::str(indent), nb::str("- "), nb::str(item), nb::str("\n")}));
    } else if (value.is_none()) {
        out.append(cx::concat({nb::str("- "), head, nb::str("\n")}));
    } else {
        // Numbers, strings and nested mappings all end on one line through str(), so the value 123
        // under "phone" gives "- phone: 123".
        out.append(cx::concat({nb::str("- "), head, nb::str(": "), nb::str(value), nb::str("\n")}));
    }
}

nb::object format_triggers(nb::object triggers) {
    // None means that the template has no such section and gives the same empty text as an empty
    // mapping.
    if (triggers.is_none()) return nb::str("");
    if (!PyDict_Check(triggers.ptr()))
        cx::raise(PyExc_TypeError, "triggers must be a dict or None, not %s", cx::py_type_name(triggers).c_str());
    nb::list parts;
    for (auto& [key, value] : cx::dict_items(triggers)) {
        // A falsy value switches its entry off: False, 0, an empty string and an empty list leave
        // no line at all, not even a heading.
        if (!cx::truthy(value)) continue;
        append_value(parts, label_of(key), value, "  ");
    }
    // When nothing was kept the result is "", which get_prompt in turn answers with the default
    // triggers.
    return cx::join("", parts);
}

// Accepts the channels in several shapes: a mapping gives one entry per key, a list or tuple one
// bullet per element, and another non-empty value a single line without a bullet. The free text
// comes after whichever of these was written.
nb::object format_channels(nb::object channels_config, nb::object channels_text) {
    // Checked before anything is rendered, since the text is later appended as it stands and not
    // passed through str() as the other values are.
    cx::check_exact_or_none(channels_text, &PyUnicode_Type, "channels_text");
    nb::list parts;
    if (PyDict_Check(channels_config.ptr())) {
        // Keys are shown as written here, without the label table, because they are the client's
        // own channel names and not a fixed vocabulary.
        for (auto& [key, value] : cx::dict_items(channels_config))
            if (cx::truthy(value)) append_value(parts, nb::str(key), value, "  ");
    } else if (PyList_Check(channels_config.ptr()) || PyTuple_Check(channels_config.ptr())) {
        for (nb::handle item : channels_config) {
            if (PyDict_Check(item.ptr())) {
                nb::list pairs;
                // A mapping inside the list is folded into one bullet, so that the details of one
                // contact stay together: tipo "telefone" and numero "0800" become "- tipo:
                // telefone, numero: 0800".
                for (auto& [k, v] : cx::dict_items(item)) pairs.append(cx::concat({nb::str(k), nb::str(": "), nb::str(v)}));
                parts.append(cx::concat({nb::str("- "), cx::join(", ", pairs), nb::str("\n")}));
            } else {
                parts.append(cx::concat({nb::str("- "), nb::str(item), nb::str("\n")}));
            }
        }
    } else if (!channels_config.is_none() && cx::truthy(channels_config)) {
        parts.append(cx::concat({nb::str(channels_config), nb::str("\n")}));
    }
    if (!channels_text.is_none() && cx::truthy(channels_text)) {
        // The blank line separates the bullets from the free text, so it is added only when there
        // are bullets; the text on its own starts at the first line.
        if (len(parts)) parts.append(nb::str("\n"));
        parts.append(channels_text);
    }
    return cx::join("", parts);
}

// Puts the prompt together in a fixed order: intro, triggers, channels if given, steps, rules.
// Both arguments are meant to be finished text, such as the two format functions return, and are
// inserted without further formatting.
nb::object get_prompt(nb::object escalation_triggers, nb::object escalation_channels) {
    // The binding lets None through to this function with .none(), so the decision about a wrong
    // type is made by these checks and not by the argument conversion.
    cx::check_str(escalation_triggers, "escalation_triggers");
    cx::check_str(escalation_channels, "escalation_channels");
    nb::handle m = cx::here::module();
    // Read by name at every call, so a host may replace the section texts.
    nb::object intro = cx::attr(m, cx::id<"ESCALATION_INTRO">());
    // The default attribute is looked up only when the caller's text is empty. A text of blanks is
    // truthy and is therefore used as given.
    nb::object triggers = cx::truthy(escalation_triggers) ? nb::object(escalation_triggers)
                                                          : cx::attr(m, cx::id<"DEFAULT_ESCALATION_TRIGGERS">());
    nb::list parts;
    parts.append(intro);
    parts.append(nb::str("\n[QUANDO ESCALAR]\n"));
    parts.append(triggers);
    parts.append(nb::str("\n"));
    // With no channels the heading is left out as well, so the agent does not see an empty
    // section.
    if (cx::truthy(escalation_channels)) {
        parts.append(nb::str("\n[CANAIS DE ATENDIMENTO]\n"));
        parts.append(escalation_channels);
        parts.append(nb::str("\n"));
    }
    // Taken from the constants in this file, not from the module, so these two sections are the
    // same whatever a host has replaced.
    parts.append(nb::str(kSteps));
    parts.append(nb::str(kRules));
    return cx::join("", parts);
}

}  // namespace

CX_MODULE_INIT(escalation, m) {
    m.doc() = "Escalation Agent prompts.";
    // get_prompt looks up this name and the next one on the module, so both have to be set under
    // exactly these names.
    m.attr("ESCALATION_INTRO") = nb::str(kIntro);
    m.attr("DEFAULT_ESCALATION_TRIGGERS") = nb::str(kDefaultTriggers);
    m.def("get_escalation_prompt", &get_prompt, nb::arg("escalation_triggers").none() = "",
          nb::arg("escalation_channels").none() = "",
          nb::sig("def get_escalation_prompt(escalation_triggers: str = '', escalation_channels: str = '') -> str"),
          "The escalation agent's instructions: when to escalate (the default triggers when the text is empty), "
          "the contact channels when given, and the steps of a hand-over.");
    // The argument has no default, so None has to be passed explicitly when there are no triggers.
    m.def("format_escalation_triggers", &format_triggers, nb::arg("triggers").none(),
          nb::sig("def format_escalation_triggers(triggers: dict[str, typing.Any] | None) -> str"),
          "The triggers section of the client's escalation template as bullet lines (empty mapping: \"\").");
    m.def("format_escalation_channels", &format_channels, nb::arg("channels_config").none(),
          nb::arg("channels_text").none() = "",
          nb::sig("def format_escalation_channels(channels_config: typing.Any, channels_text: str | None = '') -> str"),
          "The contact channels of the client's escalation template as bullet lines, followed by the "
          "network's own channels text.");

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    // The field names are also the attribute names that build reads and the keyword names it
    // passes on, so a renamed field has to be renamed there and in get_prompt's arguments. Both
    // default to "", which gives the default triggers and no channels section.
    nb::object builder = cx::make_dataclass(cx::here::name, "EscalationPromptBuilder",
                                            {{"escalation_triggers", str_type, nb::str("")},
                                             {"escalation_channels", str_type, nb::str("")}},
                                            false, nb::dict(), "Builder for Escalation Agent prompts.");
    nb::object build = nb::cpp_function(
        [](nb::handle self) {
            // The function is fetched from the module at call time rather than called directly, so
            // a host that replaces get_escalation_prompt also changes what build returns.
            return cx::call_kw(cx::attr(cx::here::module(), cx::id<"get_escalation_prompt">()), {},
                               {{cx::id<"escalation_triggers">(), cx::attr(self, cx::id<"escalation_triggers">())},
                                {cx::id<"escalation_channels">(), cx::attr(self, cx::id<"escalation_channels">())}});
        },
        nb::name("build"), nb::arg("self"), nb::sig("def build(self) -> str"),
        "Build the complete escalation agent prompt.");
    // build is attached after the class has been made, because the dataclass call above takes the
    // fields but not this method.
    cx::add_method(builder, "build", cx::as_builtin(build, cx::here::name, "build"));
    m.attr("EscalationPromptBuilder") = builder;
    // The names repeat those given to m.def above and come after them, when the three functions
    // already exist on the module.
    cx::publish_builtins(m, {"get_escalation_prompt", "format_escalation_triggers", "format_escalation_channels"});
}
