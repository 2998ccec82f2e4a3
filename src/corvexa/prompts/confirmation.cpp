// Instructions of the confirmation agent: it confirms or denies a hypothesis the user has already
// formulated against the configured rules, and sends requests for new information back through
// triage. Each configured text falls back to a built-in default when empty, so a client without
// a confirmation configuration still gets a working agent.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// Public section texts and defaults: module attributes, read by name on every call so a host may
// replace them.
constexpr const char* kModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [CONFIRMATION] - [REVIEW] - [FORMAT] - [ROLLBACK] - [OUTPUT]\n";
// The [READ] tag is one of the step names that CONFIRMATION_MODULES lists in sequence, so a step
// renamed in its own text has to be renamed in that list too, or the agent is told to follow a
// step it cannot find.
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
// This step asks for the missing facts alone. It comes before [CONFIRMATION], so the hypothesis is
// judged after the gaps have been named.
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
// This text stands in for an empty confirmation_about in two places, after "Escopo de atuação:"
// and after "temas fora de:", so any new wording has to read well under both headings.
constexpr const char* kDefaultAbout =
    "Confirma informações fornecidas pelo usuário antes de prosseguir com ações. Valida hipóteses, verifica dados e confirma ou nega afirmações com base nas regras e políticas conhecidas do produto ou processo.";
// The last line has no line break of its own, because kConfirmationTail begins with one. Adding a
// break here would put a blank line before the conclusion bullet.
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
// The head ends with a colon and a line break, so the template starts on a line of its own. This
// matters for a numbered list such as the default one.
constexpr const char* kConfirmationHead =
    "\n"
    "[CONFIRMATION]\n"
    "- (Raciocínio interno) Avalie se a hipótese fornecida pelo usuário está correta ou incorreta usando o template:\n";
// The leading line break closes the last line of the template, which may come without one. Without
// it the bullet would be glued to the end of the client's text.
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
// The leading line break ends the scope text, so the instruction to go back through triage starts
// as a separate bullet.
constexpr const char* kRollbackTail =
    "\n"
    "- Solicite ao triage_agent que direcione para o agente apropriado (ex.: Knowledge Agent) e finalize este turno.\n";

// These names are repeated as plain strings in kSections, and the compiler does not compare the
// two, so a rename has to be made in both tables. The head and tail texts are left out, so they
// are not published as attributes by this table.
constexpr cx::prompt::Constant kConstants[] = {
    {"CONFIRMATION_MODULES", kModules},
    {"CONFIRMATION_READ", kRead},
    {"CONFIRMATION_SUMMARY", kSummary},
    {"CONFIRMATION_EXTRACT", kExtract},
    {"CONFIRMATION_CLARIFY", kClarify},
    {"CONFIRMATION_REVIEW", kReview},
    {"CONFIRMATION_OUTPUT", kOutput},
    {"DEFAULT_CONFIRMATION_ABOUT", kDefaultAbout},
    {"DEFAULT_CONFIRMATION_TEMPLATE", kDefaultTemplate},
    {"DEFAULT_CONFIRMATION_FORMAT", kDefaultFormat},
};

using cx::table::Check;
using cx::table::Default;
// The order here is the order of the arguments in the signature string, of the fields in kFields
// and of the positions in the enum below. A parameter added or moved in one has to be moved in all
// four.
constexpr cx::table::Param kParams[] = {
    {"confirmation_about", Check::Str, Default::EmptyText},
    {"confirmation_template", Check::Str, Default::EmptyText},
    {"confirmation_format", Check::Str, Default::EmptyText},
};
// Positions in kParams, 0 to 2, by which a built section picks its configured text.
enum { kAbout, kTemplate, kFormat };

// Only the empty text falls back to its default; blanks are a value.
using namespace cx::prompt;
// The sections follow the step order announced in CONFIRMATION_MODULES, with the intro ahead of
// it. The scope is used twice: given "Frete", the intro closes with "Escopo de atuação:", a line
// break and "Frete", and [ROLLBACK] names "Frete" again as the limit beyond which a request goes
// to triage.
constexpr Section kSections[] = {
    built(kIntroHead, kAbout, "\n", "DEFAULT_CONFIRMATION_ABOUT"),
    constant("CONFIRMATION_MODULES"),
    constant("CONFIRMATION_READ"),
    constant("CONFIRMATION_SUMMARY"),
    constant("CONFIRMATION_EXTRACT"),
    constant("CONFIRMATION_CLARIFY"),
    built(kConfirmationHead, kTemplate, kConfirmationTail, "DEFAULT_CONFIRMATION_TEMPLATE"),
    constant("CONFIRMATION_REVIEW"),
    built(kFormatHead, kFormat, "\n", "DEFAULT_CONFIRMATION_FORMAT"),
    built(kRollbackHead, kAbout, kRollbackTail, "DEFAULT_CONFIRMATION_ABOUT"),
    constant("CONFIRMATION_OUTPUT"),
};

// One entry for each parameter, in the same order, all of them plain strings.
constexpr Field kFields[] = {{ann_str}, {ann_str}, {ann_str}};
constexpr Record kRecord = {"ConfirmationPromptBuilder", "Builder for Confirmation Agent prompts.",
                            "Build the complete confirmation agent prompt.", kFields};

// The signature text is written by hand and shows '' as each default, in line with
// Default::EmptyText. The built-in texts are named in kSections instead, so an explicit empty
// string and an omitted argument lead to the same prompt.
constexpr Spec kSpec = {
    {"get_confirmation_prompt", kParams,
     "def get_confirmation_prompt(confirmation_about: str = '', confirmation_template: str = '', "
     "confirmation_format: str = '') -> str",
     "The confirmation agent's instructions for the client's scope, confirmation template and answer "
     "format; an empty text takes the built-in default."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(confirmation, m) {
    m.doc() = "Confirmation Agent prompts.";
    // The sections refer to these attributes by name, so they have to be on the module before a
    // prompt is built.
    cx::prompt::set_constants(m, kConstants);
    // The 3 is the number of entries in kParams and has to change with it.
    cx::prompt::define<3>(m, kSpec);
}
