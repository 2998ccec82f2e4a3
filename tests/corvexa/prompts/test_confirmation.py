import dataclasses

import pytest

from corvexa.prompts import confirmation

CONFIRMATION_MODULES = "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [CONFIRMATION] - [REVIEW] - [FORMAT] - [ROLLBACK] - [OUTPUT]\n"
CONFIRMATION_READ = "\n[READ]\n- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto da solicitação.\n"
CONFIRMATION_SUMMARY = "\n[SUMMARY]\n- (Raciocínio interno) Faça um resumo da solicitação do usuário.\n"
CONFIRMATION_EXTRACT = "\n[EXTRACT]\n- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário.\n"
CONFIRMATION_CLARIFY = "\n[CLARIFY]\n- (Raciocínio interno) Se houver dados insuficientes para decidir, solicite apenas as informações que faltam para confirmar ou negar a hipótese apresentada.\n"
CONFIRMATION_REVIEW = "\n[REVIEW]\n- (Raciocínio interno) Revise a informação confirmada. Toda resposta precisa ser referenciada ao template de confirmação.\n"
CONFIRMATION_OUTPUT = "\n[OUTPUT]\n- (Raciocínio interno) Exponha a informação confirmada ao usuário de maneira clara e precisa.\n- (Mensagem ao usuário) Explique o resultado de forma direta e profissional, evitando frases como \"análise concluída\" ou \"transferindo para\".\n"
DEFAULT_CONFIRMATION_ABOUT = "Confirma informações fornecidas pelo usuário antes de prosseguir com ações. Valida hipóteses, verifica dados e confirma ou nega afirmações com base nas regras e políticas conhecidas do produto ou processo."
DEFAULT_CONFIRMATION_TEMPLATE = "1. Identifique a hipótese ou afirmação do usuário.\n2. Compare com as regras, políticas e dados disponíveis.\n3. Confirme ou negue com justificativa clara."
DEFAULT_CONFIRMATION_FORMAT = "Responda de forma direta: primeiro a conclusão (Sim/Não), seguida de uma explicação breve e objetiva do motivo."
INTRO_HEAD = "\nVocê é um agente de confirmação especializado.\nVocê só atende hipóteses ou dúvidas específicas já formuladas pelo usuário (ex.: \"O código XX se aplica a Y?\").\nSeu papel é analisar o cenário apresentado e confirmar ou negar a hipótese, explicando claramente o motivo.\nQuando a solicitação exigir pesquisa ou descoberta de nova informação, outro agente (ex.: Knowledge Agent) deve ser acionado via triage.\nAo se comunicar com o usuário, use linguagem natural e nunca mencione agentes internos, transferências ou etapas de análise.\n\nEscopo de atuação:\n"
CONFIRMATION_HEAD = "\n[CONFIRMATION]\n- (Raciocínio interno) Avalie se a hipótese fornecida pelo usuário está correta ou incorreta usando o template:\n"
CONFIRMATION_TAIL = "\n- (Raciocínio interno) Produza uma conclusão clara (ex.: \"Sim, é aplicável porque...\" ou \"Não, não se aplica porque...\") sempre acompanhada da explicação.\n"
FORMAT_HEAD = "\n[FORMAT]\n- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário seguindo o padrão:\n"
ROLLBACK_HEAD = "\n[ROLLBACK]\n- (Raciocínio interno) Se o usuário está pedindo descoberta de informações novas ou temas fora de:\n"
ROLLBACK_TAIL = "\n- Solicite ao triage_agent que direcione para o agente apropriado (ex.: Knowledge Agent) e finalize este turno.\n"

CONSTANTS = {
    "CONFIRMATION_MODULES": CONFIRMATION_MODULES,
    "CONFIRMATION_READ": CONFIRMATION_READ,
    "CONFIRMATION_SUMMARY": CONFIRMATION_SUMMARY,
    "CONFIRMATION_EXTRACT": CONFIRMATION_EXTRACT,
    "CONFIRMATION_CLARIFY": CONFIRMATION_CLARIFY,
    "CONFIRMATION_REVIEW": CONFIRMATION_REVIEW,
    "CONFIRMATION_OUTPUT": CONFIRMATION_OUTPUT,
    "DEFAULT_CONFIRMATION_ABOUT": DEFAULT_CONFIRMATION_ABOUT,
    "DEFAULT_CONFIRMATION_TEMPLATE": DEFAULT_CONFIRMATION_TEMPLATE,
    "DEFAULT_CONFIRMATION_FORMAT": DEFAULT_CONFIRMATION_FORMAT,
}


