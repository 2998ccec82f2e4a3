// The feedback agent and its ticket tools. Each tool set is bound to its agent's protocol prefix,
// e-mail branding, ticket types and ticket file, so networks of several clients in one process
// keep their tickets apart. File reads and writes and SMTP conversations run on worker threads.
#include "cx/bridge.hpp"
#include "cx/factory.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/tool.hpp"

#include <memory>

namespace nb = nanobind;
using cx::id;

namespace {

nb::handle storage() { return cx::mod<"corvexa.agents.feedback.storage">(); }
nb::handle email() { return cx::mod<"corvexa.agents.feedback.email">(); }
// The attribute is looked up at each use instead of being kept, so a setting that the storage
// module rebinds later, such as `_email_config`, is seen by tools that were built earlier.
nb::object storage_fn(nb::handle name) { return cx::attr(storage(), name); }
nb::object email_fn(nb::handle name) { return cx::attr(email(), name); }

// Serves twice: as the default of `email_sla_message` and as the fallback when the branding in use
// has no `sla_message`. The signature text of kFeedback repeats it by hand.
constexpr const char* kDefaultSla = "Retornaremos em até 24h úteis.";
// Carries no protocol number, so the model gets nothing from it to pass on to the confirmation
// tool.
constexpr const char* kNotSavedReply =
    "⚠️ **Não foi possível registrar o ticket.**\n\nRecebemos sua solicitação, mas não conseguimos salvá-la "
    "agora. Por favor, tente novamente mais tarde.";
// Lower case and without accents, because criar_ticket compares exactly after strip and lower:
// "Duvida" matches, "dúvida" does not. The description of `tipo` in kCreateSchema lists the same
// words, and priority_for tests some of them.
constexpr const char* kKnownTypes[] = {"duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema", "outro"};

// PyObject_Length reports failure as -1 with a Python error set, which is turned into a C++
// exception here. For a str the result counts code points, not bytes: "ação" is 4.
Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
nb::object strip(nb::handle s) { return cx::call_method(s, id<"strip">()); }
// An object that is not a str compares as unequal instead of raising. `text` has to be ASCII, as
// the C API function expects.
bool eq(nb::handle s, const char* text) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

// What one tool set is bound to. Released with the GIL held (the tools owning it are Python objects).
struct Bound {
    nb::object prefix;         // str, or None: the process-wide prefix
    nb::object email_config;   // dict, or None: the shared settings of the storage module
    nb::object allowed_types;  // list of lower-case str, or None: the process-wide list, else every known type
    nb::object storage_path;   // the ticket file, or None: the process-wide file
    // An agent built without a ticket file takes the file of the next configure_feedback_storage
    // call (the network builder configures the store right after building the agent): a
    // one-item list that the storage module fills in.
    nb::object file_cell;
    nb::object client = nb::none();  // the tenant of turns that name none; None: the default bucket

