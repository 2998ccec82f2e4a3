// Instructions of the confirmation agent: it confirms or denies a hypothesis the user has already
// formulated against the configured rules, and sends requests for new information back through
// triage. Each configured text falls back to a built-in default when empty, so a client without
// a confirmation configuration still gets a working agent.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.confirmation";

// Public section texts and defaults (module attributes, read by name on every call so a host may
// replace them).
constexpr const char* kModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [CONFIRMATION] - [REVIEW] - [FORMAT] - [ROLLBACK] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto da solicitação.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da solicitação do usuário.\n";
constexpr const char* kExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário.\n";
constexpr const char* kClarify =
    "\n"
    "[CLARIFY]\n"
    "- (Raciocínio interno) Se houver dados insuficientes para decidir, solicite apenas as informações que faltam para confirmar ou negar a hipótese apresentada.\n";
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise a informação confirmada. Toda resposta precisa ser referenciada ao template de confirmação.\n";
constexpr const char* kOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Exponha a informação confirmada ao usuário de maneira clara e precisa.\n"
    "- (Mensagem ao usuário) Explique o resultado de forma direta e profissional, evitando frases como \"análise concluída\" ou \"transferindo para\".\n";
constexpr const char* kDefaultAbout =
    "Confirma informações fornecidas pelo usuário antes de prosseguir com ações. Valida hipóteses, verifica dados e confirma ou nega afirmações com base nas regras e políticas conhecidas do produto ou processo.";
constexpr const char* kDefaultTemplate =
    "1. Identifique a hipótese ou afirmação do usuário.\n"
    "2. Compare com as regras, políticas e dados disponíveis.\n"
    "3. Confirme ou negue com justificativa clara.";
constexpr const char* kDefaultFormat =
    "Responda de forma direta: primeiro a conclusão (Sim/Não), seguida de uma explicação breve e objetiva do motivo.";

// Heads and tails around the configured texts.
constexpr const char* kIntroHead =
    "\n"
    "Você é um agente de confirmação especializado.\n"
    "Você só atende hipóteses ou dúvidas específicas já formuladas pelo usuário (ex.: \"O código XX se aplica a Y?\").\n"
    "Seu papel é analisar o cenário apresentado e confirmar ou negar a hipótese, explicando claramente o motivo.\n"
    "Quando a solicitação exigir pesquisa ou descoberta de nova informação, outro agente (ex.: Knowledge Agent) deve ser acionado via triage.\n"
    "Ao se comunicar com o usuário, use linguagem natural e nunca mencione agentes internos, transferências ou etapas de análise.\n"
    "\n"
    "Escopo de atuação:\n";
constexpr const char* kConfirmationHead =
    "\n"
    "[CONFIRMATION]\n"
    "- (Raciocínio interno) Avalie se a hipótese fornecida pelo usuário está correta ou incorreta usando o template:\n";
constexpr const char* kConfirmationTail =
    "\n"
    "- (Raciocínio interno) Produza uma conclusão clara (ex.: \"Sim, é aplicável porque...\" ou \"Não, não se aplica porque...\") sempre acompanhada da explicação.\n";
constexpr const char* kFormatHead =
    "\n"
    "[FORMAT]\n"
    "- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário seguindo o padrão:\n";
constexpr const char* kRollbackHead =
    "\n"
    "[ROLLBACK]\n"
    "- (Raciocínio interno) Se o usuário está pedindo descoberta de informações novas ou temas fora de:\n";
constexpr const char* kRollbackTail =
    "\n"
    "- Solicite ao triage_agent que direcione para o agente apropriado (ex.: Knowledge Agent) e finalize este turno.\n";

// Only the empty text falls back; blanks are a value.
nb::object or_default(nb::handle text, nb::handle mod, const char* default_name) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return mod.attr(default_name);
    return nb::borrow(text);
}

nb::object get_confirmation_prompt(nb::object confirmation_about, nb::object confirmation_template,
                                   nb::object confirmation_format) {
    cx::check_str(confirmation_about, "confirmation_about");
    cx::check_str(confirmation_template, "confirmation_template");
    cx::check_str(confirmation_format, "confirmation_format");
    nb::object mod = cx::import(kModule);
    nb::object about = or_default(confirmation_about, mod, "DEFAULT_CONFIRMATION_ABOUT");
    nb::object templ = or_default(confirmation_template, mod, "DEFAULT_CONFIRMATION_TEMPLATE");
    nb::object format = or_default(confirmation_format, mod, "DEFAULT_CONFIRMATION_FORMAT");

    nb::list sections;
    sections.append(cx::concat({nb::str(kIntroHead), about, nb::str("\n")}));
    sections.append(mod.attr("CONFIRMATION_MODULES"));
    sections.append(mod.attr("CONFIRMATION_READ"));
    sections.append(mod.attr("CONFIRMATION_SUMMARY"));
    sections.append(mod.attr("CONFIRMATION_EXTRACT"));
    sections.append(mod.attr("CONFIRMATION_CLARIFY"));
    sections.append(cx::concat({nb::str(kConfirmationHead), templ, nb::str(kConfirmationTail)}));
    sections.append(mod.attr("CONFIRMATION_REVIEW"));
    sections.append(cx::concat({nb::str(kFormatHead), format, nb::str("\n")}));
    sections.append(cx::concat({nb::str(kRollbackHead), about, nb::str(kRollbackTail)}));
    sections.append(mod.attr("CONFIRMATION_OUTPUT"));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(confirmation, m) {
    m.doc() = "Confirmation Agent prompts.";
    m.attr("CONFIRMATION_MODULES") = nb::str(kModules);
    m.attr("CONFIRMATION_READ") = nb::str(kRead);
    m.attr("CONFIRMATION_SUMMARY") = nb::str(kSummary);
    m.attr("CONFIRMATION_EXTRACT") = nb::str(kExtract);
    m.attr("CONFIRMATION_CLARIFY") = nb::str(kClarify);
    m.attr("CONFIRMATION_REVIEW") = nb::str(kReview);
    m.attr("CONFIRMATION_OUTPUT") = nb::str(kOutput);
    m.attr("DEFAULT_CONFIRMATION_ABOUT") = nb::str(kDefaultAbout);
    m.attr("DEFAULT_CONFIRMATION_TEMPLATE") = nb::str(kDefaultTemplate);
    m.attr("DEFAULT_CONFIRMATION_FORMAT") = nb::str(kDefaultFormat);

    m.def("get_confirmation_prompt", &get_confirmation_prompt, "confirmation_about"_a.none() = nb::str(""),
          "confirmation_template"_a.none() = nb::str(""), "confirmation_format"_a.none() = nb::str(""),
          nb::sig("def get_confirmation_prompt(confirmation_about: str = '', confirmation_template: str = '', "
                  "confirmation_format: str = '') -> str"),
          "The confirmation agent's instructions for the client's scope, confirmation template and answer "
          "format; an empty text takes the built-in default.");

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object builder = cx::make_dataclass(kModule, "ConfirmationPromptBuilder",
                                            {{"confirmation_about", str_type, nb::str("")},
                                             {"confirmation_template", str_type, nb::str("")},
                                             {"confirmation_format", str_type, nb::str("")}},
                                            false, nb::dict(), "Builder for Confirmation Agent prompts.");
    cx::add_build_method(builder, kModule, "get_confirmation_prompt", "Build the complete confirmation agent prompt.");
    m.attr("ConfirmationPromptBuilder") = builder;
}
