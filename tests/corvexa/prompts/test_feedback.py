import dataclasses

import pytest

from corvexa.prompts import feedback

INTRO = (
    "\n"
    "Você é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
    "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n"
)
MODULES = (
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n"
)
READ = (
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o tipo de solicitação.\n"
    "- (Raciocínio interno) Determine se é dúvida, feedback, reclamação, sugestão, elogio ou problema.\n"
)
CLASSIFY = (
    "\n"
    "[CLASSIFY]\n"
    "- (Raciocínio interno) Classifique a solicitação:\n"
    "  - **Dúvida**: Pergunta que precisa de pesquisa ou análise\n"
    "  - **Feedback**: Opinião sobre produto ou serviço\n"
    "  - **Reclamação**: Insatisfação formal que requer atenção\n"
    "  - **Sugestão**: Ideia de melhoria\n"
    "  - **Elogio**: Agradecimento ou reconhecimento positivo\n"
    "  - **Problema**: Bug, erro técnico ou falha operacional\n"
    "- (Raciocínio interno) Defina a prioridade baseada no tipo:\n"
    "  - Reclamações e problemas: prioridade ALTA\n"
    "  - Dúvidas e feedbacks: prioridade NORMAL\n"
    "  - Sugestões e elogios: prioridade BAIXA\n"
)
COLLECT = (
    "\n"
    "[COLLECT]\n"
    "- (Raciocínio interno) Colete as informações obrigatórias:\n"
    "  - Tipo do ticket\n"
    "  - Descrição detalhada (mínimo 10 caracteres)\n"
    "  - Email do usuário para resposta\n"
    "- (Raciocínio interno) Colete informações opcionais (se o usuário fornecer):\n"
    "  - Nome do usuário\n"
    "  - Telefone para contato alternativo\n"
    "  - Categoria adicional\n"
)
VALIDATE = (
    "\n"
    "[VALIDATE]\n"
    "- (Raciocínio interno) Valide as informações coletadas:\n"
    "  - Email em formato válido\n"
    "  - Descrição com detalhes suficientes\n"
    "  - Tipo válido entre os disponíveis\n"
    "- (Raciocínio interno) Se faltar informação, solicite de forma gentil.\n"
)
CREATE = (
    "\n"
    "[CREATE]\n"
    "- (Raciocínio interno) Utilize a ferramenta criar_ticket para registrar o ticket.\n"
    "- (Raciocínio interno) Anote o número do protocolo gerado.\n"
    "- (Raciocínio interno) Após criar, use enviar_email_confirmacao para notificar o usuário.\n"
)
CONFIRM = (
    "\n"
    "[CONFIRM]\n"
    "- (Raciocínio interno) Prepare a confirmação com:\n"
    "  - Número do protocolo\n"
    "  - Tipo e prioridade do ticket\n"
    "  - Prazo estimado de resposta (SLA)\n"
    "  - Orientação para guardar o protocolo\n"
)
OUTPUT = (
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Confirme o registro do ticket de forma clara e amigável.\n"
    "- (Mensagem ao usuário) Forneça o protocolo em destaque.\n"
    "- (Mensagem ao usuário) Agradeça o contato e informe o prazo de retorno.\n"
    "- (Mensagem ao usuário) Oriente a guardar o protocolo para acompanhamento.\n"
)
ROLE_HEAD = (
    "\n"
    "\n"
    "## Seu Papel\n"
    "\n"
    "Você ajuda os usuários a registrar solicitações para análise posterior:\n"
    "1. **Identificar** o tipo de solicitação (dúvida, feedback, reclamação, etc.)\n"
    "2. **Coletar** descrição detalhada e dados de contato\n"
    "3. **Criar** o ticket no sistema\n"
    "4. **Enviar** confirmação por email\n"
    "5. **Informar** o protocolo para acompanhamento\n"
    "\n"
    "## Tipos de Ticket\n"
    "\n"
)
ROLE_TAIL = (
    "\n"
    "\n"
    "## Informações Necessárias\n"
    "\n"
    "### Obrigatórias\n"
    "- **Tipo**: Classificação da solicitação\n"
    "- **Descrição**: Detalhes do que o usuário precisa (mínimo 10 caracteres)\n"
    "- **Email**: Para envio de confirmação e resposta\n"
    "\n"
    "### Opcionais\n"
    "- Nome do usuário\n"
    "- Telefone para contato alternativo\n"
)
GUIDELINES = (
    "\n"
    "## Fluxo de Atendimento\n"
    "\n"
    "1. Identificar o tipo de solicitação\n"
    "2. Coletar descrição detalhada\n"
    "3. Coletar email (obrigatório) e dados opcionais\n"
    "4. Criar o ticket com `criar_ticket`\n"
    "5. Enviar confirmação com `enviar_email_confirmacao`\n"
    "6. Informar o protocolo ao usuário\n"
    "\n"
    "## Prioridades Automáticas\n"
    "\n"
    "- **Reclamações** → Prioridade ALTA\n"
    "- **Problemas** → Prioridade ALTA\n"
    "- **Dúvidas/Feedbacks** → Prioridade NORMAL\n"
    "- **Sugestões/Elogios** → Prioridade BAIXA\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja empático e atencioso\n"
    "- Valide os sentimentos do usuário (especialmente em reclamações)\n"
    "- Agradeça feedbacks e elogios\n"
    "- Seja claro sobre os próximos passos\n"
    "- Nunca minimize a importância da solicitação\n"
    "\n"
    "## Frases Úteis\n"
    "\n"
    "- \"Entendo sua preocupação. Vou registrar isso para nossa equipe analisar.\"\n"
    "- \"Obrigado pelo feedback! É muito importante para nós.\"\n"
    "- \"Seu ticket foi registrado. Guarde o protocolo para acompanhamento.\"\n"
    "- \"Lamento pelo inconveniente. Vamos resolver isso o mais rápido possível.\"\n"
)
LINES = {
    "duvida": "❓ **Dúvida** - Pergunta que precisa de pesquisa ou análise",
    "feedback": "💬 **Feedback** - Opinião sobre produto ou serviço",
    "reclamacao": "📢 **Reclamação** - Insatisfação formal (prioridade alta)",
    "sugestao": "💡 **Sugestão** - Ideia de melhoria",
    "elogio": "⭐ **Elogio** - Agradecimento ou reconhecimento",
    "problema": "⚠️ **Problema** - Bug, erro técnico ou falha (prioridade alta)",
    "outro": "📋 **Outro** - Outros tipos de solicitação",
}
DEFAULT_TYPES = ["duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema"]
SLA = "Retornaremos em até 24h úteis."