    // A filled cell wins over storage_path. While the cell is still [None], storage_path is
    // returned; once the storage module has put a file p in it, the same tools get p. The path is
    // worked out at each tool call, which is why tools already handed to an agent can follow a
    // later configuration.
    nb::object path() const {
        // Bounds-checked: Python code can reach the cell through the storage module.
        if (file_cell.is_valid() && PyList_GET_SIZE(file_cell.ptr()) > 0) {
            // PyList_GET_ITEM lends the list's own reference. `nb::borrow` takes a new one, so the
            // path stays alive if the list is changed while a tool is suspended.
            nb::handle given = PyList_GET_ITEM(file_cell.ptr(), 0);
            if (!given.is_none()) return nb::borrow(given);
        }
        return storage_path;
    }
};

// Gives None when the turn has no context or the context has no tenant. A tenant that is present
// but not a str raises. An empty string comes back as it is, and is_default_tenant then treats it
// like None.
nb::object tenant_of(nb::handle ctx) {
    nb::object context = cx::attr_opt(ctx, id<"context">());
    if (!context.is_valid() || context.is_none()) return nb::none();
    // A context given as a mapping ({"tenant_id": ...}) names its tenant by key.
    nb::object tenant = cx::is_mapping(context) ? cx::mapping_get(context, id<"tenant_id">())
                                                : cx::attr_opt(context, id<"tenant_id">());
    if (!tenant.is_valid() || tenant.is_none()) return nb::none();
    cx::check_str(tenant, "tenant_id");
    return tenant;
}

// The tenant must be None or a str, since PyUnicode_GET_LENGTH does not check the type. None and
// "" are settled first, without a look at the storage module's key.
bool is_default_tenant(nb::handle tenant) {
    if (tenant.is_none() || PyUnicode_GET_LENGTH(tenant.ptr()) == 0) return true;
    // The comparison returns 1, 0 or -1. Without the check below, -1 would pass for "not equal"
    // and leave a Python error pending.
    const int same = PyObject_RichCompareBool(tenant.ptr(), storage_fn(id<"_DEFAULT_TENANT_KEY">()).ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

// The tenant a tool files under and looks in: the turn's, or, when the turn names none, the
// client the tools were made for (a client's network never shares the process-wide bucket with
// other clients, whose tickets may lie in the same file), as escalations do.
nb::object turn_tenant(nb::handle ctx, const Bound& b) {
    // For tools made for client "acme", a turn with tenant "beta" files under "beta", while a turn
    // with None, "" or the default key files under "acme". If `client` is None the turn's own
    // value is returned, which may be None.
    nb::object tenant = tenant_of(ctx);
    if (!b.client.is_none() && is_default_tenant(tenant)) return b.client;
    return tenant;
}

// A null `fallback` marks the argument as required. The fallback stands in for an absent key only:
// a value of the wrong type raises, and an empty string is accepted here and left to the caller's
// checks.
nb::object text_arg(nb::handle args, const char* name, const char* fallback) {
    PyObject* v = PyDict_GetItemString(args.ptr(), name);
    if (!v) {
        if (!fallback) cx::raise(PyExc_TypeError, "missing required argument '%s'", name);
        return nb::str(fallback);
    }
    cx::check_str(v, name);
    return nb::borrow(v);
}

// asyncio.to_thread returns a coroutine, so no thread starts until the result is awaited through
// `cx::py_await`.
nb::object to_thread(nb::handle fn) { return cx::call(cx::mod_attr<"asyncio", "to_thread">(), fn); }
template <class... A>
nb::object to_thread(nb::handle fn, A&&... args) {
    return cx::call(cx::mod_attr<"asyncio", "to_thread">(), fn, std::forward<A>(args)...);
}

// Reads the bound file into its store when other processes changed it, or while the store
// holds no ticket (`first_use`: only then, before a save, which merges the rest itself); the
// read runs on a worker thread, failures are logged there.
cx::Coro ensure_loaded(nb::object path, bool first_use) {
    // The error is carried out of the handler and logged afterwards. The caller then goes on with
    // the tickets that are already in memory, so an unreadable file does not stop the tool.
    nb::object failure;
    try {
        co_await cx::py_await(to_thread(storage_fn(id<"_store_refresh">()), path, nb::bool_(first_use)));
    } catch (nb::python_error& e) {
        // asyncio.CancelledError and KeyboardInterrupt derive from BaseException, not Exception.
        // They are thrown on, so a cancelled turn really stops instead of being logged as a file
        // error. The other handlers in this file keep to the same rule.
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid())
        cx::log_exception(storage_fn(id<"logger">()), cx::ERROR, failure, "Erro ao carregar tickets do arquivo");
    co_return nb::none();
}

// Runs a file writer on a worker thread: True when the ticket reached the file. A failure is
// logged, never raised (the ticket exists in memory and goes with the next save).
cx::Coro run_writer(nb::object writer) {
    // None in place of a writer means there is nothing to write, which counts as saved.
    if (writer.is_none()) co_return nb::bool_(true);
    nb::object failure, saved;
    try {
        saved = co_await cx::py_await(to_thread(writer));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        cx::log_exception(storage_fn(id<"logger">()), cx::ERROR, failure, "Erro ao salvar tickets no arquivo");
        co_return nb::bool_(false);
    }
    // A writer that returns None has succeeded, and other results count by their truth: None gives
    // True, False gives False.
    co_return nb::bool_(saved.is_none() || cx::truthy(saved));
}

// Sends on a worker thread; False (logged) on any failure.
cx::Coro send(nb::object to, nb::object subject, nb::object html, nb::object text) {
    nb::object failure, sent;
    try {
        sent = co_await cx::py_await(to_thread(email_fn(id<"_enviar_email">()), to, subject, html, text));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        cx::log_exception(email_fn(id<"logger">()), cx::ERROR, failure, "Erro ao enviar email");
        co_return nb::bool_(false);
    }
    // Unlike in run_writer, None counts as a failure here: the mail is reported as sent only on a
    // truthy result.
    co_return nb::bool_(cx::truthy(sent));
}

// Looks in one source, without mixing the two: a tool set with its own email_config does not turn
// to the shared settings for a missing key, it takes `fallback`. The value found is converted to
// str, so a number can be joined into the reply.
nb::object brand_value(const Bound& b, const char* key, const char* fallback) {
    nb::object source = b.email_config.is_none() ? storage_fn(id<"_email_config">()) : b.email_config;
    nb::object k = nb::str(key);
    int has = PySequence_Contains(source.ptr(), k.ptr());
    if (has < 0) throw nb::python_error();
    return has ? nb::str(cx::checked(PyObject_GetItem(source.ptr(), k.ptr()))) : nb::str(fallback);
}

// Expects the stripped, lower-case type. "reclamacao" gives "alta" and "elogio" gives "baixa";
// "duvida", "feedback", "outro" and a client's own types all end at "normal".
const char* priority_for(nb::handle tipo) {
    if (eq(tipo, "reclamacao") || eq(tipo, "problema")) return "alta";
    if (eq(tipo, "sugestao") || eq(tipo, "elogio")) return "baixa";
    return "normal";
}

// Builds a new list at each call, so a change to the process-wide types applies to the next
// ticket. The bound list needs no cleaning because make_tools has already done it. The shared one
// is cleaned here: " Elogio " becomes "elogio" and items that are not str are dropped. The known
// types step in when the shared value is not a list; an empty list stays empty and matches no
// type.
nb::list valid_types(const Bound& b) {
    nb::list out;
    nb::object shared = b.allowed_types.is_none() ? storage_fn(id<"_allowed_ticket_types">()) : nb::object();
    if (!b.allowed_types.is_none()) {
        for (nb::handle t : b.allowed_types) out.append(t);
    } else if (PyList_Check(shared.ptr())) {
        for (nb::handle t : shared)
            if (PyUnicode_Check(t.ptr())) out.append(cx::call_method(strip(t), id<"lower">()));
    } else {
        for (const char* t : kKnownTypes) out.append(nb::str(t));
    }
    return out;
}

// Runs in the order check, load, number, store, save, notify. The checks come before the first
// await and change nothing, so a refusal leaves no trace. Bad values are answered with a text the
// model can act on, while a missing or wrongly typed argument raises. `b`, `ctx` and `args` are
// taken by value because the coroutine outlives the call that started it.
cx::Coro criar_ticket(std::shared_ptr<Bound> b, nb::object ctx, nb::dict args) {
    nb::object tipo_arg = text_arg(args, "tipo", nullptr);
    nb::object descricao = strip(text_arg(args, "descricao", nullptr));
    nb::object email_usuario = strip(text_arg(args, "email_usuario", nullptr));
    nb::object nome = strip(text_arg(args, "nome_usuario", ""));
    nb::object telefone = strip(text_arg(args, "telefone_usuario", ""));
    nb::object categoria = strip(text_arg(args, "categoria", ""));
    nb::object tenant = turn_tenant(ctx, *b);

    // The cleaned form is used for the check and the ticket, while `tipo_arg` is kept so that the
    // refusal quotes what the model really sent.
    nb::object tipo = cx::call_method(strip(tipo_arg), id<"lower">());
    nb::list types = valid_types(*b);
    int known = PySequence_Contains(types.ptr(), tipo.ptr());
    if (known < 0) throw nb::python_error();
    if (!known)
        co_return cx::concat({nb::str("❌ Tipo de ticket inválido: \""), tipo_arg, nb::str("\". Tipos disponíveis: "),
                              cx::join(", ", types), nb::str(".")});
    // The length is taken after strip, so padding does not help: "não abre" has 8 characters and
    // is refused, "muito ruim" has exactly 10 and passes.
    if (py_len(descricao) < 10)
        co_return nb::str("❌ A descrição precisa ter pelo menos 10 caracteres. Peça mais detalhes ao usuário.");
    if (!cx::truthy(cx::call(email_fn(id<"_validar_email">()), email_usuario)))
        co_return cx::concat({nb::str("❌ Email inválido: \""), email_usuario,
                              nb::str("\". Peça ao usuário um endereço de email válido.")});

    // Read once and kept for the load and the save. The cell may be filled while this coroutine is
    // suspended, and a second read could then send the ticket to a file that was not loaded.
    nb::object path = b->path();
    co_await ensure_loaded(path, true);
    nb::object protocolo = cx::call(storage_fn(id<"_gerar_protocolo">()), b->prefix);
    nb::object ticket = cx::call_kw(storage_fn(id<"Ticket">()), {},
                                    {{id<"protocolo">(), protocolo},
                                     {id<"tipo">(), tipo},
                                     {id<"descricao">(), descricao},
                                     {id<"email_usuario">(), email_usuario},
                                     {id<"nome_usuario">(), nome},
                                     {id<"telefone_usuario">(), telefone},
                                     {id<"prioridade">(), nb::str(priority_for(tipo))},
                                     {id<"categoria">(), categoria}});
    // Added before the ticket goes to the store, so the first save already contains this entry.
    cx::call_method(ticket, id<"adicionar_historico">(), nb::str("Ticket criado"),
                    nb::str("Registrado pelo agente de feedback"));
    // The store is changed here, on the calling thread; what comes back is the remaining file
    // work, which run_writer passes to a worker thread.
    nb::object writer = cx::call(storage_fn(id<"_store_add">()), ticket, tenant, b->prefix, path);
    // From here on the ticket exists: nothing may make the tool fail, or the model would open it again.
    // A ticket that could not be saved is not confirmed: the user is asked to try again later.
    if (!cx::truthy(co_await run_writer(writer))) co_return nb::str(kNotSavedReply);
    // Read back from the ticket so that the mail and the reply show the number it holds after
    // being stored, not the one generated beforehand.
    protocolo = cx::attr(ticket, id<"protocolo">());

    // Telling the team is optional: unless the address is a non-empty str, this block is skipped
    // and the reply leaves out the line about it.
    nb::object team = email_fn(id<"FEEDBACK_EMAIL_DESTINO">());
    bool team_told = false;
    if (PyUnicode_Check(team.ptr()) && PyUnicode_GET_LENGTH(team.ptr()) > 0) {
        nb::object html, failure;
        // The ticket is already saved, so an error while building the mail is logged and the send
        // is skipped. `failure` also moves the send out of the handler, where C++ does not allow
        // co_await.
        try {
            html = cx::call(email_fn(id<"_gerar_email_equipe">()), ticket, b->email_config);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) {
            cx::log_exception(email_fn(id<"logger">()), cx::ERROR, failure, "Erro ao enviar email");
        } else {
            // For type "problema" the subject ends in " - Problema"; the plain text below keeps
            // the lower-case form.
            nb::object subject = cx::concat({nb::str("[Novo Ticket] "), protocolo, nb::str(" - "),
                                             cx::call_method(tipo, id<"capitalize">())});
            nb::object text = cx::concat({nb::str("Novo ticket "), protocolo, nb::str(" ("), tipo,
                                          nb::str(")\n\n"), descricao, nb::str("\n")});
            // The result decides one line of the reply. A failed send leaves the ticket confirmed.
            team_told = cx::truthy(co_await send(team, subject, html, text));
        }
    }

    nb::list parts;
    auto lit = [&](const char* s) { parts.append(nb::str(s)); };
    lit("✅ **Ticket criado com sucesso!**\n\n📋 **Protocolo:** ");
    parts.append(protocolo);
    lit("\n📌 **Tipo:** ");
    parts.append(tipo);
    lit("\n⚡ **Prioridade:** ");
    parts.append(nb::str(priority_for(tipo)));
    lit("\n📧 **Email:** ");
    parts.append(email_usuario);
    lit("\n\n⏱️ ");
    // Follows the same branding as the confirmation mail, so the user reads one response time in
    // both places.
    parts.append(brand_value(*b, "sla_message", kDefaultSla));
    if (team_told) lit("\n\n✅ Nossa equipe foi notificada.");
    lit("\n\nUse `enviar_email_confirmacao` com este protocolo para enviar a confirmação ao usuário.");
    co_return cx::join("", parts);
}

// Finds the ticket by its protocol, mails the confirmation, then records that in the ticket's
// history. The recipient is the address stored in the ticket; the model supplies just the protocol
// and cannot redirect the mail.
cx::Coro enviar_confirmacao(std::shared_ptr<Bound> b, nb::object ctx, nb::dict args) {
    nb::object protocolo = strip(text_arg(args, "protocolo", nullptr));
    // Tenant and path must be worked out exactly as in criar_ticket. Otherwise a ticket filed
    // under the client's own key would be looked up in another bucket and reported as not found.
    nb::object tenant = turn_tenant(ctx, *b);
    nb::object path = b->path();
    // Passes false so that changes made by other processes are read too: the ticket may have been
    // created by another worker that shares the file.
    co_await ensure_loaded(path, false);
    nb::object ticket = cx::call(storage_fn(id<"_store_find">()), protocolo, tenant, path);
    if (ticket.is_none())
        co_return cx::concat({nb::str("❌ Ticket não encontrado: "), protocolo,
                              nb::str(". Verifique o número do protocolo.")});
    nb::object to = cx::attr(ticket, id<"email_usuario">());
    nb::object number = cx::attr(ticket, id<"protocolo">());
    nb::object html = cx::call(email_fn(id<"_gerar_email_confirmacao">()), ticket, b->email_config);
    nb::object brand = brand_value(*b, "brand_name", "Atendimento");
    nb::object subject = cx::concat({nb::str("Ticket "), number, nb::str(" registrado - "), brand});
    nb::object nome = cx::attr(ticket, id<"nome_usuario">());
    // An empty name in the ticket gives "Olá Cliente,".
    nb::object text = cx::concat({nb::str("Olá "), cx::truthy(nome) ? nome : nb::object(nb::str("Cliente")),
                                  nb::str(",\n\nRecebemos sua solicitação e ela foi registrada com sucesso.\n"
                                          "Protocolo: "),
                                  number, nb::str("\n\n"), brand_value(*b, "sla_message", kDefaultSla),
                                  nb::str("\n\nGuarde o protocolo para acompanhamento.\n")});
    // On failure the function returns before the history is touched, so the ticket does not claim
    // a mail that did not go out.
    bool sent = cx::truthy(co_await send(nb::str(to), subject, html, text));
    if (!sent)
        co_return cx::concat({nb::str("⚠️ Não foi possível enviar o email de confirmação agora. O ticket **"), number,
                              nb::str("** está registrado normalmente e nossa equipe dará continuidade.")});
    cx::call_method(ticket, id<"adicionar_historico">(), nb::str("Email de confirmação enviado"), to);
    // The result is ignored on purpose of the reply: the mail has already gone, so the user is
    // told so even if this save fails. run_writer has logged the failure by then.
    co_await run_writer(cx::call(storage_fn(id<"_store_put">()), ticket, tenant, path));
    co_return cx::concat({nb::str("✅ Email de confirmação enviado para "), to, nb::str(".\n\n📋 **Protocolo:** "),
                          number});
}

constexpr const char* kCreateDescription =
    "Cria um ticket de feedback para o usuário e devolve o número do protocolo.";
// The property names must match the keys that criar_ticket passes to text_arg. All six are listed
// as required, yet text_arg still supplies "" for the last three if a call omits them.
constexpr const char* kCreateSchema = R"json({
  "properties": {
    "tipo": {"description": "Tipo do ticket (duvida, feedback, reclamacao, sugestao, elogio, problema, outro)", "title": "Tipo", "type": "string"},
    "descricao": {"description": "Descrição detalhada da solicitação (mínimo 10 caracteres)", "title": "Descricao", "type": "string"},
    "email_usuario": {"description": "Email do usuário para confirmação e resposta", "title": "Email Usuario", "type": "string"},
    "nome_usuario": {"default": "", "description": "Nome do usuário", "title": "Nome Usuario", "type": "string"},
    "telefone_usuario": {"default": "", "description": "Telefone para contato alternativo", "title": "Telefone Usuario", "type": "string"},
    "categoria": {"default": "", "description": "Categoria adicional", "title": "Categoria", "type": "string"}
  },
  "required": ["tipo", "descricao", "email_usuario", "nome_usuario", "telefone_usuario", "categoria"],
  "title": "criar_ticket_args",
  "type": "object",
  "additionalProperties": false
})json";
constexpr const char* kConfirmDescription = "Envia ao usuário o email de confirmação de um ticket já criado.";
constexpr const char* kConfirmSchema = R"json({
  "properties": {
    "protocolo": {"description": "Número do protocolo do ticket", "title": "Protocolo", "type": "string"}
  },
  "required": ["protocolo"],
  "title": "enviar_email_confirmacao_args",
  "type": "object",
  "additionalProperties": false
})json";

