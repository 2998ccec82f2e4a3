// E-mails of the feedback tickets: address check, SMTP sending over STARTTLS, the requester's
// confirmation and the support team's notice.
//
// Sending is synchronous (smtplib); the feedback tools call it on a worker thread. The SMTP
// settings are read from the environment once, at import; the functions read the module
// attributes at each call, so a host may assign new values.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <string>

namespace nb = nanobind;
using cx::id;

namespace {

// A dot and at least two letters must close the domain, so a bare host name such as localhost
// after the @ fails. Addresses with non-ASCII letters or a quoted local part fail as well.
constexpr const char* kEmailPattern = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";
// Colours a style attribute may hold: hexadecimal, a colour name, rgb()/rgba() of numbers.
constexpr const char* kColorPattern =
    "#[0-9a-fA-F]{3}|#[0-9a-fA-F]{4}|#[0-9a-fA-F]{6}|#[0-9a-fA-F]{8}|[a-zA-Z]{1,32}|rgba?\\([0-9.,% ]{1,64}\\)";
// Stands in twice: when brand_color is absent, and when its value does not match kColorPattern.
constexpr const char* kDefaultColor = "#4A90D9";
constexpr const char* kDefaultBrand = "Atendimento";
// Day first, 24-hour clock: the ninth of March at five past two in the afternoon starts with
// 09/03/ and ends with "às 14:05".
constexpr const char* kDateFormat = "%d/%m/%Y às %H:%M";
constexpr double kDefaultTimeout = 15.0;

nb::object self_mod() { return cx::here::live_module(); }
// One send reads its settings at several moments: SMTP_CONFIGURED first, SMTP_FROM while the
// message is built, host, port and timeout before connecting, the credentials after STARTTLS. A
// host that changes several of them should do so between sends, or one message may mix old and new
// values.
nb::object mod_get(nb::handle name) { return cx::attr(self_mod(), name); }

// release() gives up ownership, so the returned handle carries a reference that no C++ object here
// will drop. Both callers hand it to cx::kept together with a static slot; calling this once per
// use instead would leak a pattern each time.
nb::handle compiled(const char* pattern) {
    return cx::call(cx::attr(cx::mod<"re">(), id<"compile">()), nb::str(pattern)).release();
}
nb::handle email_re() {
    static PyObject* p = nullptr;
    return cx::kept(p, [] { return compiled(kEmailPattern).ptr(); });
}
// The alternatives of this pattern carry no anchors, so it must be used with fullmatch. With
// match, "#12345" would pass on its prefix "#123"; fullmatch refuses it, since no alternative
// takes five digits.
nb::handle color_re() {
    static PyObject* p = nullptr;
    return cx::kept(p, [] { return compiled(kColorPattern).ptr(); });
}

// ----- address check and sending -------------------------------------------------------------

bool validar_email(nb::object email) {
    // The binding lets None through, so the type is tested here, before the regular expression
    // sees the value.
    cx::check_str(email, "email");
    return !cx::call_method(email_re(), id<"match">(), email).is_none();
}

// Needs a str, because PyUnicode_GET_LENGTH does not check its argument; enviar_email tests the
// type first. FindChar gives an index, or a negative number when the character is absent, so a
// break at index 0 counts too.
bool has_line_break(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    return PyUnicode_FindChar(text.ptr(), '\r', 0, n, 1) >= 0 || PyUnicode_FindChar(text.ptr(), '\n', 0, n, 1) >= 0;
}

// Builds the multipart message that submit() sends. Relies on the type checks in enviar_email:
// corpo_texto must be None or a str for the length macro below to be valid.
nb::object build_message(nb::handle destinatario, nb::handle assunto, nb::handle corpo_html, nb::handle corpo_texto) {
    // In multipart/alternative the parts go from the plainest to the richest and mail readers show
    // the last one they can handle. The plain text must therefore be attached before the HTML.
    nb::object msg = cx::call(cx::mod_attr<"email.mime.multipart", "MIMEMultipart">(), nb::str("alternative"));
    // Assigning a header on an e-mail message adds a field and does not replace one of the same
    // name, so each header is set just once on this fresh object. SetItem reports failure by its
    // return value, which is turned into a C++ exception.
    if (PyObject_SetItem(msg.ptr(), nb::str("Subject").ptr(), assunto.ptr()) < 0 ||
        PyObject_SetItem(msg.ptr(), nb::str("From").ptr(), mod_get(id<"SMTP_FROM">()).ptr()) < 0 ||
        PyObject_SetItem(msg.ptr(), nb::str("To").ptr(), destinatario.ptr()) < 0)
        throw nb::python_error();
    nb::handle text_part = cx::mod_attr<"email.mime.text", "MIMEText">();
    // An empty text counts as no text: the message then holds the HTML part alone, not a blank
    // alternative.
    if (!corpo_texto.is_none() && PyUnicode_GET_LENGTH(corpo_texto.ptr()) > 0)
        cx::call_method(msg, id<"attach">(), cx::call(text_part, corpo_texto, nb::str("plain"), nb::str("utf-8")));
    cx::call_method(msg, id<"attach">(), cx::call(text_part, corpo_html, nb::str("html"), nb::str("utf-8")));
    return msg;
}

// The SMTP conversation: STARTTLS with the certificate and host name verified, login, submit,
// QUIT. The connection never outlives the call.
void submit(nb::handle msg) {
    nb::object timeout = mod_get(id<"SMTP_TIMEOUT">());
    // smtplib connects inside this constructor when it is given a host. It stands before the try
    // block because a failed connection leaves no object to close; the error goes straight to
    // enviar_email.
    nb::object smtp = cx::call_kw(cx::mod_attr<"smtplib", "SMTP">(),
                                  {mod_get(id<"SMTP_HOST">()), mod_get(id<"SMTP_PORT">())},
                                  {{id<"timeout">(), timeout}});
    bool failed = false;
    try {
        nb::object context = cx::call(cx::mod_attr<"ssl", "create_default_context">());
        // Must come before login, so that the password travels over the encrypted channel. If the
        // upgrade fails it raises, and the login line is not reached.
        cx::call_method_kw(smtp, id<"starttls">(), {}, {{id<"context">(), context}});
        cx::call_method(smtp, id<"login">(), mod_get(id<"SMTP_USER">()), mod_get(id<"SMTP_PASSWORD">()));
        // No sender or recipients are passed, so smtplib takes them from the From and To headers
        // that build_message set.
        cx::call_method(smtp, id<"send_message">(), msg);
    } catch (...) {
        failed = true;
        // QUIT may fail on a broken connection; the socket is closed either way.
        PyObject *type, *value, *tb;
        // Sets aside any pending Python error, since close() must not be called with one set. When
        // the exception is an nb::python_error, it already carries the error itself; the three
        // pointers are then null and restoring them leaves the indicator clear.
        PyErr_Fetch(&type, &value, &tb);
        // close() drops the socket without another exchange with the server, which might otherwise
        // wait for the timeout again. Its result may be null, hence Py_XDECREF, and its own error
        // is discarded so that the rethrown one stays the cause that gets logged.
        PyObject* r = PyObject_CallMethodNoArgs(smtp.ptr(), id<"close">().ptr());
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        throw;
    }
    if (!failed) {
        // The server has already taken the message, so a failing QUIT must not turn the send into
        // a failure. Its error is cleared and the socket closed by hand; a successful quit()
        // closes it itself.
        PyObject* r = PyObject_CallMethodNoArgs(smtp.ptr(), id<"quit">().ptr());
        if (!r) {
            PyErr_Clear();
            PyObject* c = PyObject_CallMethodNoArgs(smtp.ptr(), id<"close">().ptr());
            Py_XDECREF(c);
            PyErr_Clear();
        }
        Py_XDECREF(r);
    }
}

// Wrong argument types raise, while missing settings, line breaks in headers and Python errors
// during the send are logged and give false. Callers must therefore look at the result: a normal
// return does not mean that the message went out.
bool enviar_email(nb::object destinatario, nb::object assunto, nb::object corpo_html, nb::object corpo_texto) {
    cx::check_str(destinatario, "destinatario");
    cx::check_str(assunto, "assunto");
    cx::check_str(corpo_html, "corpo_html");
    cx::check_exact_or_none(corpo_texto, &PyUnicode_Type, "corpo_texto");
    nb::handle logger = cx::here::logger();
    // Tested after the types, so a wrong argument raises even where SMTP is not set up, and before
    // any message is built.
    if (!cx::truthy(mod_get(id<"SMTP_CONFIGURED">()))) {
        cx::log(logger, cx::WARNING, "SMTP not configured — email not sent");
        return false;
    }
    // A line break in a header would let the text add headers or recipients of its own.
    if (has_line_break(destinatario) || has_line_break(assunto)) {
        cx::log(logger, cx::ERROR, "E-mail not sent: the recipient or the subject holds a line break");
        return false;
    }
    try {
        nb::object msg = build_message(destinatario, assunto, corpo_html, corpo_texto);
        submit(msg);
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on and can
        // still stop the program. A refused login or an expired timeout does derive from it and
        // ends as false.
        if (!e.matches(PyExc_Exception)) throw;
        cx::log_exception(logger, cx::ERROR, e.value(), "Erro ao enviar email");
        return false;
    }
    cx::log(logger, cx::INFO, "Email enviado para destinatário");
    return true;
}

// ----- HTML ----------------------------------------------------------------------------------

struct Label {
    // Must be lower case: label_of compares it with the lowered value, so a key holding a capital
    // would not match.
    const char* key;
    const char* label;
};
constexpr Label kConfirmTypes[] = {{"duvida", "Dúvida"},   {"feedback", "Feedback"}, {"reclamacao", "Reclamação"},
                                   {"sugestao", "Sugestão"}, {"elogio", "Elogio"},     {"problema", "Problema"},
                                   {"outro", "Outro"}};
constexpr Label kConfirmPriorities[] = {
    {"baixa", "🟢 Baixa"}, {"normal", "🟡 Normal"}, {"alta", "🟠 Alta"}, {"urgente", "🔴 Urgente"}};
constexpr Label kTeamTypes[] = {{"duvida", "❓ Dúvida"},      {"feedback", "💬 Feedback"}, {"reclamacao", "📢 Reclamação"},
                                {"sugestao", "💡 Sugestão"},    {"elogio", "⭐ Elogio"},     {"problema", "⚠️ Problema"},
                                {"outro", "📋 Outro"}};
// Here the label field holds a background colour, not a text. It goes into a style attribute
// unescaped, which works because the values are constants of this table.
constexpr Label kPriorityColors[] = {
    {"baixa", "#28a745"}, {"normal", "#ffc107"}, {"alta", "#fd7e14"}, {"urgente", "#dc3545"}};

// The table's label of value.lower(); else value.title() (no_label false) or nothing.
nb::object label_of(nb::handle value, const Label* table, std::size_t n, bool title_otherwise) {
    // Lowering makes the lookup ignore case: "ALTA" finds the key "alta". With kConfirmPriorities,
    // "ALTA" gives "🟠 Alta", while an unknown "muito alta" becomes "Muito Alta" when
    // title_otherwise is true.
    nb::object lowered = cx::call_method(value, id<"lower">());
    if (PyUnicode_Check(lowered.ptr())) {
        Py_ssize_t len;
        // The pointer belongs to lowered and is valid only while that object lives. A string that
        // UTF-8 cannot encode, such as one with a lone surrogate, gives null; the error is
        // cleared, the loop is skipped and the value counts as unknown.
        const char* s = PyUnicode_AsUTF8AndSize(lowered.ptr(), &len);
        if (!s) PyErr_Clear();
        for (std::size_t i = 0; s && i < n; ++i)
            if (std::string(s, static_cast<std::size_t>(len)) == table[i].key) return nb::str(table[i].label);
    }
    // The returned object is invalid (a null pointer, not None), so a caller passing false must
    // test is_valid() before using it.
    if (!title_otherwise) return nb::object();
    return cx::call_method(value, id<"title">());
}

nb::object text_of(nb::handle v) { return cx::checked(PyObject_Str(v.ptr())); }
// Takes any value, through str(), so None would come out as the text "None"; callers put their
// replacement texts in first. Quotes are escaped too, because the result also lands inside a
// quoted attribute, the mailto link of the team's notice.
nb::object escaped(nb::handle v) {
    return cx::call_kw(cx::mod_attr<"html", "escape">(), {text_of(v)}, {{id<"quote">(), nb::bool_(true)}});
}

struct Branding {
    // All are ready to insert into HTML: color is matched against the pattern, name and sla are
    // escaped. sla stays invalid when branding() got no fallback for it, so only a caller that
    // passed one may write it out.
    nb::object color, name, sla;
};

Branding branding(nb::handle email_config, const char* sla_fallback) {
    cx::check_exact_or_none(email_config, &PyDict_Type, "email_config");
    // Only None selects the module's configuration. A given dict is not merged with it: an empty
    // dict, or one lacking a key, gets the constants of this code for what is absent.
    nb::object source = email_config.is_none() ? mod_get(id<"_email_config">()) : nb::borrow(email_config);
    auto get = [&](const char* key, const char* fallback) -> nb::object {
        nb::object k = nb::str(key);
        // The fallback depends on the key being present, not on its value, so an empty brand_name
        // stays empty. A negative result means the lookup itself raised.
        int has = PySequence_Contains(source.ptr(), k.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) return fallback ? nb::object(nb::str(fallback)) : nb::object();
        return cx::checked(PyObject_GetItem(source.ptr(), k.ptr()));
    };
    Branding b;
    // Turned into text first, since fullmatch accepts no other type; a number given as colour then
    // simply fails the pattern and yields the default.
    b.color = text_of(get("brand_color", kDefaultColor));
    // The colour goes into style attributes unescaped: only a plain colour may stand there.
    if (cx::call_method(color_re(), id<"fullmatch">(), b.color).is_none()) b.color = nb::str(kDefaultColor);
    b.name = escaped(get("brand_name", kDefaultBrand));
    if (sla_fallback) b.sla = escaped(get("sla_message", sla_fallback));
    return b;
}

nb::object date_text(nb::handle ticket) {
    return cx::call_method(cx::attr(ticket, id<"data_criacao">()), id<"strftime">(), nb::str(kDateFormat));
}

class Html {
public:
    // For the fixed pieces of the template, which hold markup and go in as they are.
    Html& operator<<(const char* s) {
        parts_.append(nb::str(s));
        return *this;
    }
    // Adds the piece without escaping, so what comes from a ticket or the configuration must go
    // through escaped() or the colour check first. Pieces must be str for the join in build().
    Html& operator<<(nb::handle s) {
        parts_.append(s);
        return *this;
    }
    nb::object build() { return cx::join("", parts_); }

private:
    nb::list parts_;
};

// Only builds the text; sending it is a separate step, through enviar_email as corpo_html. Each
// value is prepared before the first piece is written, so a ticket lacking an attribute raises
// before any assembly.
nb::object gerar_email_confirmacao(nb::object ticket, nb::object email_config) {
    Branding b = branding(email_config, "Retornaremos em breve.");
    // Escaping comes after the lookup because an unknown type is not replaced by a table text: its
    // own title-cased words reach the page.
    nb::object tipo = escaped(label_of(cx::attr(ticket, id<"tipo">()), kConfirmTypes, std::size(kConfirmTypes), true));
    nb::object prioridade = escaped(
        label_of(cx::attr(ticket, id<"prioridade">()), kConfirmPriorities, std::size(kConfirmPriorities), true));
    nb::object nome_raw = cx::attr(ticket, id<"nome_usuario">());
    // None and an empty name both become "Cliente", so the greeting is not left without a name.
    nb::object nome = escaped(cx::truthy(nome_raw) ? nome_raw : nb::object(nb::str("Cliente")));
    nb::object protocolo = escaped(cx::attr(ticket, id<"protocolo">()));
    nb::object data = escaped(date_text(ticket));
    nb::object descricao = escaped(cx::attr(ticket, id<"descricao">()));

    Html h;
    h << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n</head>\n"
         "<body style=\"font-family: 'Segoe UI', Arial, sans-serif; max-width: 600px; margin: 0 auto; "
         "background-color: #f5f5f5; padding: 20px;\">\n"
         "<div style=\"background-color: "
      << b.color
      << "; color: white; padding: 30px; text-align: center; border-radius: 10px 10px 0 0;\">\n"
         "<h1 style=\"margin: 0; font-size: 24px;\">"
      << b.name
      << "</h1>\n<p style=\"margin: 10px 0 0 0; opacity: 0.9;\">Ticket Registrado com Sucesso</p>\n</div>\n"
         "<div style=\"background-color: white; padding: 30px; border-radius: 0 0 10px 10px; "
         "box-shadow: 0 2px 10px rgba(0,0,0,0.1);\">\n"
         "<p style=\"font-size: 16px; color: #333;\">Olá <strong>"
      << nome
      << "</strong>,</p>\n"
         "<p style=\"color: #666;\">Recebemos sua solicitação e ela foi registrada com sucesso!</p>\n"
         "<div style=\"background-color: #f8f9fa; padding: 20px; border-radius: 8px; margin: 25px 0; "
         "border-left: 4px solid "
      << b.color
      << ";\">\n<table style=\"width: 100%; border-collapse: collapse;\">\n"
         "<tr><td style=\"padding: 8px 0; color: #666;\">📋 Protocolo:</td>"
         "<td style=\"padding: 8px 0; font-weight: bold; color: "
      << b.color << ";\">" << protocolo
      << "</td></tr>\n"
         "<tr><td style=\"padding: 8px 0; color: #666;\">📌 Tipo:</td><td style=\"padding: 8px 0;\">"
      << tipo
      << "</td></tr>\n"
         "<tr><td style=\"padding: 8px 0; color: #666;\">⚡ Prioridade:</td><td style=\"padding: 8px 0;\">"
      << prioridade
      << "</td></tr>\n"
         "<tr><td style=\"padding: 8px 0; color: #666;\">📅 Data:</td><td style=\"padding: 8px 0;\">"
      << data
      << "</td></tr>\n</table>\n</div>\n"
         "<div style=\"background-color: #fff; padding: 15px; border: 1px solid #e0e0e0; border-radius: 8px; "
         "margin: 20px 0;\">\n"
         "<p style=\"color: #666; margin: 0 0 10px 0; font-weight: bold;\">📝 Descrição:</p>\n"
         "<p style=\"color: #333; margin: 0; line-height: 1.6;\">"
      << descricao
      << "</p>\n</div>\n"
         "<p style=\"color: #666; font-size: 14px;\">"
      << b.sla
      << "</p>\n"
         "<p style=\"color: #888; font-size: 13px; margin-top: 25px;\">💡 Guarde o protocolo <strong>"
      << protocolo
      << "</strong> para acompanhamento.</p>\n"
         "<hr style=\"border: none; border-top: 1px solid #eee; margin: 25px 0;\">\n"
         "<p style=\"color: #999; font-size: 12px; text-align: center; margin: 0;\">Este email foi enviado "
         "automaticamente. Por favor, não responda.</p>\n</div>\n</body>\n</html>";
    return h.build();
}

// Must be applied before escaped(), which would turn None into the text "None" and hide that the
// value was absent.
nb::object or_not_informed(nb::handle v) {
    if (v.is_none() || !cx::truthy(v)) return nb::str("Não informado");
    return nb::borrow(v);
}

nb::object gerar_email_equipe(nb::object ticket, nb::object email_config) {
    // The null fallback leaves b.sla invalid; this template has no place for it and must not write
    // it.
    Branding b = branding(email_config, nullptr);
    nb::object tipo_raw = cx::attr(ticket, id<"tipo">());
    nb::object prioridade_raw = cx::attr(ticket, id<"prioridade">());
    nb::object tipo = escaped(label_of(tipo_raw, kTeamTypes, std::size(kTeamTypes), true));
    // Asks for no title-cased fallback, as a priority name is no use as a colour here. "alta"
    // gives "#fd7e14" with the badge "ALTA"; "media" is not in the table, so it gets the grey
    // below with the badge "MEDIA".
    nb::object color = label_of(prioridade_raw, kPriorityColors, std::size(kPriorityColors), false);
    if (!color.is_valid()) color = nb::str("#6c757d");
    nb::object badge = escaped(cx::call_method(prioridade_raw, id<"upper">()));
    nb::object protocolo = escaped(cx::attr(ticket, id<"protocolo">()));
    nb::object nome = escaped(or_not_informed(cx::attr(ticket, id<"nome_usuario">())));
    // Written twice, as the link target and as its visible text. Unlike the name and the telephone
    // it has no replacement text.
    nb::object email = escaped(cx::attr(ticket, id<"email_usuario">()));
    nb::object telefone = escaped(or_not_informed(cx::attr(ticket, id<"telefone_usuario">())));
    nb::object data = escaped(date_text(ticket));
    // The paragraph that shows it has white-space: pre-wrap, so the requester's line breaks stay
    // visible without being turned into tags.
    nb::object descricao = escaped(cx::attr(ticket, id<"descricao">()));

    Html h;
    h << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n</head>\n"
         "<body style=\"font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;\">\n"
         "<div style=\"background-color: "
      << b.color
      << "; color: white; padding: 20px; text-align: center;\">\n"
         "<h2 style=\"margin: 0;\">🎫 Novo Ticket - "
      << b.name
      << "</h2>\n</div>\n"
         "<div style=\"padding: 20px; background-color: #f9f9f9;\">\n"
         "<div style=\"background-color: white; padding: 20px; border-radius: 8px; margin-bottom: 15px;\">\n"
         "<h3 style=\"margin: 0 0 15px 0; color: #333;\">"
      << tipo << " <span style=\"background-color: " << color
      << "; color: white; padding: 3px 10px; border-radius: 4px; font-size: 12px; margin-left: 10px;\">" << badge
      << "</span></h3>\n<table style=\"width: 100%;\">\n"
         "<tr><td style=\"padding: 5px 0; color: #666; width: 120px;\">Protocolo:</td>"
         "<td style=\"padding: 5px 0; font-weight: bold;\">"
      << protocolo
      << "</td></tr>\n"
         "<tr><td style=\"padding: 5px 0; color: #666;\">Nome:</td><td style=\"padding: 5px 0;\">"
      << nome
      << "</td></tr>\n"
         "<tr><td style=\"padding: 5px 0; color: #666;\">Email:</td><td style=\"padding: 5px 0;\">"
         "<a href=\"mailto:"
      << email << "\">" << email
      << "</a></td></tr>\n"
         "<tr><td style=\"padding: 5px 0; color: #666;\">Telefone:</td><td style=\"padding: 5px 0;\">"
      << telefone
      << "</td></tr>\n"
         "<tr><td style=\"padding: 5px 0; color: #666;\">Data:</td><td style=\"padding: 5px 0;\">"
      << data
      << "</td></tr>\n</table>\n</div>\n"
         "<div style=\"background-color: white; padding: 20px; border-radius: 8px;\">\n"
         "<h4 style=\"margin: 0 0 10px 0; color: #666;\">📝 Descrição:</h4>\n"
         "<p style=\"margin: 0; color: #333; line-height: 1.6; white-space: pre-wrap;\">"
      << descricao << "</p>\n</div>\n</div>\n</body>\n</html>";
    return h.build();
}

// ----- settings ------------------------------------------------------------------------------

nb::object env_or(const char* name, const char* fallback) {
    // The fallback applies only when cx::env_text gives None.
    nb::object v = cx::env_text(name);
    return v.is_none() ? nb::object(nb::str(fallback)) : v;
}

}  // namespace

