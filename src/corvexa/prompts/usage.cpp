// Instructions of the usage agent, built from the client's usage texts.
#include "cx/py.hpp"

#include <string>

namespace nb = nanobind;

namespace {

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

void add_section(std::string& text, const char* head, nb::handle value) {
    std::string v = nb::cast<std::string>(value);
    if (v.empty()) return;
    text += "\n";
    text += head;
    text += v;
    text += "\n";
}

nb::str get_usage_prompt(nb::object description, nb::object contact_channels_text, nb::object faq_text,
                         nb::object how_to_order, nb::object system_context) {
    cx::check_str(description, "description");
    cx::check_str(contact_channels_text, "contact_channels_text");
    cx::check_str(faq_text, "faq_text");
    cx::check_str(how_to_order, "how_to_order");
    cx::check_str(system_context, "system_context");
    std::string about = nb::cast<std::string>(description);
    if (about.empty()) about = kDefaultUsageDescription;

    std::string text = std::string(kUsageIntro) + "\n\n[SOBRE]\n" + about + "\n";
    add_section(text, "\n[CANAIS DE CONTATO]\n", contact_channels_text);
    add_section(text, "\n[PERGUNTAS FREQUENTES]\n", faq_text);
    add_section(text, "\n[COMO FAZER UM PEDIDO]\n", how_to_order);
    add_section(text, "\n[REGRAS DO NEGÓCIO]\n", system_context);
    text += std::string("\n") + kUsageModules + "\n" + kUsageRead + "\n" + kUsageLookup + "\n" + kUsageOutput;
    return nb::str(text.data(), text.size());
}

}  // namespace

NB_MODULE(usage, m) {
    m.doc() = "Usage Agent prompts.";
    m.attr("DEFAULT_USAGE_DESCRIPTION") = kDefaultUsageDescription;
    m.def("get_usage_prompt", &get_usage_prompt, nb::arg("description").none() = "", nb::arg("contact_channels_text").none() = "",
          nb::arg("faq_text").none() = "", nb::arg("how_to_order").none() = "", nb::arg("system_context").none() = "",
          "Usage instructions with one section per configured usage text.");
}
