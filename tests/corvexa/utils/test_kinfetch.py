"""Identifiers in user messages, the CSV lookup and the user-context loader."""

import logging
import random
import re
from pathlib import Path

import pytest

from corvexa.models import UserContext
from corvexa.utils import kinfetch
from corvexa.utils.kinfetch import (
    _iter_user_message_contents,
    create_kinfetch,
    extract_email_from_messages,
    extract_phone_from_messages,
    extract_user_id_from_messages,
    load_user_from_csv,
)


def user(*texts):
    return [{"role": "user", "content": t} for t in texts]


# ----- identifiers -----------------------------------------------------------------------------

def test_only_user_texts_are_scanned():
    messages = [
        {"role": "assistant", "content": "11999998888"},
        {"role": "User", "content": "11999998888"},
        {"role": "user", "content": [{"type": "text", "text": "11999998888"}]},
        {"role": "user", "content": ""},
        {"role": "user", "content": None},
        {"role": "user", "content": " "},
        {"role": "user"},
        {"role": "user", "content": "oi"},
    ]
    assert _iter_user_message_contents(messages) == [" ", "oi"]
    for extract in (extract_phone_from_messages, extract_email_from_messages, extract_user_id_from_messages):
        assert extract(messages[:6]) is None
        assert extract([]) is None


@pytest.mark.parametrize("extract", [
    _iter_user_message_contents, extract_phone_from_messages, extract_email_from_messages,
    extract_user_id_from_messages,
])
def test_messages_must_be_a_list(extract):
    for bad in (None, ({"role": "user", "content": "x"},)):
        with pytest.raises(TypeError, match="messages"):
            extract(bad)
    with pytest.raises(AttributeError):
        extract([None])


@pytest.mark.parametrize(
    "text, phone",
    [
        ("(11) 99999-8888", "11999998888"),
        ("+55 11 99999-9999", "11999999999"),
        ("+55 (21) 3333-4444", "2133334444"),
        ("(55) 3333-4444", "5533334444"),
        ("+5521987654321", "21987654321"),
        ("(01) 2345-6789", None),
        ("(10) 98765-4321 ou 11987654321", "11987654321"),
        ("12345678000190", "12345678000"),
        ("12345678909", "12345678909"),
        ("123.456.789-09", None),
        ("meu número é ١١٩٩٩٩٩٨٨٨٨", "١١٩٩٩٩٩٨٨٨٨"),
    ],
)
def test_phone(text, phone):
    assert extract_phone_from_messages(user(text)) == phone


def test_the_first_message_with_a_phone_wins():
    assert extract_phone_from_messages(user("oi", "(21) 98888-7777", "(11) 99999-8888")) == "21988887777"


@pytest.mark.parametrize(
    "text, email",
    [
        ("Meu e-mail: Ana.Souza+loja@Exemplo.COM.br.", "ana.souza+loja@exemplo.com.br"),
        ("(ana@exemplo.com), ok", "ana@exemplo.com"),
        ("ana@localhost", None),
        ("ana@exemplo.c", None),
    ],
)
def test_email(text, email):
    assert extract_email_from_messages(user(text)) == email


EMAIL = re.compile(r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b")


def first_email(text):
    match = EMAIL.search(text)
    return match.group(0).lower() if match else None


@pytest.mark.parametrize("text", [
    "a@b@c.com",
    "éa@b.com ou _x@y.org",
    "x@a.b1 e y@c.de",
    "x@a.bc_d, y@a.bc.d-e.fg",
    "x@a.bcé ana@ex.com",
    "..a@b.co",
    "a%b+c@d-e.f.gh.",
    "mail: ana@ex.com.b",
    "a." * 300 + "x@y.zw",
    "x@" + "a." * 300,
    "a@" * 300 + "b.cd",
])
def test_email_is_the_first_match_of_the_pattern(text):
    assert extract_email_from_messages(user(text)) == first_email(text)


def test_email_on_random_mixtures_of_its_pieces():
    pieces = ["a", "Z", "1", ".", "@", "-", "_", "%", "+", " ", "é", "٣", "b.co", "x@", ".com", ".."]
    rng = random.Random(20261217)
    for _ in range(30000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        assert extract_email_from_messages(user(text)) == first_email(text), text


@pytest.mark.parametrize(
    "text, user_id",
    [
        ("CPF: 123.456.789-00", "12345678900"),
        ("cpf 12345678900", "12345678900"),
        ("Meu CPF:123.456.789-00", "12345678900"),
        ("Documento: 12.345.678/0001-90", "12345678000190"),
        ("USER_ID: 42", "42"),
        ("user id 42", "42"),
        ("ID_USUARIO 7", "7"),
        ("CPF é 123.456.789-00", None),
        ("documento - 123", ""),
        ("pedido 1234567890123456", "12345678901"),
    ],
)
def test_user_id(text, user_id):
    assert extract_user_id_from_messages(user(text)) == user_id


def test_an_empty_labelled_id_ends_the_search():
    assert extract_user_id_from_messages(user("documento - 123", "cpf 12345678900")) == ""


def test_digit_runs_match_python_re_on_random_text():
    rng = random.Random(7)
    alphabet = "0123456789 -.()/+ab٣५\u0660\u00b2"
    for _ in range(400):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24)))
        m = re.search(r"(?:cpf)[:\s]+([\d\.\-\/]+)", "cpf " + text, re.IGNORECASE)
        if m:
            expected = re.sub(r"\D", "", m.group(1))
        else:
            m = re.search(r"([\d]{11})", text)
            expected = m.group(1) if m else None
        assert extract_user_id_from_messages(user("cpf " + text)) == expected


