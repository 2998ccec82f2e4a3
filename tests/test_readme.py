"""The README's table of environment variables names exactly the variables the library reads."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+"

# How the sources read the environment: through the support layer's readers (cx::env_text,
# env_get, env_flag) or a module's small wrapper around them (a function whose name holds "env",
# or the network's gate switch_on), from a table of settings (k...Settings[]), or through a
# constant that names the variable (a module's ..._ENV attribute, a k...Env constant).
READS = [
    re.compile(rf'\b\w*env\w*\(\s*(?:nb::str\()?"({NAME})"'),
    re.compile(rf'\bswitch_on\([^;]*?"({NAME})"'),
    re.compile(rf'(?:_ENV"\)|Env)\s*=\s*"({NAME})"'),
]
SETTINGS_TABLE = re.compile(r"\bk\w*Settings\[\]\s*=\s*\{(.*?)\};", re.S)


def names_read_by_the_sources():
    names = set()
    for path in (ROOT / "src").rglob("*.[ch]pp"):
        text = path.read_text(encoding="utf-8")
        for pattern in READS:
            names.update(pattern.findall(text))
        for table in SETTINGS_TABLE.findall(text):
            names.update(re.findall(rf'"({NAME})"', table))
    return names


def names_in_the_readme_table():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Environment variables\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `") or line.startswith("| the ")]
    return {name for row in rows for name in re.findall(rf"`({NAME})`", row.split(" | ")[0])}


def test_readme_documents_every_variable_the_library_reads():
    read = names_read_by_the_sources()
    assert {"SMTP_PORT", "CORVEXA_ESCALATION_STORAGE", "CORVEXA_TYPED_API_KEY", "CORVEXA_REQUIRE_GUARDRAILS",
            "OPENAI_API_KEY", "ESCALATION_HOUR_END"} <= read  # the scan sees each way of reading
    documented = names_in_the_readme_table()
    assert sorted(read - documented) == [] and sorted(documented - read) == []
