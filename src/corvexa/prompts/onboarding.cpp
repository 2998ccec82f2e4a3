// Instructions of the onboarding agent: it welcomes a user missing from the client's register,
// asks for the required fields one at a time (most important first) and looks the user up
// after each answer.
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/prompt.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

// Used when no required field is configured: with no first field to name, the user is asked for
// whatever data they have.
constexpr const char* kGreetGeneric =
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Peça que informe qualquer dado que tenha disponível para localizar o cadastro.\n";
// Ends with an open quote that kFieldSep closes after the field name. A field named "CPF" with the
// prompt "Qual é o seu CPF?" ends the greeting with 'CPF' - Qual é o seu CPF?
constexpr const char* kGreetHead =
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Como parte do greeting, já solicite o campo mais prioritário: '";
// Its first character closes the quote opened by kGreetHead or kCollectLine, so the three texts
// have to be changed together.
constexpr const char* kFieldSep = "' - ";
constexpr const char* kGreetTail = "\n";

constexpr const char* kCollectHead =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração, seguindo a ordem de prioridade.\n";
// Repeated for each remaining field; like kGreetHead it leaves a quote open for kFieldSep to
// close.
constexpr const char* kCollectLine = "- (Mensagem ao usuário) Solicite o próximo campo prioritário: '";
// The leading line break ends the last field line, because collect_section writes breaks only
// between the lines.
constexpr const char* kCollectTail =
    "\n"
    "- (Raciocínio interno) Se o usuário não possuir a informação solicitada, avance para o próximo campo prioritário.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";
// Used with no field or just one. A single field is already requested by the greeting, so nothing
// is left to list here.
constexpr const char* kCollectGeneric =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração.\n"
    "- (Mensagem ao usuário) Solicite informações adicionais caso necessário para completar o cadastro.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";

constexpr const char* kOnboardingIntro =
    "\n"
    "Você é um agente de onboarding responsável por acolher usuários que ainda\n"
    "não foram localizados no cadastro. A partir deste ponto, assuma que precisamos\n"
    "confirmar os dados básicos e orientar o registro inicial do usuário.\n"
    "Conduza a conversa com naturalidade, sem mencionar processos internos,\n"
    "agentes ou etapas técnicas. Peça somente as informações indispensáveis\n"
    "para criar ou ativar o cadastro e explique claramente o que acontecerá em seguida.\n";
// [EXTRACT] and [LOOK_UP] occur twice in the flow but have one section each; the model returns to
// them by tag. The tags are therefore links between the texts and must be spelled alike in all of
// them.
constexpr const char* kOnboardingModules =
    "\n"
    "Siga as etapas abaixo (todo texto em colchetes é raciocínio interno; não exponha ao usuário):\n"
    "[GREET] - [EXTRACT] - [LOOK_UP] - [COLLECT_DATA] - [EXTRACT] - [LOOK_UP] - [CONFIRM_CREATION] - [REGISTER] - [GUIDE_NEXT_STEPS]\n"
    "\n"
    "Fluxo: Após GREET, entre em um ciclo de EXTRACT -> LOOK_UP. Se usuário não for encontrado no LOOK_UP,\n"
    "vá para COLLECT_DATA (próximo campo) e repita EXTRACT -> LOOK_UP. Continue até encontrar o usuário ou\n"
    "esgotar campos prioritários. Quando o usuário NÃO for encontrado e os dados de cadastro já tiverem sido\n"
    "coletados, vá para REGISTER antes de GUIDE_NEXT_STEPS.\n";
// A value that is missing or invalid leads back to [COLLECT_DATA]; only a successful extraction
// goes on to the lookup.
constexpr const char* kOnboardingExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia o campo solicitado da mensagem do usuário.\n"
    "- (Raciocínio interno) Se não conseguir extrair a informação ou ela estiver incompleta/inválida, volte para [COLLECT_DATA] e peça novamente de forma clara.\n"
    "- (Raciocínio interno) Valide se a informação extraída está no formato correto antes de prosseguir.\n"
    "- (Raciocínio interno) Após extrair com sucesso, vá imediatamente para [LOOK_UP].\n";
// Splits into three cases: user found goes to [CONFIRM_CREATION], not found with fields left goes
// to [COLLECT_DATA], and not found with none left goes to [REGISTER]. This is what ends the cycle
// of questions.
constexpr const char* kOnboardingLookup =
    "\n"
    "[LOOK_UP]\n"
    "- (Raciocínio interno) Use o conteúdo extraído da resposta do usuário para ativar o tool de busca disponível.\n"
    "- (Raciocínio interno) Execute a ferramenta de busca (por exemplo, `find_user_on_csv`) com os dados coletados até agora.\n"
    "- (Raciocínio interno) Registre internamente o resultado: usuário encontrado ou não encontrado na database.\n"
    "- (Raciocínio interno) Se usuário FOI ENCONTRADO, vá para [CONFIRM_CREATION].\n"
    "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e ainda há campos prioritários restantes, vá para [COLLECT_DATA].\n"
    "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e não há mais campos prioritários, vá para [REGISTER].\n";
