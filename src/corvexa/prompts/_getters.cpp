// Instructions of the triage and farewell agents.
#include "cx/py.hpp"

#include <string>

namespace nb = nanobind;

namespace {

constexpr const char* kTriageIntro =
    "\nVocê é o agente de triagem do atendimento.\n"
    "Seu objetivo é entender a necessidade do usuário e encaminhar a conversa ao agente especializado "
    "adequado. Você não responde ao conteúdo da solicitação: apenas identifica a necessidade e direciona.\n";
constexpr const char* kTriageModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [ROUTE] - [CLARIFY] - [HANDOFF]\n";
constexpr const char* kTriageRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Leia a última mensagem do usuário junto com o histórico recente da conversa.\n";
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
constexpr const char* kTriageNoKeywords =
    "Nenhuma palavra-chave configurada: escolha o agente pelo assunto da mensagem.";

constexpr const char* kFarewellIntro =
    "\nVocê é o agente de despedida do atendimento.\n"
    "Sua única função é encerrar a conversa de forma cordial quando o usuário se despede ou agradece. "
    "Não realiza outras ações.\n";
constexpr const char* kFarewellModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao usuário):\n[READ] - [OUTPUT]\n";
constexpr const char* kFarewellRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Confirme que o usuário está se despedindo. Se ele trouxer uma nova solicitação, "
    "devolva a conversa ao triage_agent.\n";
constexpr const char* kFarewellOutput =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Responda com uma mensagem curta e cordial de encerramento, baseada na mensagem "
    "de encerramento acima.\n"
    "- (Mensagem ao usuário) Não faça perguntas nem ofereça novos serviços.\n";
constexpr const char* kDefaultFarewellMessage =
    "Foi um prazer ajudar! Se precisar de algo mais, é só chamar. Até logo!";

std::string str_of(nb::handle s) { return nb::cast<std::string>(s); }

nb::str get_triage_prompt(nb::object keywords_text) {
    cx::check_str(keywords_text, "keywords_text");
    std::string keywords = str_of(keywords_text);
    std::string block = "\n[PALAVRAS-CHAVE DE ROTEAMENTO]\n" + (keywords.empty() ? kTriageNoKeywords : keywords) + "\n";
    std::string text = std::string(kTriageIntro) + "\n" + kTriageModules + "\n" + kTriageRead + "\n" + kTriageRoute +
                       "\n" + block + "\n" + kTriageClarify + "\n" + kTriageHandoff;
    return nb::str(text.data(), text.size());
}

nb::str get_farewell_prompt(nb::object custom_message) {
    cx::check_exact_or_none(custom_message, &PyUnicode_Type, "custom_message");
    std::string message = custom_message.is_none() ? "" : str_of(custom_message);
    if (message.empty()) message = kDefaultFarewellMessage;
    std::string block = "\n[MENSAGEM DE ENCERRAMENTO]\n" + message + "\n";
    std::string text = std::string(kFarewellIntro) + "\n" + kFarewellModules + "\n" + kFarewellRead + "\n" + block +
                       "\n" + kFarewellOutput;
    return nb::str(text.data(), text.size());
}

}  // namespace

NB_MODULE(_getters, m) {
    m.doc() = "Instructions of the triage and farewell agents.";
    m.attr("DEFAULT_FAREWELL_MESSAGE") = kDefaultFarewellMessage;
    m.def("get_triage_prompt", &get_triage_prompt, nb::arg("keywords_text").none() = "",
          "Triage instructions routing by the client's keyword text.");
    m.def("get_farewell_prompt", &get_farewell_prompt, nb::arg("custom_message").none() = nb::none(),
          "Farewell instructions around the closing message (the default one when None or empty).");
}