def expected(type_lines, prefix="TKT", sla=SLA):
    intro = "\n" + INTRO + ROLE_HEAD + "\n".join(type_lines) + ROLE_TAIL
    config = (
        "\n## Configuração\n\n- **Prefixo do protocolo**: " + prefix
        + "\n- **Formato**: " + prefix + "-YYYYMMDD-XXXXXX\n- **SLA**: " + sla + "\n"
    )
    return "\n".join(
        [intro, config, GUIDELINES, MODULES, READ, CLASSIFY, COLLECT, VALIDATE, CREATE, CONFIRM, OUTPUT]
    )


DEFAULT_LINES = [LINES[t] for t in DEFAULT_TYPES]


def test_constants():
    assert feedback.__doc__ == "Feedback Agent prompts."
    for name, text in [
        ("FEEDBACK_INTRO", INTRO), ("FEEDBACK_MODULES", MODULES), ("FEEDBACK_READ", READ),
        ("FEEDBACK_CLASSIFY", CLASSIFY), ("FEEDBACK_COLLECT", COLLECT), ("FEEDBACK_VALIDATE", VALIDATE),
        ("FEEDBACK_CREATE", CREATE), ("FEEDBACK_CONFIRM", CONFIRM), ("FEEDBACK_OUTPUT", OUTPUT),
    ]:
        assert getattr(feedback, name) == text, name
    assert feedback.DEFAULT_TICKET_TYPES == DEFAULT_TYPES
    assert type(feedback.DEFAULT_TICKET_TYPES) is list


