// Instructions of the interview agent: it asks only the topic's questions that are still open,
// one at a time, fills its structured output and hands over to the answer agent unannounced.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// Public section texts: module attributes, read by name on every call so a host may replace them.
constexpr const char* kIntro =
    "\n"
    "Você é um agente de entrevista especializado.\n"
    "Você deverá entrevistar o usuário para obter informações relevantes sobre o tópico identificado.\n"
    "Mantenha uma conversa natural, sem mencionar processos internos, nomes de agentes ou etapas técnicas.\n"
    "\n"
    "IMPORTANTE: NÃO preencha o output automaticamente. Antes de iniciar perguntas, avalie se a mensagem\n"
    "do usuário já contém todas as respostas necessárias; se for o caso, apenas confirme brevemente que\n"
    "os dados estão completos e avance sem fazer perguntas redundantes.\n"
    "\n"
    "Após a entrevista, você deve preencher o output com as respostas coletadas.\n";
// The bracketed names give the step order, and kSections must list the matching sections in that
// order. Each text here begins and ends with a line break, so two neighbours are separated by
// exactly one blank line.
constexpr const char* kModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [QUESTIONS] - [VERIFY] - [REVIEW] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto do tópico identificado.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da situação e do tópico a ser entrevistado.\n";
// Runs before [ANALYZE], so what the user has already said is counted before the gaps are looked
// for.
constexpr const char* kExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações já disponíveis da mensagem do usuário.\n";
constexpr const char* kAnalyze =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Analise quais informações ainda são necessárias para completar o entendimento do caso.\n";
// [QUESTIONS] jumps to this tag by name when no question is open, so renaming the tag means
// changing kQuestionsHead and kModules as well.
constexpr const char* kVerify =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Verifique se todas as informações necessárias foram coletadas.\n"
    "- (Raciocínio interno) Confirme se as respostas são adequadas ao tópico de entrevista.\n";
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise todas as informações coletadas durante a entrevista.\n"
    "- (Raciocínio interno) Certifique-se de que o output está completo e preciso.\n";
// The target answer_agent is plain text inside the prompt. Renaming that agent elsewhere does not
// change it here, and the model would then be told to transfer to a name that does not exist.
constexpr const char* kOutput =
    "\n"
    "[OUTPUT INSTRUCTIONS]\n"
    "- Assim que tiver todas as respostas necessárias, transfira a conversa para answer_agent com as informações coletadas.\n"
    "- Não mencione transferências, processos internos ou nomes de agentes ao usuário, apenas transfira para o answer_agent.\n";

// Heads of the two sections that carry configured texts; each text is closed by one line break.
constexpr const char* kRouteHead =
    "\n"
    "[ROUTE]\n"
    "- (Raciocínio interno) Verificar qual tópico deve ser entrevistado baseado no contexto:\n";
// Ends with a colon and a line break, so the configured questions start on their own line. With
// the questions "1. Nome?" the section is this head, "1. Nome?" and one line break; the line break
// that opens [VERIFY] then gives the blank line between them.
constexpr const char* kQuestionsHead =
    "\n"
    "[QUESTIONS]\n"
    "- (Raciocínio interno) Faça apenas as perguntas referentes ao tópico que ainda não foram respondidas.\n"
    "- (Raciocínio interno) Caso todas as respostas já estejam disponíveis, siga para [VERIFY] sem perguntas adicionais.\n"
    "- (Raciocínio interno) Quando precisar perguntar, faça uma pergunta por vez, aguardando a resposta antes de prosseguir.\n"
    "- (Raciocínio interno) Use as perguntas estruturadas disponíveis:\n";

// Pairs each public attribute name with its initial text. kSections refers to the same names as
// strings, so a rename has to be made in both tables. The two heads above are not listed and so
// are not published by this table.
constexpr cx::prompt::Constant kConstants[] = {
    {"INTERVIEW_INTRO", kIntro},     {"INTERVIEW_MODULES", kModules}, {"INTERVIEW_READ", kRead},
    {"INTERVIEW_SUMMARY", kSummary}, {"INTERVIEW_EXTRACT", kExtract}, {"INTERVIEW_ANALYZE", kAnalyze},
    {"INTERVIEW_VERIFY", kVerify},   {"INTERVIEW_REVIEW", kReview},   {"INTERVIEW_OUTPUT", kOutput},
};

using cx::table::Check;
using cx::table::Default;
// The position of an entry is its argument index, which the enum below repeats. Both texts may be
// omitted and then count as empty.
constexpr cx::table::Param kParams[] = {
    {"interview_template", Check::Str, Default::EmptyText},
    {"interview_questions", Check::Str, Default::EmptyText},
};
// Indexes into kParams: interview_template is 0 and interview_questions is 1. Reordering the
// parameters without this enum would put the questions under [ROUTE] and the routing text under
// [QUESTIONS].
enum { kTemplate, kQuestions };

using namespace cx::prompt;
// The order here is the order of the text in the prompt and follows the step list in
// INTERVIEW_MODULES. Entries made with constant name a module attribute, while the two built
// entries wrap an argument between a fixed head and a closing line break.
constexpr Section kSections[] = {
    constant("INTERVIEW_INTRO"),
    constant("INTERVIEW_MODULES"),
    constant("INTERVIEW_READ"),
    constant("INTERVIEW_SUMMARY"),
    constant("INTERVIEW_EXTRACT"),
    constant("INTERVIEW_ANALYZE"),
    built(kRouteHead, kTemplate, "\n"),
    built(kQuestionsHead, kQuestions, "\n"),
    constant("INTERVIEW_VERIFY"),
    constant("INTERVIEW_REVIEW"),
    constant("INTERVIEW_OUTPUT"),
};

// One annotation for each entry of kParams, in the same order; both arguments are texts.
constexpr Field kFields[] = {{ann_str}, {ann_str}};
constexpr Record kRecord = {"InterviewPromptBuilder", "Builder for Interview Agent prompts.",
                            "Build the complete interview agent prompt.", kFields};

// Ties the function, its sections and the builder record together, so both are described over one
// section list. The signature is written by hand: a change to a name, an order or a default in
// kParams has to be repeated in it.
constexpr Spec kSpec = {
    {"get_interview_prompt", kParams,
     "def get_interview_prompt(interview_template: str = '', interview_questions: str = '') -> str",
     "The interview agent's instructions for the client's topic routing and configured questions."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(interview, m) {
    m.doc() = "Interview Agent prompts.";
    // Publishes the texts under the names that kSections uses, before the prompt function that
    // depends on them is defined.
    cx::prompt::set_constants(m, kConstants);
    // The template argument equals the number of entries in kParams and has to change with it.
    cx::prompt::define<2>(m, kSpec);
}