# ----- CSV lookup -------------------------------------------------------------------------------

ROWS = (
    "email,telefone,cpf,nome,loja\n"
    "ANA@EXEMPLO.COM,11999998888,123.456.789-00,Ana,LOJA CENTRO\n"
    "bia@exemplo.com,11 99999-8888,12345678900,Bia,Loja  Centro\n"
    "caio@exemplo.com,(11)99999-8888,,Caio,abc-123\n"
    "\n"
    "duda@exemplo.com,+55 11 99999-8888,A-42,Duda,Lója Centro\n"
    "eva@exemplo.com\n"
)


@pytest.fixture
def users_csv(tmp_path):
    path = tmp_path / "users.csv"
    path.write_text(ROWS, encoding="utf-8")
    return path


@pytest.mark.parametrize(
    "field, value, name",
    [
        ("loja", " Loja Centro ", "Ana"),
        ("email", "  Bia@Exemplo.COM ", "Bia"),
        ("telefone", "(11) 99999-8888", "Ana"),
        ("cpf", "12345678900", "Ana"),
        ("cpf", "123.456.789-00", "Ana"),
        ("loja", "ABC-123", "Caio"),
        ("loja", "abc123", None),
        ("cpf", "42", None),
        ("cpf", "", None),
        ("cpf", "   ", None),
        ("cpf", "---", None),
        ("missing", "ana@exemplo.com", None),
        ("telefone", "5511999998888", "Duda"),
    ],
)
def test_csv_lookup(users_csv, field, value, name):
    row = load_user_from_csv(users_csv, field, value)
    assert (row or {}).get("nome") == name


def test_csv_row_records(users_csv):
    row = load_user_from_csv(users_csv, "email", "eva@exemplo.com")
    assert row == {"email": "eva@exemplo.com", "telefone": None, "cpf": None, "nome": None, "loja": None}
    assert load_user_from_csv(users_csv, "nome", "eva") is None  # a short row never matches a column it lacks
    path = users_csv.with_name("wide.csv")
    path.write_text("id,nome\n7,Ana,extra,more\n", encoding="utf-8")
    assert load_user_from_csv(path, "id", "7") == {"id": "7", "nome": "Ana", None: ["extra", "more"]}


def test_csv_byte_order_mark_and_crlf(tmp_path):
    path = tmp_path / "bom.csv"
    path.write_bytes("\ufeffcpf,nome\r\n123.456.789-00,\"Ana\r\nSouza\"\r\n".encode("utf-8"))
    assert load_user_from_csv(path, "cpf", "12345678900") == {"cpf": "123.456.789-00", "nome": "Ana\nSouza"}


def test_csv_missing_file_and_bad_arguments(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="corvexa.utils.kinfetch")
    assert load_user_from_csv(tmp_path / "none.csv", "cpf", "1") is None
    with pytest.raises(AttributeError):
        load_user_from_csv(str(tmp_path / "none.csv"), "cpf", "1")
    with pytest.raises(TypeError, match="identifier_field"):
        load_user_from_csv(tmp_path / "none.csv", None, None)
    with pytest.raises(TypeError, match="identifier_value"):
        load_user_from_csv(tmp_path / "none.csv", "cpf", 1)
    assert caplog.records == []


def test_csv_undecodable_content(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="corvexa.utils.kinfetch")
    path = tmp_path / "latin1.csv"
    path.write_bytes(b"cpf,nome\n1,Ana\n" + b"2,Joao\n" * 5000 + b"3,Jo\xe3o\n")
    assert load_user_from_csv(path, "cpf", "1") == {"cpf": "1", "nome": "Ana"}
    assert caplog.records == []
    assert load_user_from_csv(path, "cpf", "3") is None
    [record] = caplog.records
    assert (record.levelno, record.msg, record.args) == (
        logging.WARNING, "Failed to decode CSV %s with UTF-8, skipping", (path,))