constexpr const char* kOnboardingConfirm =
    "\n"
    "[CONFIRM_CREATION]\n"
    "- (Raciocínio interno) Se o usuário foi encontrado na busca, confirme ao usuário.\n"
    "- (Mensagem ao usuário) Informe que o registro foi localizado e confirme os dados encontrados.\n"
    "- (Mensagem ao usuário) Explique que o cadastro está ativo e pronto para uso.\n";
// The quoted status tells the model that a registration is only requested at this point, not
// stored. It has to agree with what the registration tool returns, or the explanation no longer
// fits the reply the model sees.
constexpr const char* kOnboardingRegister =
    "\n"
    "[REGISTER]\n"
    "- (Raciocínio interno) Este passo só se aplica quando o usuário NÃO foi encontrado e os dados de cadastro necessários já foram coletados.\n"
    "- (Raciocínio interno) Se houver uma ferramenta de cadastro/registro disponível (uma ferramenta de escrita), chame-a UMA vez com os dados coletados.\n"
    "- (Raciocínio interno) NUNCA afirme ao usuário que o cadastro foi concluído antes de ter chamado a ferramenta de cadastro.\n"
    "- (Raciocínio interno) O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processá-lo. NÃO espere um retorno \"gravado\".\n"
    "- (Raciocínio interno) Se NÃO houver ferramenta de cadastro disponível, não chame nada — apenas siga para [GUIDE_NEXT_STEPS] (comportamento padrão).\n"
    "- (Raciocínio interno) Após chamar a ferramenta (ou se não houver nenhuma), vá para [GUIDE_NEXT_STEPS].\n";
constexpr const char* kOnboardingGuide =
    "\n"
    "[GUIDE_NEXT_STEPS]\n"
    "- (Raciocínio interno) Passo opcional caso a entrada não foi encontrada na busca.\n"
    "- (Mensagem ao usuário) Se o usuário não foi encontrado, explique os próximos passos para criação do cadastro.\n"
    "- (Mensagem ao usuário) Se uma ferramenta de cadastro foi chamada em [REGISTER], informe que o cadastro foi solicitado e que o sistema confirmará em instantes — não prometa conclusão imediata.\n"
    "- (Mensagem ao usuário) Oriente sobre o processo de registro ou contato com suporte, sem mencionar processos internos.\n";

// Only the fixed sections are published by name. The greeting and data collection texts are
// missing here because greet_section and collect_section assemble them from pieces for each call.
constexpr cx::prompt::Constant kConstants[] = {
    {"ONBOARDING_INTRO", kOnboardingIntro},
    {"ONBOARDING_MODULES", kOnboardingModules},
    {"ONBOARDING_EXTRACT", kOnboardingExtract},
    {"ONBOARDING_LOOKUP", kOnboardingLookup},
    {"ONBOARDING_CONFIRM", kOnboardingConfirm},
    {"ONBOARDING_REGISTER", kOnboardingRegister},
    {"ONBOARDING_GUIDE", kOnboardingGuide},
};

using cx::prompt::keep;
using cx::prompt::Prompt;
using cx::prompt::Text;

// "<name>' - <prompt>": both read as text (str() of the attribute), nothing trimmed or escaped.
void append_field(Text& out, nb::handle field) {
    // Created on the first call and reused afterwards. A handle owns no reference, so this relies
    // on keep returning an object that stays alive.
    static const nb::handle sep = keep(kFieldSep);
    // Both conversions are done before anything is added, so a failing attribute or str() leaves
    // no half-written field in the text. A value that is not text is accepted as well: the number
    // 5 is written as 5.
    nb::object name = cx::checked(PyObject_Str(cx::attr(field, cx::id<"name">()).ptr()));
    nb::object prompt = cx::checked(PyObject_Str(cx::attr(field, cx::id<"prompt">()).ptr()));
    out.add(name);
    out.add(sep);
    out.add(prompt);
}

// The list order is the priority order; `priority` itself is never read. A snapshot, since
// str() of a field may run code that changes the list.
nb::object fields_of(nb::handle required_fields) {
    // None becomes an empty tuple, so the callers handle "not given" and "empty list" through the
    // same size test.
    if (required_fields.is_none()) return nb::tuple();
    // PyList_AsTuple accepts only a list, which the ListOrNone check on the parameter provides
    // for. The tuple holds its own references, so the fields stay alive even if the list drops
    // them meanwhile.
    return cx::checked(PyList_AsTuple(required_fields.ptr()));
}

