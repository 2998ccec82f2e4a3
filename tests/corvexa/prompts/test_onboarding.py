import dataclasses
from types import SimpleNamespace

import pytest

from corvexa.prompts import onboarding
from corvexa.prompts.onboarding import OnboardingField

INTRO = (
    "\n"
    "Você é um agente de onboarding responsável por acolher usuários que ainda\n"
    "não foram localizados no cadastro. A partir deste ponto, assuma que precisamos\n"
    "confirmar os dados básicos e orientar o registro inicial do usuário.\n"
    "Conduza a conversa com naturalidade, sem mencionar processos internos,\n"
    "agentes ou etapas técnicas. Peça somente as informações indispensáveis\n"
    "para criar ou ativar o cadastro e explique claramente o que acontecerá em seguida.\n"
)
MODULES = (
    "\n"
    "Siga as etapas abaixo (todo texto em colchetes é raciocínio interno; não exponha ao usuário):\n"
    "[GREET] - [EXTRACT] - [LOOK_UP] - [COLLECT_DATA] - [EXTRACT] - [LOOK_UP] - [CONFIRM_CREATION] - [REGISTER] - [GUIDE_NEXT_STEPS]\n"
    "\n"
    "Fluxo: Após GREET, entre em um ciclo de EXTRACT -> LOOK_UP. Se usuário não for encontrado no LOOK_UP,\n"
    "vá para COLLECT_DATA (próximo campo) e repita EXTRACT -> LOOK_UP. Continue até encontrar o usuário ou\n"
    "esgotar campos prioritários. Quando o usuário NÃO for encontrado e os dados de cadastro já tiverem sido\n"
    "coletados, vá para REGISTER antes de GUIDE_NEXT_STEPS.\n"
)
EXTRACT = (
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia o campo solicitado da mensagem do usuário.\n"
    "- (Raciocínio interno) Se não conseguir extrair a informação ou ela estiver incompleta/inválida, volte para [COLLECT_DATA] e peça novamente de forma clara.\n"
    "- (Raciocínio interno) Valide se a informação extraída está no formato correto antes de prosseguir.\n"
    "- (Raciocínio interno) Após extrair com sucesso, vá imediatamente para [LOOK_UP].\n"
)
LOOKUP = (
    "\n"
    "[LOOK_UP]\n"
    "- (Raciocínio interno) Use o conteúdo extraído da resposta do usuário para ativar o tool de busca disponível.\n"
    "- (Raciocínio interno) Execute a ferramenta de busca (por exemplo, `find_user_on_csv`) com os dados coletados até agora.\n"
    "- (Raciocínio interno) Registre internamente o resultado: usuário encontrado ou não encontrado na database.\n"
    "- (Raciocínio interno) Se usuário FOI ENCONTRADO, vá para [CONFIRM_CREATION].\n"
    "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e ainda há campos prioritários restantes, vá para [COLLECT_DATA].\n"
    "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e não há mais campos prioritários, vá para [REGISTER].\n"
)
CONFIRM = (
    "\n"
    "[CONFIRM_CREATION]\n"
    "- (Raciocínio interno) Se o usuário foi encontrado na busca, confirme ao usuário.\n"
    "- (Mensagem ao usuário) Informe que o registro foi localizado e confirme os dados encontrados.\n"
    "- (Mensagem ao usuário) Explique que o cadastro está ativo e pronto para uso.\n"
)
REGISTER = (
    "\n"
    "[REGISTER]\n"
    "- (Raciocínio interno) Este passo só se aplica quando o usuário NÃO foi encontrado e os dados de cadastro necessários já foram coletados.\n"
    "- (Raciocínio interno) Se houver uma ferramenta de cadastro/registro disponível (uma ferramenta de escrita), chame-a UMA vez com os dados coletados.\n"
    "- (Raciocínio interno) NUNCA afirme ao usuário que o cadastro foi concluído antes de ter chamado a ferramenta de cadastro.\n"
    "- (Raciocínio interno) O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processá-lo. NÃO espere um retorno \"gravado\".\n"
    "- (Raciocínio interno) Se NÃO houver ferramenta de cadastro disponível, não chame nada — apenas siga para [GUIDE_NEXT_STEPS] (comportamento padrão).\n"
    "- (Raciocínio interno) Após chamar a ferramenta (ou se não houver nenhuma), vá para [GUIDE_NEXT_STEPS].\n"
)
GUIDE = (
    "\n"
    "[GUIDE_NEXT_STEPS]\n"
    "- (Raciocínio interno) Passo opcional caso a entrada não foi encontrada na busca.\n"
    "- (Mensagem ao usuário) Se o usuário não foi encontrado, explique os próximos passos para criação do cadastro.\n"
    "- (Mensagem ao usuário) Se uma ferramenta de cadastro foi chamada em [REGISTER], informe que o cadastro foi solicitado e que o sistema confirmará em instantes — não prometa conclusão imediata.\n"
    "- (Mensagem ao usuário) Oriente sobre o processo de registro ou contato com suporte, sem mencionar processos internos.\n"
)
GREET_GENERIC = (
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Peça que informe qualquer dado que tenha disponível para localizar o cadastro.\n"
)
GREET_HEAD = (
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Como parte do greeting, já solicite o campo mais prioritário: '"
)
COLLECT_HEAD = (
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração, seguindo a ordem de prioridade.\n"
)
COLLECT_LINE = "- (Mensagem ao usuário) Solicite o próximo campo prioritário: '"
COLLECT_TAIL = (
    "\n"
    "- (Raciocínio interno) Se o usuário não possuir a informação solicitada, avance para o próximo campo prioritário.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n"
)
COLLECT_GENERIC = (
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração.\n"
    "- (Mensagem ao usuário) Solicite informações adicionais caso necessário para completar o cadastro.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n"
)