def test_csv_unexpected_error_is_logged_and_raised(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="corvexa.utils.kinfetch")
    with pytest.raises(IsADirectoryError) as err:
        load_user_from_csv(tmp_path, "cpf", "1")
    [record] = caplog.records
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR, "Unexpected error loading CSV %s: %s", (tmp_path, err.value))


# ----- the loader -------------------------------------------------------------------------------

def test_loader_builds_the_user_context():
    seen = []

    def lookup(identifier):
        seen.append(identifier)
        return {"plano": "premium", "loaded_from": "crm"}

    ctx = create_kinfetch(lookup)(user("meu tel (11) 99999-8888, ana@exemplo.com"))
    assert seen == ["11999998888"]
    assert isinstance(ctx, UserContext)
    assert (ctx.user_id, ctx.role, ctx.metadata) == (
        "11999998888", None, {"plano": "premium", "loaded_from": "kinfetch"})


def test_loader_user_id_falls_back_to_the_identifier():
    record = {"user_id": "", "role": "cliente"}
    ctx = create_kinfetch(lambda i: record)(user("ana@exemplo.com"))
    assert (ctx.user_id, ctx.role) == ("ana@exemplo.com", "cliente")
    assert ctx.metadata == {"user_id": "", "role": "cliente", "loaded_from": "kinfetch"}
    assert record == {"user_id": "", "role": "cliente"}  # the record itself is left alone
    ctx = create_kinfetch(lambda i: {"user_id": "u-1"})(user("cpf 12345678900"))
    assert ctx.user_id == "u-1"


def test_loader_with_its_own_extractor():
    calls = []
    load = create_kinfetch(lambda i: calls.append(i) or {"user_id": i}, identifier_extractor=lambda m: None)
    assert load(user("(11) 99999-8888")) is None and calls == []
    load = create_kinfetch(loader_func=lambda i: {"user_id": i}, identifier_extractor=lambda m: "X-9")
    assert load(messages=user("oi")).user_id == "X-9"


@pytest.mark.parametrize("record", [None, {}, 0])
def test_loader_without_a_user(record):
    assert create_kinfetch(lambda i: record)(user("ana@exemplo.com")) is None
    assert create_kinfetch(lambda i: {"user_id": i})(user("bom dia")) is None


def test_loader_errors_reach_the_caller():
    def lookup(identifier):
        raise KeyError(identifier)

    load = create_kinfetch(lookup)
    with pytest.raises(KeyError):
        load(user("ana@exemplo.com"))
    with pytest.raises(TypeError, match="messages"):
        load(("x",))
    with pytest.raises(TypeError):
        create_kinfetch(None)(user("ana@exemplo.com"))


def test_loader_with_a_csv_lookup(users_csv):
    load = create_kinfetch(lambda identifier: load_user_from_csv(users_csv, "email", identifier))
    ctx = load(user("Oi, sou a bia@exemplo.com"))
    assert ctx.user_id == "bia@exemplo.com" and ctx.metadata["nome"] == "Bia"


def test_a_loader_in_a_cycle_is_collected():
    import gc
    import weakref

    class Network:
        pass

    net = Network()
    net.kinfetch = create_kinfetch(lambda i, net=net: net)
    ref = weakref.ref(net)
    del net
    gc.collect()
    assert ref() is None


def test_module_surface():
    assert kinfetch.logger is logging.getLogger("corvexa.utils.kinfetch")
    assert kinfetch.UserContext is UserContext and kinfetch.Path is Path


def test_csv_matching_agrees_with_a_python_reference_on_random_fields(tmp_path):
    rng = random.Random(11)
    alphabet = "0123456789 -.()/+aB٣\u00b2_#"
    fields = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8))) for _ in range(300)]
    path = tmp_path / "random.csv"
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("n,campo\n")
        for i, field in enumerate(fields):
            f.write(f'{i},"{field}"\n')

    def reference(value):
        norm = value.strip().lower()
        text_mode = any(c.isalpha() for c in norm)
        digits = re.sub(r"\D", "", norm)
        for i, field in enumerate(fields):
            text = field.strip().lower()
            if text_mode:
                if text and text == norm:
                    return str(i)
            elif digits and re.fullmatch(r"[\d\s.\-/()+]*", text) and re.sub(r"\D", "", text) == digits:
                return str(i)
        return None

    for value in fields[:150] + ["".join(rng.choice(alphabet) for _ in range(5)) for _ in range(150)]:
        row = load_user_from_csv(path, "campo", value)
        assert (row or {}).get("n") == reference(value), value