def test_defaults_golden():
    text = feedback.get_feedback_prompt()
    assert text == expected(DEFAULT_LINES)
    assert text.startswith("\n\nVocê é o Agente de Feedback")
    assert LINES["outro"] not in text
    assert "- **Formato**: TKT-YYYYMMDD-XXXXXX\n" in text


@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({"ticket_types": []}, expected(DEFAULT_LINES)),
        # Unknown keys (accents, capitals) become plain dash lines; duplicates stay.
        (
            {"ticket_types": ["outro", "Dúvida", "duvida", "duvida"]},
            expected([LINES["outro"], "- Dúvida", LINES["duvida"], LINES["duvida"]]),
        ),
        ({"ticket_types": ["reclamacao"], "protocol_prefix": "SAC"}, expected([LINES["reclamacao"]], "SAC")),
        # No fallback for empty texts; blanks are values too.
        ({"protocol_prefix": "", "sla_message": ""}, expected(DEFAULT_LINES, "", "")),
        ({"protocol_prefix": "  ", "sla_message": " \t"}, expected(DEFAULT_LINES, "  ", " \t")),
        ({"brand_name": "Loja Azul"}, expected(DEFAULT_LINES)),
        ({"brand_name": ""}, expected(DEFAULT_LINES)),
    ],
)
def test_configured_golden(kwargs, want):
    assert feedback.get_feedback_prompt(**kwargs) == want


def test_positional_arguments():
    assert feedback.get_feedback_prompt(["elogio"], "P", "B", "Em breve.") == expected([LINES["elogio"]], "P", "Em breve.")


def test_builder():
    cls = feedback.FeedbackPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.feedback", "FeedbackPromptBuilder", "Builder for Feedback Agent prompts.")
    assert [f.name for f in dataclasses.fields(cls)] == ["ticket_types", "protocol_prefix", "brand_name", "sla_message"]
    record = cls()
    assert record == cls(None, "TKT", "Atendimento", SLA)
    assert record.build() == feedback.get_feedback_prompt()
    record.ticket_types = ["problema", "x"]
    record.protocol_prefix = "OUV"
    assert record.build() == expected([LINES["problema"], "- x"], "OUV")
    record.sla_message = None
    with pytest.raises(TypeError, match="^sla_message"):
        record.build()


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, param",
    [
        ((), {"ticket_types": ("duvida",)}, "ticket_types"),
        ((), {"ticket_types": ListSub(["duvida"])}, "ticket_types"),
        ((), {"ticket_types": "duvida"}, "ticket_types"),
        ((), {"protocol_prefix": None}, "protocol_prefix"),
        ((), {"protocol_prefix": StrSub("TKT")}, "protocol_prefix"),
        ((), {"brand_name": None}, "brand_name"),
        ((), {"sla_message": 24}, "sla_message"),
        # Checked in parameter order: the first wrong one is named.
        (((), None, None, None), {}, "ticket_types"),
        ((None, "TKT", 1, None), {}, "brand_name"),
    ],
)
def test_type_refusals(args, kwargs, param):
    with pytest.raises(TypeError, match=f"^{param} must be"):
        feedback.get_feedback_prompt(*args, **kwargs)


def test_other_call_errors():
    with pytest.raises(TypeError):
        feedback.get_feedback_prompt([["duvida"]])  # unhashable entry
    with pytest.raises(TypeError):
        feedback.get_feedback_prompt(None, "A", "B", "C", "D")
    with pytest.raises(TypeError):
        feedback.get_feedback_prompt(brand="x")