CX_MODULE_INIT(email, m) {
    cx::here::Initialising initialising(m);
    m.doc() = "E-mails of the feedback tickets: address check, SMTP sending over STARTTLS, the requester's "
              "confirmation and the support team's notice.";
    nb::module_ storage = nb::module_::import_("corvexa.agents.feedback.storage");
    m.attr("Ticket") = cx::attr(storage, id<"Ticket">());
    // Binds the object that storage holds at this moment, which branding() uses when it gets no
    // configuration. Changes made inside that object show in later e-mails; rebinding the name in
    // storage does not.
    m.attr("_email_config") = cx::attr(storage, id<"_email_config">());
    nb::handle logger = cx::here::logger();
    m.attr("logger") = logger;

    m.attr("SMTP_HOST") = env_or("SMTP_HOST", "localhost");
    nb::object port_text = env_or("SMTP_PORT", "587");
    // int() of the text: "587" gives 587, while a value that is not a number raises ValueError and
    // the import fails.
    m.attr("SMTP_PORT") = cx::call(cx::type_object(&PyLong_Type), port_text);
    m.attr("SMTP_USER") = env_or("SMTP_USER", "");
    nb::object password = env_or("SMTP_PASSWORD", "");
    m.attr("SMTP_PASSWORD") = password;
    m.attr("SMTP_FROM") = env_or("SMTP_FROM", "noreply@localhost");
    nb::object destino = env_or("FEEDBACK_EMAIL_DESTINO", "");
    m.attr("FEEDBACK_EMAIL_DESTINO") = destino;
    // Host, port and sender have usable defaults, so the user and the password decide. The result
    // is computed once: a host that assigns credentials later must set SMTP_CONFIGURED as well, or
    // enviar_email keeps returning false.
    bool configured = cx::truthy(m.attr("SMTP_USER")) && cx::truthy(password);
    m.attr("SMTP_CONFIGURED") = configured;
    // Seconds for the connection and for each SMTP exchange; an expired wait is a failed send.
    m.attr("SMTP_TIMEOUT") = kDefaultTimeout;
    // The missing destination is reported only when SMTP is configured, since without credentials
    // nothing would be sent to it anyway.
    if (!configured)
        cx::log(logger, cx::WARNING,
                "SMTP not configured (SMTP_USER/SMTP_PASSWORD missing). Feedback emails will be disabled. Set env "
                "vars to enable.");
    else if (!cx::truthy(destino))
        cx::log(logger, cx::WARNING, "FEEDBACK_EMAIL_DESTINO not set. Feedback emails will have no default destination.");

    m.def("_validar_email", &validar_email, nb::arg("email").none(), nb::sig("def _validar_email(email: str) -> bool"),
          "Whether the address has the form local@domain.tld (ASCII letters, digits and ._%+- only).");
    // The arguments are declared with none() so that None reaches the function, where its own
    // checks refuse it under the argument's name; only corpo_texto may really be None.
    m.def("_enviar_email", &enviar_email, nb::arg("destinatario").none(), nb::arg("assunto").none(),
          nb::arg("corpo_html").none(), nb::arg("corpo_texto").none() = nb::none(),
          nb::sig("def _enviar_email(destinatario: str, assunto: str, corpo_html: str, "
                  "corpo_texto: str | None = None) -> bool"),
          "Sends one HTML e-mail (with an optional plain-text alternative) over STARTTLS with login; True when "
          "the server accepted it, False otherwise. Blocks for the SMTP conversation.");
    m.def("_gerar_email_confirmacao", &gerar_email_confirmacao, nb::arg("ticket"),
          nb::arg("email_config").none() = nb::none(),
          nb::sig("def _gerar_email_confirmacao(ticket: Ticket, email_config: dict[str, typing.Any] | None = None) "
                  "-> str"),
          "The HTML body of the e-mail confirming a new ticket to its requester.");
    m.def("_gerar_email_equipe", &gerar_email_equipe, nb::arg("ticket"), nb::arg("email_config").none() = nb::none(),
          nb::sig("def _gerar_email_equipe(ticket: Ticket, email_config: dict[str, typing.Any] | None = None) -> str"),
          "The HTML body of the notice telling the support team about a new ticket.");
}