// Shared by the public make_feedback_tools and the agent's `tools`. It checks and copies the
// settings into one Bound, then creates both tools around it.
nb::object make_tools(nb::object protocol_prefix, nb::object email_config, nb::object allowed_ticket_types,
                      nb::object storage_path, nb::object file_cell, nb::object default_tenant) {
    cx::check_exact_or_none(protocol_prefix, &PyUnicode_Type, "protocol_prefix");
    cx::check_exact_or_none(default_tenant, &PyUnicode_Type, "default_tenant");
    cx::check_exact_or_none(email_config, &PyDict_Type, "email_config");
    cx::check_exact_or_none(allowed_ticket_types, &PyList_Type, "allowed_ticket_types");
    auto b = std::make_shared<Bound>();
    b->prefix = protocol_prefix;
    // A shallow copy, so keys the caller later adds to or removes from its dict do not change the
    // branding of these tools.
    b->email_config = email_config.is_none() ? nb::none() : cx::checked(PyDict_Copy(email_config.ptr()));
    if (allowed_ticket_types.is_none()) {
        b->allowed_types = nb::none();
    } else {
        // Cleaned once, into a new list, so that valid_types can copy it as it is: [" Problema "]
        // becomes ["problema"]. An item that is not a str raises before a tool exists.
        nb::list types;
        for (nb::handle t : allowed_ticket_types) {
            cx::check_str(t, "allowed_ticket_types[]");
            types.append(cx::call_method(strip(t), id<"lower">()));
        }
        b->allowed_types = types;
    }
    // An empty path has to become None first, because pathlib turns "" into ".", the current
    // directory, and the process-wide file would no longer be used.
    if (!storage_path.is_none() && !cx::truthy(storage_path)) storage_path = nb::none();
    if (!storage_path.is_none()) storage_path = cx::call(cx::mod_attr<"pathlib", "Path">(), storage_path);
    b->storage_path = storage_path;
    // Held by reference, not copied: the storage module fills this same list later, and
    // Bound::path has to see it.
    b->file_cell = file_cell;
    // For None, "" or the default key `client` stays None, and turn_tenant then leaves the turn's
    // tenant alone.
    if (!is_default_tenant(default_tenant)) b->client = default_tenant;
    nb::list tools;
    // Both handlers capture the same shared_ptr, so creating and confirming work on the same
    // settings, and Bound lives as long as either tool or a running call holds it.
    tools.append(cx::make_function_tool("criar_ticket", kCreateDescription, cx::json_loads(kCreateSchema),
                                        [b](nb::object ctx, nb::dict args) {
                                            return criar_ticket(b, std::move(ctx), std::move(args));
                                        }));
    tools.append(cx::make_function_tool("enviar_email_confirmacao", kConfirmDescription,
                                        cx::json_loads(kConfirmSchema), [b](nb::object ctx, nb::dict args) {
                                            return enviar_confirmacao(b, std::move(ctx), std::move(args));
                                        }));
    return tools;
}