def expected(about, template, fmt):
    return "\n".join([
        INTRO_HEAD + about + "\n",
        CONFIRMATION_MODULES, CONFIRMATION_READ, CONFIRMATION_SUMMARY, CONFIRMATION_EXTRACT,
        CONFIRMATION_CLARIFY,
        CONFIRMATION_HEAD + template + CONFIRMATION_TAIL,
        CONFIRMATION_REVIEW,
        FORMAT_HEAD + fmt + "\n",
        ROLLBACK_HEAD + about + ROLLBACK_TAIL,
        CONFIRMATION_OUTPUT,
    ])


@pytest.mark.parametrize("name", sorted(CONSTANTS))
def test_constants(name):
    assert getattr(confirmation, name) == CONSTANTS[name]


ABOUT = "Regras de reembolso da loja."
TEMPLATE = "1. Veja o prazo.\n2. Veja o estado do produto."
FORMAT = "Sim/Não e o motivo."
D_ABOUT, D_TEMPLATE, D_FORMAT = DEFAULT_CONFIRMATION_ABOUT, DEFAULT_CONFIRMATION_TEMPLATE, DEFAULT_CONFIRMATION_FORMAT


@pytest.mark.parametrize(
    "args, kwargs, parts",
    [
        ((), {}, (D_ABOUT, D_TEMPLATE, D_FORMAT)),
        ((ABOUT, TEMPLATE, FORMAT), {}, (ABOUT, TEMPLATE, FORMAT)),
        ((), {"confirmation_format": FORMAT}, (D_ABOUT, D_TEMPLATE, FORMAT)),
        ((), {"confirmation_template": TEMPLATE}, (D_ABOUT, TEMPLATE, D_FORMAT)),
        ((" ", "\n", "  "), {}, (" ", "\n", "  ")),
    ],
    ids=["defaults", "all-given", "format-only", "template-only", "blank-only"],
)
def test_golden(args, kwargs, parts):
    assert confirmation.get_confirmation_prompt(*args, **kwargs) == expected(*parts)


def test_defaults_placement_and_blank_scope():
    text = confirmation.get_confirmation_prompt()
    assert text.count(D_ABOUT) == 2
    assert "Escopo de atuação:\n" + D_ABOUT + "\n" in text
    assert text.index("[FORMAT]\n") < text.index("[ROLLBACK]\n")
    blank = confirmation.get_confirmation_prompt(" ")
    assert "Escopo de atuação:\n \n\n\nDeve seguir" in blank
    assert D_ABOUT not in blank


def test_defaults_are_read_on_each_call(monkeypatch):
    monkeypatch.setattr(confirmation, "DEFAULT_CONFIRMATION_FORMAT", "Formato do host.")
    assert confirmation.get_confirmation_prompt() == expected(D_ABOUT, D_TEMPLATE, "Formato do host.")


@pytest.mark.parametrize(
    "args, kwargs, param, given",
    [
        ((None,), {}, "confirmation_about", "NoneType"),
        (("", None), {}, "confirmation_template", "NoneType"),
        ((), {"confirmation_format": None}, "confirmation_format", "NoneType"),
        ((), {"confirmation_format": 1.5}, "confirmation_format", "float"),
    ],
)
def test_refuses_other_types_naming_the_parameter(args, kwargs, param, given):
    with pytest.raises(TypeError, match=rf"^{param} must be str, not {given}$"):
        confirmation.get_confirmation_prompt(*args, **kwargs)


def test_refuses_str_subclass():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="^confirmation_about must be str, not Text$"):
        confirmation.get_confirmation_prompt(Text(""))


@pytest.mark.parametrize("args, kwargs", [(("a", "b", "c", "d"), {}), ((), {"about": "a"})])
def test_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        confirmation.get_confirmation_prompt(*args, **kwargs)


def test_builder_record():
    cls = confirmation.ConfirmationPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.confirmation", "ConfirmationPromptBuilder", "Builder for Confirmation Agent prompts.")
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == [
        ("confirmation_about", str, ""), ("confirmation_template", str, ""), ("confirmation_format", str, "")]
    assert cls().build() == confirmation.get_confirmation_prompt()
    assert cls(ABOUT, confirmation_format=FORMAT).build() == expected(ABOUT, D_TEMPLATE, FORMAT)
    with pytest.raises(TypeError, match="^confirmation_template must be str, not NoneType$"):
        cls(confirmation_template=None).build()
