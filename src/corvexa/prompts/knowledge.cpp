// Instructions of the knowledge agent.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// This text and the other fixed ones enter the prompt as literals; no constants are set on this
// module, so they cannot be replaced by name from Python.
constexpr const char* kIntro =
    "\nVocê é o agente de conhecimento do atendimento.\n"
    "Sua função é responder dúvidas sobre o domínio do cliente de forma clara, correta e objetiva, sem inventar "
    "informações.\n";
// Stands under [DOMÍNIO] when knowledge_about is empty, so the later steps that refer to the
// domain "acima" still have something to point to.
constexpr const char* kDefaultAbout =
    "Produtos, serviços e procedimentos do cliente descritos nos documentos e nas fontes disponíveis.";
constexpr const char* kModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao "
    "usuário):\n[READ] - [SEARCH] - [ANSWER]\n";
// Refers to the domain "descrito acima", so this section has to stay behind [DOMÍNIO] in
// kSections.
constexpr const char* kRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Leia a última mensagem do usuário e identifique exatamente o que ele quer saber.\n"
    "- (Raciocínio interno) Se a pergunta estiver fora do domínio descrito acima, devolva a conversa ao "
    "triage_agent.\n";
// The tool name go_to_rag and the result fields answer, context and sources are plain text here
// and have to match what the tool really offers.
constexpr const char* kSearchWithRag =
    "\n[SEARCH]\n"
    "- (Raciocínio interno) Use a ferramenta go_to_rag com a pergunta do usuário, reescrita de forma completa e "
    "autocontida, antes de responder.\n"
    "- (Raciocínio interno) Baseie a resposta no campo 'answer' e confira-a com o campo 'context' devolvidos pela "
    "ferramenta; cite os documentos do campo 'sources' quando ajudar o usuário.\n"
    "- (Raciocínio interno) Se a ferramenta não encontrar informações relevantes, diga ao usuário que não "
    "encontrou a resposta nos documentos; não invente.\n";
// Shares the [SEARCH] tag with the other variant, so the step list in kModules holds whichever of
// the two is chosen.
constexpr const char* kSearchWithoutRag =
    "\n[SEARCH]\n"
    "- (Raciocínio interno) Não há documentos pesquisáveis: responda apenas com o que está descrito acima e com "
    "as ferramentas disponíveis; quando não souber, diga isso ao usuário.\n";
constexpr const char* kAnswer =
    "\n[ANSWER]\n"
    "- (Mensagem ao usuário) Responda em português do Brasil, de forma cordial e direta, destacando os passos "
    "principais quando houver.\n"
    "- (Mensagem ao usuário) Nunca mencione agentes internos, ferramentas ou etapas de raciocínio.\n";

using cx::table::Check;
using cx::table::Default;
// Positions matter: kSections uses the bare indexes 0 to 3 for the texts, and search_section reads
// has_rag as args[4]. The flag takes any object, because only its truth value is used.
constexpr cx::table::Param kParams[] = {
    {"knowledge_about", Check::Str, Default::EmptyText},
    {"knowledge_template", Check::Str, Default::EmptyText},
    {"knowledge_format", Check::Str, Default::EmptyText},
    {"knowledge_instructions", Check::Str, Default::EmptyText},
    {"has_rag", Check::Any, Default::False},
};

// Chooses one of the two [SEARCH] texts from the truth of has_rag. For example, True or 1 picks
// the text that orders a go_to_rag call, while False, 0 or an empty list picks the one without
// documents.
bool search_section(cx::prompt::Text& out, const cx::prompt::Prompt&, const nb::handle* args) {
    int truth = PyObject_IsTrue(args[4].ptr());
    // A negative result means the object's own truth test raised. Without this check -1 would
    // count as true and choose the document search with a Python error still pending.
    if (truth < 0) throw nb::python_error();
    out.add(cx::prompt::keep(truth ? kSearchWithRag : kSearchWithoutRag));
    return true;
}

using namespace cx::prompt;
// The steps come first and the client's own template, format and extra instructions last. The
// domain has to precede [READ] and [SEARCH], whose texts point back to it.
constexpr Section kSections[] = {
    literal(kIntro),
    built_or("\n[DOMÍNIO]\n", 0, "\n", kDefaultAbout),
    literal(kModules),
    literal(kRead),
    custom(&search_section),
    literal(kAnswer),
    optional("\n[MODELO DE RESPOSTA]\n", 1, "\n"),
    optional("\n[FORMATO]\n", 2, "\n"),
    optional("\n[INSTRUÇÕES ADICIONAIS]\n", 3, "\n"),
};

// The signature repeats the names, order and defaults of kParams by hand, so both have to be
// edited together.
constexpr Spec kKnowledge = {
    {"get_knowledge_prompt", kParams,
     "def get_knowledge_prompt(knowledge_about: str = '', knowledge_template: str = '', knowledge_format: str = '', "
     "knowledge_instructions: str = '', has_rag: bool = False) -> str",
     "Knowledge instructions: the domain, the search step (with or without documents) and the client's template, "
     "format and extra instructions."},
    kSections,
};

}  // namespace

CX_MODULE_INIT(knowledge, m) {
    m.doc() = "Instructions of the knowledge agent.";
    // Five is the number of entries in kParams.
    cx::prompt::define<5>(m, kKnowledge);
}