// Passes an invalid object as the cell, which makes Bound::path skip it. These tools are not
// queued for the next configuration call; without a storage_path they hand None to the storage
// module each time.
nb::object make_feedback_tools(nb::object protocol_prefix, nb::object email_config, nb::object allowed_ticket_types,
                               nb::object storage_path, nb::object default_tenant) {
    return make_tools(std::move(protocol_prefix), std::move(email_config), std::move(allowed_ticket_types),
                      std::move(storage_path), nb::object(), std::move(default_tenant));
}

// ----- the agent -----------------------------------------------------------------------------

using cx::factory::Factory;
using cx::factory::non_empty;
using cx::factory::Pass;
using cx::table::Check;
using cx::table::Default;

// The order of the rows is the order of the argument array read by `instructions` and `tools`.
constexpr cx::table::Param kParams[] = {
    {"protocol_prefix", Check::Str, Default::Text, "TKT"},
    {"email_brand_color", Check::Str, Default::Text, "#4A90D9"},
    {"email_brand_name", Check::Str, Default::Text, "Atendimento"},
    {"email_sla_message", Check::Str, Default::Text, kDefaultSla},
    {"ticket_types", Check::ListOrNone, Default::None},
    {"tools", Check::ListOrNone, Default::None},
    {"guardrails", Check::ListOrNone, Default::None},
    {"yaml_instructions", Check::Str, Default::EmptyText},
    {"style_instructions", Check::Str, Default::EmptyText},
    {"single_reply", Check::Any, Default::False},
    {"model", Check::Any, Default::None},
    {"storage_path", Check::Any, Default::None},
    {"default_tenant", Check::StrOrNone, Default::None},
};
// Positions in kParams, from kPrefix at 0 to kDefaultTenant at 12. Inserting a row in one place
// only would shift the later arguments without a compile error.
enum {
    kPrefix, kColor, kBrand, kSla, kTypes, kTools, kGuardrails, kYaml, kStyle, kSingleReply, kModel, kStoragePath,
    kDefaultTenant
};

