// Instructions of the flow agent: it finds the client's topic that fits the user's need by the
// routing keywords, offers the topic list when the message does not settle it, and hands the
// conversation to the interview agent without saying so.
#include "cx/init.hpp"
#include "cx/prompt.hpp"

namespace nb = nanobind;

namespace {

// Public section texts: module attributes, read by name on every call so a host may replace them.
constexpr const char* kIntro =
    "\n"
    "Você é um agente de fluxo. Seu objetivo é identificar qual tópico melhor representa a necessidade do usuário e transferir para o interview_agent.\n"
    "Se o usuário já especificou claramente um tópico, transfira imediatamente para o interview_agent.\n"
    "Se não especificou, apresente os tópicos disponíveis para o usuário escolher.\n"
    "Sempre comunique-se de forma natural, sem mencionar lógica interna, nomes de agentes ou o ato de transferir.\n";
// The step names and their order are matched by the tags in the section texts and by kSections.
// [ANALYZE], [QUESTION] and [VERIFY] are the three that carry the client's texts.
constexpr const char* kModules =
    "\n"
    "Deve seguir estas etapas (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [ANALYZE] - [QUESTION] - [VERIFY] - [REVIEW] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo breve do que o usuário deseja.\n";
// Comes after [VERIFY], so what is reviewed is a topic that the user has named or confirmed.
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Verifique se compreendeu corretamente a escolha do usuário.\n"
    "- (Raciocínio interno) Reúna os motivos que justificam essa escolha.\n";
// Names the function transfer_to_interview_agent, which has to agree with the handoff the agent is
// given. The text insists on the call because a described transfer would move nothing and would
// show the user the internal routing.
constexpr const char* kOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Transferir a conversa para o interview_agent com o tópico identificado ou confirmado.\n"
    "- (Raciocínio interno) Não produzir nenhum output estruturado, apenas chamar a função transfer_to_interview_agent.\n"
    "- (Raciocínio interno) NUNCA gere texto descrevendo a transferência. Apenas chame a função de handoff.\n";

// Heads and tails around the configured texts. The two blanks closing the [ANALYZE] and [VERIFY]
// heads indent the first line of the keywords.
constexpr const char* kAnalyzeHead =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Verifique se a mensagem do usuário já especifica claramente um tópico específico usando as palavras-chave disponíveis:\n"
    "  ";
// Decides between the two ways through the steps: a topic that is already clear goes straight to
// the handoff, anything else goes on to [QUESTION].
constexpr const char* kAnalyzeTail =
    "\n"
    "- (Raciocínio interno) Se o usuário já especificou um tópico específico, identifique qual é e transfira IMEDIATAMENTE para o interview_agent.\n"
    "- (Raciocínio interno) Se o usuário não especificou um tópico específico, prossiga para [QUESTION].\n";
// Opens a quotation that is closed in kQuestionTail, so the topic list sits inside the example
// message. Changing one of the two texts alone can leave the quotation mark unmatched.
constexpr const char* kQuestionHead =
    "\n"
    "[QUESTION]\n"
    "- (Raciocínio interno) Enumere os tópicos disponíveis.\n"
    "- (Mensagem ao usuário) Apresente-os claramente, por exemplo:\n"
    "  \"Claro! Posso ajudar com estes tópicos:\n";
// The leading line break ends the last topic, which may come without one. The last bullet ends the
// turn after the question, so that the next message can be read as the answer.
constexpr const char* kQuestionTail =
    "\n"
    "Qual deles representa melhor a sua necessidade?\"\n"
    "- (Mensagem ao usuário) Explique que ele pode responder com o número, com o nome do tópico ou dizer algo como \"sim\", \"isso mesmo\" para confirmar a última opção sugerida.\n"
    "- (Mensagem ao usuário) Caso ainda não exista confirmação explícita, responda apenas com essa pergunta/lembrança e finalize este turno.\n";
constexpr const char* kVerifyHead =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Confirme se a resposta do usuário corresponde a algum tópico ou às palavras-chave:\n"
    "  ";
// A bare "sim" carries no keyword, so it is tied to the last topic suggested. Without an accepted
// answer the agent goes back to [QUESTION], which makes the choice a loop over several turns.
constexpr const char* kVerifyTail =
    "\n"
    "- (Raciocínio interno) Caso o usuário responda apenas \"sim\", \"ok\" ou equivalente, entenda que ele confirmou o último tópico sugerido.\n"
    "- (Raciocínio interno) Se o usuário confirmou um tópico, transfira IMEDIATAMENTE para o interview_agent.\n"
    "- (Raciocínio interno) Se ainda não houver resposta válida, retome o passo [QUESTION] no próximo turno.\n";

// The three steps built around client texts have no entry here, so a host can replace the fixed
// sections by name but not those heads and tails.
constexpr cx::prompt::Constant kConstants[] = {
    {"FLOW_INTRO", kIntro},   {"FLOW_MODULES", kModules}, {"FLOW_READ", kRead},
    {"FLOW_SUMMARY", kSummary}, {"FLOW_REVIEW", kReview}, {"FLOW_OUTPUT", kOutput},
};

using cx::table::Check;
using cx::table::Default;
// flow_template is the topic list shown to the user and flow_keywords the words used for matching;
// neither has a built-in replacement named in kSections.
constexpr cx::table::Param kParams[] = {
    {"flow_template", Check::Str, Default::EmptyText},
    {"flow_keywords", Check::Str, Default::EmptyText},
};
// Positions in kParams, which have to follow its order, or the topics and the keywords would
// change places in the prompt.
enum { kTemplate, kKeywords };

using namespace cx::prompt;
// The keywords go in twice, to match the first message in [ANALYZE] and the reply in [VERIFY],
// while the topic list goes in once. Given the keywords "Frete: entrega", both steps show them as
// "  Frete: entrega"; further lines keep whatever indent they bring along.
constexpr Section kSections[] = {
    constant("FLOW_INTRO"),
    constant("FLOW_MODULES"),
    constant("FLOW_READ"),
    constant("FLOW_SUMMARY"),
    built(kAnalyzeHead, kKeywords, kAnalyzeTail),
    built(kQuestionHead, kTemplate, kQuestionTail),
    built(kVerifyHead, kKeywords, kVerifyTail),
    constant("FLOW_REVIEW"),
    constant("FLOW_OUTPUT"),
};

// Two string fields, in the order of the two parameters.
constexpr Field kFields[] = {{ann_str}, {ann_str}};
constexpr Record kRecord = {"FlowPromptBuilder", "Builder for Flow Agent prompts.",
                            "Build the complete flow agent prompt.", kFields};

// The signature is a plain string, so its names, order and empty defaults have to be kept in line
// with kParams by hand.
constexpr Spec kSpec = {
    {"get_flow_prompt", kParams, "def get_flow_prompt(flow_template: str = '', flow_keywords: str = '') -> str",
     "The flow agent's instructions for the client's topic list and routing keywords."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(flow, m) {
    m.doc() = "Flow Agent prompts.";
    // Sets the attributes that the constant sections name, so they are in place before the
    // function can be called.
    cx::prompt::set_constants(m, kConstants);
    // The 2 is the number of entries in kParams and changes with it.
    cx::prompt::define<2>(m, kSpec);
}
