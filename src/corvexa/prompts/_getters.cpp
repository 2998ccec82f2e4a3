// Instructions of the triage and farewell agents.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// Holds the Portuguese instructions of two agents, one that routes a conversation and one that
// closes it, and publishes a prompt function for each. The texts are constants that the section
// tables put in order, with one slot per prompt filled from the caller's argument or a fallback.
// Each spec ties a section table to its parameter table and Python signature, and module init
// registers both specs.
constexpr const char* kTriageIntro =
    "\nVocê é o agente de triagem do atendimento.\n"
    "Seu objetivo é entender a necessidade do usuário e encaminhar a conversa ao agente especializado "
    "adequado. Você não responde ao conteúdo da solicitação: apenas identifica a necessidade e direciona.\n";
// The bracketed names repeat the headings of the step texts below, in the order of
// kTriageSections. Adding, renaming or moving a step means changing both places.
constexpr const char* kTriageModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [ROUTE] - [CLARIFY] - [HANDOFF]\n";
constexpr const char* kTriageRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Leia a última mensagem do usuário junto com o histórico recente da conversa.\n";
// The keywords this step refers to are rendered directly after it, under their own heading, so the
// two sections belong together.
constexpr const char* kTriageRoute =
    "\n[ROUTE]\n"
    "- (Raciocínio interno) Compare a solicitação com as palavras-chave de roteamento e escolha o agente "
    "mais adequado.\n"
    "- (Raciocínio interno) Quando o usuário se despedir ou encerrar a conversa, encaminhe ao agente de "
    "despedida.\n";
constexpr const char* kTriageClarify =
    "\n[CLARIFY]\n"
    "- (Mensagem ao usuário) Se a necessidade não estiver clara, faça UMA pergunta curta e objetiva para "
    "entendê-la antes de encaminhar.\n";
constexpr const char* kTriageHandoff =
    "\n[HANDOFF]\n"
    "- (Raciocínio interno) Transfira a conversa ao agente escolhido sem anunciar a transferência.\n"
    "- (Mensagem ao usuário) Nunca mencione agentes internos, transferências ou etapas de raciocínio.\n";
// Fills the keyword slot when the caller gives no keywords, so the heading is never left without
// content. Unlike the default closing message, it is compiled into the section and not published
// as a module attribute.
constexpr const char* kTriageNoKeywords =
    "Nenhuma palavra-chave configurada: escolha o agente pelo assunto da mensagem.";

constexpr const char* kFarewellIntro =
    "\nVocê é o agente de despedida do atendimento.\n"
    "Sua única função é encerrar a conversa de forma cordial quando o usuário se despede ou agradece. "
    "Não realiza outras ações.\n";
constexpr const char* kFarewellModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [OUTPUT]\n";
// The agent name triage_agent is written into the text, as it is in the answer agent's prompt;
// renaming that agent means editing these strings too.
constexpr const char* kFarewellRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Confirme que o usuário está se despedindo. Se ele trouxer uma nova solicitação, "
    "devolva a conversa ao triage_agent.\n";
// Refers to the closing message "acima" (above), so this section has to stay after the one that
// renders the message.
constexpr const char* kFarewellOutput =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Responda com uma mensagem curta e cordial de encerramento, baseada na mensagem "
    "de encerramento acima.\n"
    "- (Mensagem ao usuário) Não faça perguntas nem ofereça novos serviços.\n";
constexpr const char* kDefaultFarewellMessage =
    "Foi um prazer ajudar! Se precisar de algo mais, é só chamar. Até logo!";

using cx::table::Check;
using cx::table::Default;
// The 0 in the section table's built_or entry is an index into this array, so a new parameter
// placed first would shift it.
constexpr cx::table::Param kTriageParams[] = {{"keywords_text", Check::Str, Default::EmptyText}};
constexpr cx::table::Param kFarewellParams[] = {{"custom_message", Check::StrOrNone, Default::None}};

using namespace cx::prompt;
// Without keywords the triage agent routes by the subject of the message.
constexpr Section kTriageSections[] = {
    literal(kTriageIntro),
    literal(kTriageModules),
    literal(kTriageRead),
    literal(kTriageRoute),
    built_or("\n[PALAVRAS-CHAVE DE ROTEAMENTO]\n", 0, "\n", kTriageNoKeywords),
    literal(kTriageClarify),
    literal(kTriageHandoff),
};

// None or the empty text takes the default closing message.
constexpr Section kFarewellSections[] = {
    literal(kFarewellIntro),
    literal(kFarewellModules),
    literal(kFarewellRead),
    built("\n[MENSAGEM DE ENCERRAMENTO]\n", 0, "\n", "DEFAULT_FAREWELL_MESSAGE"),
    literal(kFarewellOutput),
};

// The signature text is written by hand and has to agree with kTriageParams in name, type and
// default.
constexpr Spec kTriage = {
    {"get_triage_prompt", kTriageParams, "def get_triage_prompt(keywords_text: str = '') -> str",
     "Triage instructions routing by the client's keyword text."},
    kTriageSections,
};

constexpr Spec kFarewell = {
    {"get_farewell_prompt", kFarewellParams, "def get_farewell_prompt(custom_message: str | None = None) -> str",
     "Farewell instructions around the closing message (the default one when None or empty)."},
    kFarewellSections,
};

}  // namespace

CX_MODULE_INIT(_getters, m) {
    m.doc() = "Instructions of the triage and farewell agents.";
    // The farewell section refers to this text by attribute name, so the string here and the one
    // in kFarewellSections must stay identical.
    m.attr("DEFAULT_FAREWELL_MESSAGE") = kDefaultFarewellMessage;
    // The template argument equals the number of entries in the spec's parameter table, one for
    // both prompts here.
    cx::prompt::define<1>(m, kTriage);
    cx::prompt::define<1>(m, kFarewell);
}