// Holds what goes to the agent builder. The prefix, brand, ticket types, storage path and tenant
// are absent because `instructions` and `tools` use them up.
constexpr Pass kBuild[] = {
    {"name", Pass::FixedName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::None},
    {"tools", Pass::Tools},
    {"guardrails", Pass::Param, kGuardrails},
    {"style_instructions", Pass::Param, kStyle},
    {"single_reply", Pass::Truth, kSingleReply},
    {"model", Pass::Param, kModel},
};

// The ticket types are passed on as given, so for None the prompt getter applies its own default,
// while `tools` spells out the known types for its side.
nb::object instructions(const nb::handle* a) {
    nb::object body = cx::call_kw(cx::here::seam<"get_feedback_prompt">(), {},
                                  {{id<"ticket_types">(), a[kTypes]},
                                   {id<"protocol_prefix">(), a[kPrefix]},
                                   {id<"brand_name">(), a[kBrand]},
                                   {id<"sla_message">(), a[kSla]}});
    // The YAML text is added after the prompt with a blank line between and does not replace it;
    // empty text adds nothing.
    if (non_empty(a[kYaml])) body = cx::concat({body, nb::str("\n\n"), a[kYaml]});
    return body;
}

// The config keys must be the ones brand_value asks for. As the config is always a dict here, an
// agent's tools do not read the shared e-mail settings.
nb::object tools(const nb::handle* a) {
    nb::dict config;
    config["brand_color"] = a[kColor];
    config["brand_name"] = a[kBrand];
    config["sla_message"] = a[kSla];
    // The agent's own ticket types: None means every known type, not another network's list.
    nb::object types = nb::borrow(a[kTypes]);
    if (types.is_none()) {
        nb::list known;
        for (const char* t : kKnownTypes) known.append(nb::str(t));
        types = known;
    }
    // Stays invalid when a storage path was given, which ties the tools to that file whatever is
    // configured later.
    nb::object cell;
    if (a[kStoragePath].is_none() || !cx::truthy(a[kStoragePath])) {
        // The None is a placeholder for "not filled yet". The same list object goes to the storage
        // module's pending list and into Bound, which is how a file set on one side reaches the
        // other.
        nb::list one;
        one.append(nb::none());
        cell = one;
        cx::call_method(storage_fn(id<"_pending_tool_files">()), id<"append">(), cell);
    }
    nb::object made = make_tools(nb::borrow(a[kPrefix]), config, types, nb::borrow(a[kStoragePath]), cell,
                                 nb::borrow(a[kDefaultTenant]));
    // The caller's tools follow the two ticket tools. They are appended to the new list, so the
    // caller's own list is left unchanged.
    if (!a[kTools].is_none())
        for (nb::handle t : a[kTools]) cx::call_method(made, id<"append">(), t);
    return made;
}

