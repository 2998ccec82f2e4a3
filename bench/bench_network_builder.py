"""The network builder's per-agent work against line-by-line Python ports of itself.

Run by hand against the installed package:
    python bench/bench_network_builder.py [rounds]
Each case checks that native and port give the same result, then times both in the same run,
alternating which goes first in each round, and prints the median time per call and the ratio
native/port (goal: <= 1.0).
"""
import dataclasses
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

import corvexa.network as net  # noqa: E402
import corvexa.templates as tpl  # noqa: E402

_LANGUAGE = {
    "formal": "Use linguagem formal e respeitosa, evitando gírias e expressões coloquiais.",
    "informal": "Use linguagem informal e descontraída, aproximando-se do usuário.",
    "neutro": "Use linguagem neutra e objetiva, focando na clareza.",
}
_LENGTH = {
    "conciso": "Seja conciso e direto nas respostas, evitando informações desnecessárias.",
    "moderado": "Forneça respostas com nível médio de detalhe, equilibrando clareza e completude.",
    "detalhado": "Forneça respostas detalhadas e completas, explicando cada ponto relevante.",
}


@dataclasses.dataclass
class PyAgentStyle:
    tone: str = ""
    language_style: str = ""
    response_length: str = ""
    custom_rules: str = ""

    def build_style_prompt(self) -> str:
        parts = []
        if self.tone:
            parts.append(f"**Tom de conversa:** {self.tone}.")
        if self.language_style:
            s = _LANGUAGE.get(self.language_style.lower(), f"Estilo de linguagem: {self.language_style}")
            parts.append(f"**Linguagem:** {s}")
        if self.response_length:
            s = _LENGTH.get(self.response_length.lower(), f"Tamanho das respostas: {self.response_length}")
            parts.append(f"**Respostas:** {s}")
        if self.custom_rules:
            parts.append(f"**Regras adicionais:**\n{self.custom_rules}")
        if not parts:
            return ""
        return "\n\n## Estilo de Comunicação\n" + "\n\n".join(parts)


class PyContext:
    """The accessors the build sequence calls per agent, over the state a native context holds."""

    def __init__(self, native):
        self.__dict__.update({k: v for k, v in vars(native).items()})

    def conditional_prompts_for(self, agent_name):
        if type(agent_name) is not str:
            raise TypeError("agent_name")
        text = self._access_resolver.get_conditional_content(agent_name)
        if text is not None and type(text) is not str:
            raise TypeError("get_conditional_content")
        return text

    def style_for(self, agent_name):
        if type(agent_name) is not str:
            raise TypeError("agent_name")
        own = self._effective_agent_styles.get(agent_name) if self._effective_agent_styles else None
        glob = self._effective_global
        if own and glob:
            merged = net.AgentStyle(
                tone=own.tone or glob.tone,
                language_style=own.language_style or glob.language_style,
                response_length=own.response_length or glob.response_length,
                custom_rules=own.custom_rules or glob.custom_rules,
            )
            return merged.build_style_prompt()
        if own:
            return own.build_style_prompt()
        if glob:
            return glob.build_style_prompt()
        return ""

    def model_for(self, agent_name):
        if type(agent_name) is not str:
            raise TypeError("agent_name")
        if agent_name in self._provider_model_cache:
            return self._provider_model_cache[agent_name]
        if agent_name in self._agent_models:
            return self._agent_models[agent_name]
        return self._config.default_model

    def full_instructions(self, agent_name):
        if type(agent_name) is not str:
            raise TypeError("agent_name")
        style = self.style_for(agent_name)
        conditional = self.conditional_prompts_for(agent_name)
        if conditional:
            return f"{style}{conditional}"
        return style


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def compare(label, native, port, rounds, n=2000):
    assert native() == port(), label
    a, b = [], []
    for r in range(rounds):
        if r % 2:
            b.append(timed(port, n)), a.append(timed(native, n))
        else:
            a.append(timed(native, n)), b.append(timed(port, n))
    na, pb = statistics.median(a), statistics.median(b)
    print(f"{label:42s} native {na * 1e6:8.2f} us   port {pb * 1e6:8.2f} us   ratio {na / pb:5.2f}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    fields = dict(tone="empático e acolhedor", language_style="Formal", response_length="moderado",
                  custom_rules="Sempre se apresente como assistente da empresa.")
    native_style, port_style = net.AgentStyle(**fields), PyAgentStyle(**fields)
    compare("AgentStyle.build_style_prompt", native_style.build_style_prompt, port_style.build_style_prompt, rounds)

    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "acme"))
        with open(os.path.join(root, "acme", "style_config.yaml"), "w", encoding="utf-8") as f:
            f.write("global_style: {tone: profissional, language_style: formal}\n"
                    "agents: {flow: {tone: direto, response_length: conciso}}\n")
        with open(os.path.join(root, "acme", "provider_config.yaml"), "w", encoding="utf-8") as f:
            f.write("agent_models: {answer: m-a}\n")
        tpl.configure_template_manager(root, default_client="acme")
        ctx = net._AgentBuilderContext(
            client="acme", templates_root=root, user_context=None, agent_filters=None, conditional_prompts=None,
            filtered_tools=None, yaml_access_config=None, global_style=None, agent_styles=None,
            load_style_from_template=True, agent_models=None, agent_providers=None, global_single_reply=False,
            single_reply_agents=None)
        port = PyContext(ctx)
        compare("_AgentBuilderContext.full_instructions", lambda: ctx.full_instructions("flow"),
                lambda: port.full_instructions("flow"), rounds)
        compare("_AgentBuilderContext.model_for", lambda: ctx.model_for("usage"), lambda: port.model_for("usage"),
                rounds)


if __name__ == "__main__":
    main()
