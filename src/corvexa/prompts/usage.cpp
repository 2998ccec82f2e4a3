// Instructions of the usage agent, built from the client's usage texts.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// Holds the fixed Portuguese texts of the usage prompt and a table that orders them with the
// client's own texts in between. The module init hands that table to cx::prompt::define, which
// publishes it as get_usage_prompt. The parameter table, the enum of indexes and the section table
// depend on each other by position, so a change to one usually needs a change to the others.
constexpr const char* kUsageIntro =
    "\nVocê é um agente de uso prestativo.\n"
    "Você responde perguntas sobre como usar o sistema, os canais de contato, as perguntas frequentes e como "
    "fazer um pedido, sempre com base nas informações abaixo.\n";
constexpr const char* kUsageModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [LOOKUP] - [OUTPUT]\n";
constexpr const char* kUsageRead =
    "\n[READ]\n- (Raciocínio interno) Leia a pergunta do usuário e identifique o que ele quer fazer no sistema.\n";
constexpr const char* kUsageLookup =
    "\n[LOOKUP]\n"
    "- (Raciocínio interno) Procure a resposta nas seções de informação abaixo.\n"
    "- (Raciocínio interno) Se a resposta não estiver nelas, não invente: diga que não tem essa informação e "
    "indique os canais de contato, quando houver.\n";
constexpr const char* kUsageOutput =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Responda em linguagem natural, de forma clara e objetiva, com passos numerados "
    "quando explicar um procedimento.\n"
    "- (Mensagem ao usuário) Nunca mencione agentes internos, transferências ou etapas de raciocínio.\n";
constexpr const char* kDefaultUsageDescription =
    "Orienta o usuário sobre como usar o sistema e esclarece dúvidas de uso.";

using cx::table::Check;
using cx::table::Default;
// The order here is the contract: the enum below indexes this array, and the signature text in
// kSpec repeats the same names and defaults. A new parameter goes into all three and raises the 5
// given to define.
constexpr cx::table::Param kParams[] = {
    {"description", Check::Str, Default::EmptyText},   {"contact_channels_text", Check::Str, Default::EmptyText},
    {"faq_text", Check::Str, Default::EmptyText},      {"how_to_order", Check::Str, Default::EmptyText},
    {"system_context", Check::Str, Default::EmptyText},
};
// Positions in kParams, so kFaq is 2 because faq_text is its third entry.
enum { kDescription, kContacts, kFaq, kHowToOrder, kSystemContext };

// One section per configured usage text; an empty description takes the default one.
using namespace cx::prompt;
// Array order is the order of the sections in the prompt: introduction first, then the client's
// information, then the working steps.
constexpr Section kSections[] = {
    literal(kUsageIntro),
    built("\n[SOBRE]\n", kDescription, "\n", "DEFAULT_USAGE_DESCRIPTION"),
    optional("\n[CANAIS DE CONTATO]\n", kContacts, "\n"),
    optional("\n[PERGUNTAS FREQUENTES]\n", kFaq, "\n"),
    optional("\n[COMO FAZER UM PEDIDO]\n", kHowToOrder, "\n"),
    optional("\n[REGRAS DO NEGÓCIO]\n", kSystemContext, "\n"),
    literal(kUsageModules),
    literal(kUsageRead),
    literal(kUsageLookup),
    literal(kUsageOutput),
};

constexpr Spec kSpec = {
    {"get_usage_prompt", kParams,
     "def get_usage_prompt(description: str = '', contact_channels_text: str = '', faq_text: str = '', "
     "how_to_order: str = '', system_context: str = '') -> str",
     "Usage instructions with one section per configured usage text."},
    kSections,
};

}  // namespace

CX_MODULE_INIT(usage, m) {
    m.doc() = "Usage Agent prompts.";
    m.attr("DEFAULT_USAGE_DESCRIPTION") = kDefaultUsageDescription;
    cx::prompt::define<5>(m, kSpec);
}