// The signature text repeats names, order and defaults of kParams by hand, for example 'TKT' and
// the response time, so a change to a row has to be made here as well.
constexpr Factory kFeedback = {
    {"create_feedback_agent", kParams,
     "def create_feedback_agent(*, protocol_prefix: str = 'TKT', email_brand_color: str = '#4A90D9', "
     "email_brand_name: str = 'Atendimento', email_sla_message: str = 'Retornaremos em até 24h úteis.', "
     "ticket_types: list[str] | None = None, tools: list | None = None, guardrails: list | None = None, "
     "yaml_instructions: str = '', style_instructions: str = '', single_reply: bool = False, "
     "model: str | agents.Model | None = None, "
     "storage_path: str | os.PathLike[str] | None = None, default_tenant: str | None = None) -> agents.Agent",
     "The feedback agent: the feedback prompt for the client's ticket types, prefix, brand and response time, "
     "and the ticket tools bound to that prefix, branding, ticket types (None: every known type) and ticket "
     "file. Without a storage_path the tools take the file of the next configure_feedback_storage call (the "
     "network builder makes it right after building the agent), until then the process-wide file.",
     true},
    kBuild,
    "Feedback Agent",
    "Agente de feedback que registra dúvidas, reclamações, sugestões e problemas como tickets com protocolo.",
    instructions,
    tools,
    &cx::here::seam<"_build_agent">,
};

}  // namespace