// The greeting asks for the first field at once.
bool greet_section(Text& out, const Prompt&, const nb::handle* args) {
    static const nb::handle generic = keep(kGreetGeneric), head = keep(kGreetHead), tail = keep(kGreetTail);
    nb::object fields = fields_of(args[0]);
    // Covers both None and an empty list.
    if (PyTuple_GET_SIZE(fields.ptr()) == 0) {
        out.add(generic);
        return true;
    }
    out.add(head);
    // PyTuple_GET_ITEM gives a borrowed reference without a bounds check. The size test above
    // makes index 0 valid, and fields keeps the item alive during the call.
    append_field(out, PyTuple_GET_ITEM(fields.ptr(), 0));
    out.add(tail);
    return true;
}

// The data collection lists the remaining fields, one line each.
bool collect_section(Text& out, const Prompt&, const nb::handle* args) {
    static const nb::handle generic = keep(kCollectGeneric), head = keep(kCollectHead), line = keep(kCollectLine),
                            tail = keep(kCollectTail), newline = keep("\n");
    nb::object fields = fields_of(args[0]);
    const Py_ssize_t count = PyTuple_GET_SIZE(fields.ptr());
    // The first field belongs to the greeting, so at least two are needed before there is anything
    // to list.
    if (count < 2) {
        out.add(generic);
        return true;
    }
    out.add(head);
    // Starts at 1 to skip the field the greeting asks for. With three fields, the greeting takes
    // index 0 and this loop writes lines for 1 and 2.
    for (Py_ssize_t i = 1; i < count; ++i) {
        // A separator goes before each line except the first, which directly follows the head's
        // own line break.
        if (i > 1) out.add(newline);
        out.add(line);
        append_field(out, PyTuple_GET_ITEM(fields.ptr(), i));
    }
    out.add(tail);
    return true;
}

using cx::table::Check;
using cx::table::Default;
// The list check matters to fields_of, which passes the value to PyList_AsTuple. Both custom
// sections read this parameter as args[0].
constexpr cx::table::Param kParams[] = {{"required_fields", Check::ListOrNone, Default::None}};

using namespace cx::prompt;
// The data collection stands before [EXTRACT] and [LOOK_UP] in the text, although the flow reaches
// it after a failed lookup. The model follows the tags and not the position of the sections.
constexpr Section kSections[] = {
    constant("ONBOARDING_INTRO"),
    constant("ONBOARDING_MODULES"),
    custom(greet_section),
    custom(collect_section),
    constant("ONBOARDING_EXTRACT"),
    constant("ONBOARDING_LOOKUP"),
    constant("ONBOARDING_CONFIRM"),
    constant("ONBOARDING_REGISTER"),
    constant("ONBOARDING_GUIDE"),
};

// Gives list[OnboardingField]. It is a function because the class does not exist at compile time:
// it is created during module initialisation and looked up on the module here.
nb::object ann_list_of_fields(nb::handle module) {
    return cx::type_object(&PyList_Type)[cx::attr(module, cx::id<"OnboardingField">())];
}

// The builder's default comes from a list factory, whereas the function's default is None. The two
// give the same prompt, since fields_of treats None like an empty list.
constexpr Field kFields[] = {{ann_list_of_fields, Field::ListFactory}};
constexpr Record kRecord = {"OnboardingPromptBuilder", "Builder for Onboarding Agent prompts.",
                            "Build the complete onboarding agent prompt.", kFields};

// The signature names OnboardingField as text and repeats the None default of kParams, so a change
// to either has to be copied here.
constexpr Spec kSpec = {
    {"get_onboarding_prompt", kParams,
     "def get_onboarding_prompt(required_fields: typing.Optional[list[OnboardingField]] = None) -> str",
     "The onboarding agent's instructions; the greeting asks for the first required field and "
     "the data collection lists the rest, in the given order."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(onboarding, m) {
    m.doc() = "Onboarding Agent prompts.";
    cx::prompt::set_constants(m, kConstants);

    nb::object str_t = cx::type_object(&PyUnicode_Type);
    // A mutable dataclass with two required fields and an optional one. priority comes last
    // because a dataclass field without a default may not follow one that has a default. Its value
    // does not affect the prompt: fields given with priorities 5 and 1 are asked for in list
    // order.
    m.attr("OnboardingField") = cx::make_dataclass(
        cx::here::name, "OnboardingField",
        {{"name", str_t}, {"prompt", str_t}, {"priority", cx::type_object(&PyLong_Type), nb::int_(0)}},
        /*frozen=*/false, nb::dict(), "Represents a required field for onboarding.");

    // Has to follow the creation of OnboardingField, which ann_list_of_fields reads from the
    // module. The template argument is the number of parameters.
    cx::prompt::define<1>(m, kSpec);
}