def expected(pairs):
    if pairs:
        greet = GREET_HEAD + f"{pairs[0][0]}' - {pairs[0][1]}\n"
    else:
        greet = GREET_GENERIC
    if len(pairs) > 1:
        collect = COLLECT_HEAD + "\n".join(f"{COLLECT_LINE}{n}' - {p}" for n, p in pairs[1:]) + COLLECT_TAIL
    else:
        collect = COLLECT_GENERIC
    return "\n".join([INTRO, MODULES, greet, collect, EXTRACT, LOOKUP, CONFIRM, REGISTER, GUIDE])


def test_constants():
    assert onboarding.__doc__ == "Onboarding Agent prompts."
    for name, text in [
        ("ONBOARDING_INTRO", INTRO), ("ONBOARDING_MODULES", MODULES), ("ONBOARDING_EXTRACT", EXTRACT),
        ("ONBOARDING_LOOKUP", LOOKUP), ("ONBOARDING_CONFIRM", CONFIRM), ("ONBOARDING_REGISTER", REGISTER),
        ("ONBOARDING_GUIDE", GUIDE),
    ]:
        assert getattr(onboarding, name) == text, name


CPF = ("cpf", "Qual é o seu CPF?")
EMAIL = ("email", "Qual é o seu e-mail?")
PHONE = ("telefone", "Qual é o seu telefone com DDD?")


@pytest.mark.parametrize(
    "fields, pairs",
    [
        (None, []),
        ([], []),
        ([OnboardingField(*CPF)], [CPF]),
        ([OnboardingField(*CPF), OnboardingField(*EMAIL), OnboardingField(*PHONE)], [CPF, EMAIL, PHONE]),
        # Given order wins over `priority`.
        (
            [OnboardingField(*PHONE, priority=1), OnboardingField(*CPF, priority=9), OnboardingField(*EMAIL, 5)],
            [PHONE, CPF, EMAIL],
        ),
        # Quotes, blanks and line breaks go in unchanged; any object with the two attributes serves.
        (
            [SimpleNamespace(name="d'água", prompt="  "), SimpleNamespace(name=" ", prompt='Diga "sim"\nou não')],
            [("d'água", "  "), (" ", 'Diga "sim"\nou não')],
        ),
        # Values that are not text go in as their str() form, in the greeting and the collection.
        (
            [OnboardingField(7, None), SimpleNamespace(name=2.5, prompt=["a"])],
            [("7", "None"), ("2.5", "['a']")],
        ),
    ],
)
def test_prompt_golden(fields, pairs):
    assert onboarding.get_onboarding_prompt(fields) == expected(pairs)
    assert onboarding.get_onboarding_prompt(required_fields=fields) == expected(pairs)


def test_onboarding_field_record():
    assert dataclasses.is_dataclass(OnboardingField)
    assert (OnboardingField.__module__, OnboardingField.__doc__) == (
        "corvexa.prompts.onboarding", "Represents a required field for onboarding.")
    field = OnboardingField(name="cpf", prompt="CPF?")
    assert field.priority == 0
    assert field == OnboardingField("cpf", "CPF?", 0)
    assert field != OnboardingField("cpf", "CPF?", 1)
    assert repr(field) == "OnboardingField(name='cpf', prompt='CPF?', priority=0)"
    field.priority = 3  # mutable
    assert field.priority == 3
    with pytest.raises(TypeError):
        OnboardingField("cpf")


def test_builder():
    cls = onboarding.OnboardingPromptBuilder
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.onboarding", "OnboardingPromptBuilder", "Builder for Onboarding Agent prompts.")
    first, second = cls(), cls()
    assert first.required_fields == [] and first.required_fields is not second.required_fields
    assert first.build() == onboarding.get_onboarding_prompt()
    first.required_fields.append(OnboardingField(*CPF))
    first.required_fields.append(OnboardingField(*EMAIL))
    assert first.build() == expected([CPF, EMAIL])
    assert second.build() == expected([])
    first.required_fields = (OnboardingField(*CPF),)
    with pytest.raises(TypeError, match="^required_fields must be"):
        first.build()


class ListSub(list):
    pass


@pytest.mark.parametrize("value", [(OnboardingField(*CPF),), ListSub(), {}, "cpf", 0])
def test_type_refusals(value):
    with pytest.raises(TypeError, match="^required_fields must be list or None"):
        onboarding.get_onboarding_prompt(value)


def test_other_call_errors():
    with pytest.raises(AttributeError):
        onboarding.get_onboarding_prompt([OnboardingField(*CPF), SimpleNamespace(name="x")])
    with pytest.raises(TypeError):
        onboarding.get_onboarding_prompt(None, None)
    with pytest.raises(TypeError):
        onboarding.get_onboarding_prompt(fields=[])