CX_MODULE_INIT(agent, m) {
    m.doc() = "The feedback agent and its ticket tools.";
    nb::handle factory = cx::mod<"corvexa.agents._factory">();
    m.attr("AgentT") = cx::attr(factory, id<"AgentT">());
    m.attr("FeedbackAgent") = cx::attr(factory, id<"AgentT">());
    // `_build_agent` and `get_feedback_prompt` are reached through this module's attributes when
    // an agent is built, so they have to exist under exactly these names.
    m.attr("_build_agent") = cx::attr(factory, id<"_build_agent">());
    m.attr("get_feedback_prompt") = cx::attr(cx::mod<"corvexa.prompts.feedback">(), id<"get_feedback_prompt">());
    m.def("make_feedback_tools", &make_feedback_tools, nb::arg("protocol_prefix").none() = nb::none(),
          nb::arg("email_config").none() = nb::none(), nb::arg("allowed_ticket_types").none() = nb::none(),
          nb::arg("storage_path").none() = nb::none(), nb::kw_only(), nb::arg("default_tenant").none() = nb::none(),
          nb::sig("def make_feedback_tools(protocol_prefix: str | None = None, "
                  "email_config: dict[str, typing.Any] | None = None, "
                  "allowed_ticket_types: list[str] | None = None, "
                  "storage_path: str | os.PathLike[str] | None = None, *, "
                  "default_tenant: str | None = None) -> list[agents.FunctionTool]"),
          "The tools criar_ticket and enviar_email_confirmacao, bound to this protocol prefix, e-mail branding, "
          "ticket types and ticket file; each left as None follows the process-wide settings of "
          "configure_feedback_storage (for the ticket types: its list, else every known type). "
          "`default_tenant` (a network passes its client key) is the tenant of turns whose context names none; "
          "without it they use the default bucket.");
    // The 13 is the number of rows in kParams and has to change with it.
    cx::factory::define<13>(m, kFeedback);
}
