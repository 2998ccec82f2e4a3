// The MCP servers a client declares: made from the specs of its MCP template as the agents SDK's
// server objects, handed to the agents that may use them, connected before the first turn and
// closed when the host retires the network.
//
// Each server lives in a keeper task of its own, which connects it, waits, and closes it: the
// transports hold cancel scopes that must be left in the task that entered them, and a host
// usually closes a network from another task than the turn that connected it. A keeper belongs to
// the loop that started it; when that loop shuts down it cancels the keeper, which then closes its
// server on that loop, so no server process outlives the loop that started it.
//
// A server object holds one session, so it serves one loop at a time: the first loop that needs
// it takes it, and any other loop that needs it meanwhile (a thread's own loop beside the host's)
// gets a copy of its own, made from the same settings. The agents keep the one object; its tool
// listing and calls go to the running loop's server.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/sdk.hpp"
#include "cx/secrets.hpp"

#include <exception>

namespace nb = nanobind;
using cx::id;

namespace {

constexpr const char* kAgentKeys[] = {"triage",   "flow",  "interview",  "answer",     "knowledge", "confirmation",
                                      "usage",    "onboarding", "escalation", "feedback", "scheduling", "farewell"};

// A spec field, from a MCPServerSpec (attribute) or a plain mapping (key).
nb::object spec_field(nb::handle spec, nb::handle name, nb::handle default_value) {
    if (PyDict_Check(spec.ptr())) {
        PyObject* v = PyDict_GetItemWithError(spec.ptr(), name.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::borrow(default_value);
        }
        return nb::borrow(v);
    }
    return cx::attr_or(spec, name, default_value);
}

nb::object server_class(nb::handle transport, const std::string& where) {
    nb::handle agents_mcp = cx::mod<"agents.mcp">();
    if (PyUnicode_Check(transport.ptr())) {
        if (PyUnicode_CompareWithASCIIString(transport.ptr(), "stdio") == 0)
            return cx::attr(agents_mcp, id<"MCPServerStdio">());
        if (PyUnicode_CompareWithASCIIString(transport.ptr(), "sse") == 0)
            return cx::attr(agents_mcp, id<"MCPServerSse">());
        if (PyUnicode_CompareWithASCIIString(transport.ptr(), "streamable_http") == 0)
            return cx::attr(agents_mcp, id<"MCPServerStreamableHttp">());
    }
    cx::raise(PyExc_ValueError, "%s: transport must be 'stdio', 'sse' or 'streamable_http', not %s", where.c_str(),
              nb::cast<std::string>(nb::repr(transport)).c_str());
}

nb::tuple agent_keys_of(nb::handle agents, const std::string& where) {
    if (!PyList_Check(agents.ptr()) && !PyTuple_Check(agents.ptr()))
        cx::raise(PyExc_ValueError, "%s: agents must list the agent keys the server serves (or '*'), not %s",
                  where.c_str(), cx::py_type_name(agents).c_str());
    if (PyObject_Length(agents.ptr()) == 0)
        cx::raise(PyExc_ValueError, "%s: agents must name at least one agent key (or '*')", where.c_str());
    for (nb::handle key : agents) {
        bool known = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "*") == 0;
        for (const char* k : kAgentKeys)
            if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) known = true;
        if (!known)
            cx::raise(PyExc_ValueError, "%s: unknown agent key %s", where.c_str(),
                      nb::cast<std::string>(nb::repr(key)).c_str());
    }
    return nb::tuple(agents);
}

constexpr double kDefaultConnectTimeout = 10.0;

// What starts a server, for error messages: a stdio server's command line, an HTTP server's URL
// without credentials, query or fragment.
nb::object command_text(nb::handle params) {
    nb::object command = spec_field(params, id<"command">(), nb::none());
    if (!command.is_none()) {
        nb::list words;
        words.append(nb::str(command));
        nb::object args = spec_field(params, id<"args">(), nb::none());
        if (!args.is_none())
            for (nb::handle a : args) words.append(nb::str(a));
        // Arguments may carry a key or a URL with credentials: the text goes into errors and logs.
        return cx::masked(cx::call_method(nb::str(" "), id<"join">(), words));
    }
    nb::object url = spec_field(params, id<"url">(), nb::none());
    if (!PyUnicode_Check(url.ptr())) return nb::str("?");
    nb::object parts = cx::call(cx::mod_attr<"urllib.parse", "urlsplit">(), url);
    nb::object host = cx::attr(parts, id<"hostname">());
    nb::object port = cx::attr(parts, id<"port">());
    nb::object shown = cx::concat({nb::str(cx::attr(parts, id<"scheme">())), nb::str("://"),
                                   host.is_none() ? nb::str("") : nb::str(host)});
    if (!port.is_none()) shown = cx::concat({shown, nb::str(":"), nb::str(port)});
    return cx::concat({shown, nb::str(cx::attr(parts, id<"path">()))});
}

nb::object server_name(nb::handle server) { return cx::attr_or(server, id<"name">(), id<"?">()); }

nb::object server_command(nb::handle server) { return cx::attr_or(server, id<"corvexa_command">(), id<"?">()); }

nb::object running_loop() { return cx::call(cx::mod_attr<"asyncio", "_get_running_loop">()); }

bool loop_closed(nb::handle loop) { return cx::truthy(cx::call_method(loop, id<"is_closed">())); }

nb::object make_server(nb::handle cls, nb::handle settings) {
    nb::object kwargs = cx::checked(PyDict_Copy(settings.ptr()));
    nb::object params = cx::checked(PyObject_GetItem(kwargs.ptr(), id<"params">().ptr()));
    if (PyObject_SetItem(kwargs.ptr(), id<"params">().ptr(), cx::checked(PyDict_Copy(params.ptr())).ptr()) < 0)
        throw nb::python_error();
    return cx::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// A copy of a server for another loop: same class and settings, same marks.
nb::object copy_of(nb::handle server, nb::handle recipe) {
    nb::object cls = cx::checked(PySequence_GetItem(recipe.ptr(), 0));
    nb::object settings = cx::checked(PySequence_GetItem(recipe.ptr(), 1));
    nb::object copy = make_server(cls, settings);
    for (nb::handle mark : {id<"corvexa_agents">(), id<"corvexa_connect_timeout">(), id<"corvexa_command">()})
        cx::set_attr(copy, mark, cx::attr(server, mark));
    return copy;
}

// Who holds which server is decided under one lock, so loops of several threads that start at
// once never take the same object. Nothing under it awaits.
nb::object claim_lock() { return cx::attr(cx::here::module(), id<"_claim_lock">()); }

// The server `loop` uses in place of `held`: the object itself when it is free, this loop's, or
// its loop has closed (the object is then taken for this loop); else this loop's copy, made when
// `create` (without it: an invalid object). A server made elsewhere is always itself.
nb::object server_of_loop(nb::handle held, nb::handle loop, bool create) {
    nb::object recipe = cx::attr_opt(held, id<"_corvexa_recipe">());
    if (loop.is_none() || !recipe.is_valid()) return nb::borrow(held);
    cx::HeldLock locked(claim_lock());
    nb::object copies = cx::attr(held, id<"_corvexa_copies">());
    cx::check_dict(copies, "_corvexa_copies");
    for (nb::handle other : cx::dict_keys(copies))  // a closed loop's copy can never run again
        if (loop_closed(other) && PyDict_DelItem(copies.ptr(), other.ptr()) < 0) throw nb::python_error();
    if (nb::object mine = cx::dict_get(copies, loop); mine.is_valid()) return mine;
    nb::object owner = cx::attr(held, id<"_corvexa_loop">());
    if (owner.is_none() || owner.is(loop) || loop_closed(owner)) {
        cx::set_attr(held, id<"_corvexa_loop">(), loop);
        return nb::borrow(held);
    }
    if (!create) return {};
    nb::object copy = copy_of(held, recipe);
    if (PyDict_SetItem(copies.ptr(), loop.ptr(), copy.ptr()) < 0) throw nb::python_error();
    return copy;
}

// After its loop closed it: the object is free for the next loop that needs it.
void release_server(nb::handle held, nb::handle loop) {
    if (!cx::attr_opt(held, id<"_corvexa_recipe">()).is_valid()) return;
    cx::HeldLock locked(claim_lock());
    if (cx::attr(held, id<"_corvexa_loop">()).is(loop)) cx::set_attr(held, id<"_corvexa_loop">(), nb::none());
}

// The agent lists its servers' tools at every step of a turn: a server that went away during the
// turn leaves its tools out for the rest of it (the call that met the end already gave the model
// a tool error) rather than failing the turn; the next turn connects it again.
cx::Coro guarded_list_tools(nb::object held, nb::tuple args, nb::dict kwargs) {
    nb::object server = server_of_loop(held, running_loop(), true);
    nb::object method = cx::attr(reinterpret_cast<PyObject*>(Py_TYPE(server.ptr())), id<"list_tools">());
    nb::object call_args = cx::checked(PySequence_Concat(nb::make_tuple(server).ptr(), args.ptr()));
    nb::object pending = cx::checked(PyObject_Call(method.ptr(), call_args.ptr(), kwargs.ptr()));
    bool lost = false;
    nb::object tools;
    try {
        tools = co_await cx::py_await(std::move(pending));
    } catch (nb::python_error& e) {
        // The session may not read as closed yet when the listing meets the end of the
        // transport first (its request write fails before the reader sees the stream end).
        if (!e.matches(PyExc_Exception) ||
            !(cx::sdk::mcp_session_closed(server) || cx::sdk::mcp_transport_lost(e.value())))
            throw;
        lost = true;
    }
    if (!lost) co_return tools;
    cx::set_attr(server, id<"_corvexa_lost">(), Py_True);
    cx::log(cx::here::logger(), cx::WARNING,
            "MCP server '%s' (%s) closed its connection; its tools are left out until the next turn reconnects it",
            server_name(server), server_command(server));
    co_return nb::list();
}

nb::handle guarded_list_tools_function() {
    static PyObject* fn = nullptr;
    return cx::kept(fn, [] {
        nb::object f = nb::cpp_function(
            [](nb::object server, nb::args args, nb::kwargs kwargs) {
                return cx::to_python(guarded_list_tools(std::move(server), nb::tuple(args), nb::dict(kwargs)),
                                     "list_tools");
            },
            nb::name("list_tools"), nb::arg("server"), nb::arg("args"), nb::arg("kwargs"));
        return f.release().ptr();
    });
}

// `value` with every text it holds masked as tool answers are (cx::without_secrets): a str; the
// items of a list and the values of a dict; each field of a pydantic model (every content type:
// text, embedded text resources, resource links' uri, name and description, structured content,
// _meta), binary fields ("data", "blob": base64) left alone; a URL object by its text. The same
// object when nothing changed.
nb::object masked_content(nb::handle value, int depth) {
    if (depth > 64) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) return cx::without_secrets(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list items;
        bool changed = false;
        for (nb::handle item : cx::seq_items(value)) {
            nb::object clean = masked_content(item, depth + 1);
            changed = changed || !clean.is(item);
            items.append(clean);
        }
        if (!changed) return nb::borrow(value);
        return PyTuple_Check(value.ptr()) ? cx::checked(PyList_AsTuple(items.ptr())) : nb::object(items);
    }
    if (PyDict_Check(value.ptr())) {
        nb::dict out;
        bool changed = false;
        nb::object pairs = cx::checked(PyDict_Items(value.ptr()));
        for (nb::handle pair : cx::seq_items(pairs)) {
            nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), item = PyTuple_GET_ITEM(pair.ptr(), 1);
            nb::object clean = masked_content(item, depth + 1);
            changed = changed || !clean.is(item);
            out[key] = clean;
        }
        return changed ? nb::object(out) : nb::borrow(value);
    }
    if (nb::isinstance(value, cx::mod_attr<"pydantic", "BaseModel">())) {
        nb::object fields = cx::attr(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), id<"model_fields">());
        nb::dict update;
        for (nb::handle name : cx::seq_items(cx::checked(PySequence_List(fields.ptr())))) {
            if (PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "data") == 0 ||
                                                PyUnicode_CompareWithASCIIString(name.ptr(), "blob") == 0))
                continue;
            nb::object item = cx::attr_opt(value, name);
            if (!item.is_valid()) continue;
            nb::object clean = masked_content(item, depth + 1);
            if (!clean.is(item)) update[name] = clean;
        }
        if (PyDict_GET_SIZE(update.ptr()) == 0) return nb::borrow(value);
        return cx::call_method_kw(value, id<"model_copy">(), {}, {{id<"update">(), update}});
    }
    if (nb::isinstance(value, cx::mod_attr<"pydantic", "AnyUrl">())) {
        nb::object text = nb::str(value);
        nb::object clean = cx::without_secrets(text);
        if (clean.is(text)) return nb::borrow(value);
        return cx::call(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), clean);
    }
    return nb::borrow(value);
}

// A tool's answer as the model may see it: every text it holds has the secret values masked, as
// every other tool answer has, whatever the content type.
nb::object masked_answer(nb::object result) { return masked_content(result, 0); }

// A server whose transport has gone is reconnected by the next turn, whether or not its
// session reads as closed by then.
void mark_if_lost(nb::handle server, nb::handle error) {
    if (cx::sdk::mcp_session_closed(server) || cx::sdk::mcp_transport_lost(error))
        cx::set_attr(server, id<"_corvexa_lost">(), Py_True);
}

// A tool call goes to the running loop's server; its failure is the SDK's to turn into the tool
// error the model sees.
cx::Coro routed_call_tool(nb::object held, nb::tuple args, nb::dict kwargs) {
    nb::object server = server_of_loop(held, running_loop(), true);
    nb::object method = cx::attr(reinterpret_cast<PyObject*>(Py_TYPE(server.ptr())), id<"call_tool">());
    nb::object call_args = cx::checked(PySequence_Concat(nb::make_tuple(server).ptr(), args.ptr()));
    nb::object pending = cx::checked(PyObject_Call(method.ptr(), call_args.ptr(), kwargs.ptr()));
    nb::object answer;
    try {
        answer = co_await cx::py_await(std::move(pending));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) mark_if_lost(server, e.value());
        throw;
    }
    co_return masked_answer(std::move(answer));
}

nb::handle routed_call_tool_function() {
    static PyObject* fn = nullptr;
    return cx::kept(fn, [] {
        nb::object f = nb::cpp_function(
            [](nb::object held, nb::args args, nb::kwargs kwargs) {
                return cx::to_python(routed_call_tool(std::move(held), nb::tuple(args), nb::dict(kwargs)), "call_tool");
            },
            nb::name("call_tool"), nb::arg("server"), nb::arg("args"), nb::arg("kwargs"));
        return f.release().ptr();
    });
}

nb::list instantiate_mcp_servers(nb::handle specs) {
    nb::list servers;
    nb::list names;
    size_t index = 0;
    for (nb::handle spec : specs) {
        std::string where = "MCP server #" + std::to_string(index++);
        nb::object name = spec_field(spec, id<"name">(), nb::none());
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0)
            cx::raise(PyExc_ValueError, "%s: name must be a non-empty text", where.c_str());
        where = "MCP server " + nb::cast<std::string>(nb::repr(name));
        int dup = PySequence_Contains(names.ptr(), name.ptr());
        if (dup < 0) throw nb::python_error();
        if (dup) cx::raise(PyExc_ValueError, "%s is declared twice", where.c_str());
        names.append(name);
        nb::object cls = server_class(spec_field(spec, id<"transport">(), nb::str("stdio")), where);
        nb::object params = spec_field(spec, id<"params">(), nb::none());
        if (!PyDict_Check(params.ptr()))
            cx::raise(PyExc_ValueError, "%s: params must be a mapping, not %s", where.c_str(),
                      cx::py_type_name(params).c_str());
        nb::tuple agents = agent_keys_of(spec_field(spec, id<"agents">(), nb::none()), where);
        nb::object cache = spec_field(spec, id<"cache_tools_list">(), nb::bool_(false));
        nb::object configured = spec_field(spec, id<"client_session_timeout_seconds">(), nb::none());
        nb::object timeout = configured.is_none() ? nb::object(nb::float_(5.0)) : configured;
        nb::dict settings;
        settings[id<"params">()] = cx::checked(PyDict_Copy(params.ptr()));
        settings[id<"name">()] = name;
        settings[id<"cache_tools_list">()] = nb::bool_(cx::truthy(cache));
        settings[id<"client_session_timeout_seconds">()] = timeout;
        nb::object server = make_server(cls, settings);
        cx::set_attr(server, id<"corvexa_agents">(), agents);
        // The configured time-out bounds the start (process, handshake) as well as each request.
        cx::set_attr(server, id<"corvexa_connect_timeout">(),
                     configured.is_none() ? nb::object(nb::float_(kDefaultConnectTimeout)) : configured);
        cx::set_attr(server, id<"corvexa_command">(), command_text(params));
        cx::set_attr(server, id<"_corvexa_recipe">(), nb::make_tuple(cls, settings));
        cx::set_attr(server, id<"_corvexa_loop">(), nb::none());
        cx::set_attr(server, id<"_corvexa_copies">(), nb::dict());
        cx::set_attr(server, id<"list_tools">(),
                     cx::checked(PyMethod_New(guarded_list_tools_function().ptr(), server.ptr())));
        cx::set_attr(server, id<"call_tool">(),
                     cx::checked(PyMethod_New(routed_call_tool_function().ptr(), server.ptr())));
        servers.append(server);
    }
    return servers;
}

// The agent keys a server serves; a server made elsewhere (without the mark) serves every agent.
nb::object keys_of(nb::handle server) {
    nb::object keys = cx::attr_opt(server, id<"corvexa_agents">());
    if (!keys.is_valid()) return nb::make_tuple("*");
    return keys;
}

nb::dict servers_by_agent(nb::handle servers) {
    nb::dict out;
    auto add = [&](nb::handle key, nb::handle server) {
        if (!out.contains(key)) out[key] = nb::list();
        nb::borrow<nb::list>(out[key]).append(server);
    };
    for (nb::handle server : servers) {
        for (nb::handle key : keys_of(server)) {
            if (!PyUnicode_Check(key.ptr()))
                cx::raise(PyExc_TypeError, "the agent keys of an MCP server must be str, not %s",
                          cx::py_type_name(key).c_str());
            if (PyUnicode_CompareWithASCIIString(key.ptr(), "*") == 0) {
                for (const char* k : kAgentKeys) add(nb::str(k), server);
            } else {
                add(key, server);
            }
        }
    }
    return out;
}

// ----- keepers ----------------------------------------------------------------------------------

// A server this module made carries its keeper; one of the host's own making is left untouched
// (no attribute is set on it) and its keeper is kept here, by identity, with the server itself
// so the identity stays its own while the entry lives.
bool made_here(nb::handle server) { return cx::attr_opt(server, id<"corvexa_agents">()).is_valid(); }

nb::object host_keepers() { return cx::attr(cx::here::module(), id<"_host_keepers">()); }

nb::object identity(nb::handle server) { return cx::checked(PyLong_FromVoidPtr(server.ptr())); }

// The keeper of a server, as (task, stop future, ready future), or an invalid object.
nb::object keeper_of(nb::handle server) {
    nb::object keeper;
    if (made_here(server)) {
        keeper = cx::attr_opt(server, id<"_corvexa_keeper">());
    } else {
        nb::object entry = cx::dict_get(host_keepers(), identity(server));
        if (entry.is_valid() && cx::checked(PySequence_GetItem(entry.ptr(), 0)).is(server))
            keeper = cx::checked(PySequence_GetItem(entry.ptr(), 1));
    }
    if (!keeper.is_valid() || keeper.is_none()) return {};
    return keeper;
}

void set_keeper(nb::handle server, nb::handle keeper) {
    if (made_here(server)) {
        cx::set_attr(server, id<"_corvexa_keeper">(), keeper);
        return;
    }
    nb::object keepers = host_keepers();
    nb::object key = identity(server);
    if (!keeper.is_none()) {
        if (PyDict_SetItem(keepers.ptr(), key.ptr(), nb::make_tuple(server, keeper).ptr()) < 0)
            throw nb::python_error();
    } else if (cx::dict_get(keepers, key).is_valid() && PyDict_DelItem(keepers.ptr(), key.ptr()) < 0) {
        throw nb::python_error();
    }
}

nb::object keeper_part(nb::handle keeper, Py_ssize_t i) { return cx::checked(PySequence_GetItem(keeper.ptr(), i)); }

bool future_done(nb::handle future) { return cx::truthy(cx::call_method(future, id<"done">())); }

// Before 3.11, asyncio's time-outs raise asyncio.TimeoutError, another class than the built-in.
bool timed_out(nb::python_error& e) {
    return e.matches(PyExc_TimeoutError) || e.matches(cx::mod_attr<"asyncio", "TimeoutError">());
}

// The connection error of a server, naming it and what starts it; the cause is chained.
nb::object connection_error(nb::handle server, nb::handle cause, bool timed_out) {
    nb::object message;
    if (timed_out) {
        nb::object timeout = cx::attr_or(server, id<"corvexa_connect_timeout">(), nb::float_(kDefaultConnectTimeout));
        message = cx::checked(PyUnicode_FromFormat("MCP server '%S' (%S) did not connect within %S s",
                                                   server_name(server).ptr(), server_command(server).ptr(),
                                                   timeout.ptr()));
    } else {
        nb::object detail = cx::checked(PyObject_Str(cause.ptr()));
        nb::object kind = cx::attr(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), id<"__name__">());
        message = cx::checked(PyUnicode_FromFormat("MCP server '%S' (%S) could not connect: %S%s%S",
                                                   server_name(server).ptr(), server_command(server).ptr(),
                                                   kind.ptr(), PyUnicode_GET_LENGTH(detail.ptr()) ? ": " : "",
                                                   detail.ptr()));
    }
    nb::object error = cx::call(cx::here::seam<"MCPConnectionError">(), cx::masked(message));
    cx::set_attr(error, id<"server">(), server_name(server));
    cx::set_attr(error, id<"command">(), server_command(server));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    return error;
}

void settle(nb::handle future, nb::handle error) {
    if (future_done(future)) return;
    if (error.is_valid()) cx::call_method(future, id<"set_exception">(), error);
    else cx::call_method(future, id<"set_result">(), nb::none());
}

// Connects the server, reports on `ready`, waits for `stop` (or for its loop to cancel it at
// shutdown) and closes the server, all in this one task.
cx::Coro keep_server(nb::object server, nb::object ready, nb::object stop) {
    nb::object timeout = cx::attr_or(server, id<"corvexa_connect_timeout">(), nb::float_(kDefaultConnectTimeout));
    nb::object failure;
    std::exception_ptr cancelled;
    try {
        co_await cx::py_await(cx::sdk::mcp_connect_in_task(server, timeout));
    } catch (nb::python_error& e) {
        // The SDK has already closed what the failed connection opened.
        if (!e.matches(PyExc_Exception)) cancelled = std::current_exception();
        else failure = connection_error(server, e.value(), timed_out(e));
    }
    if (cancelled) {
        if (!future_done(ready)) cx::call_method(ready, id<"cancel">());
        std::rethrow_exception(cancelled);
    }
    if (failure.is_valid()) {
        settle(ready, failure);
        co_return nb::none();
    }
    settle(ready, {});
    std::exception_ptr shutdown;  // the loop is shutting down, or the keeper was cancelled
    try {
        co_await cx::py_await(stop);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) throw;
        shutdown = std::current_exception();
    }
    try {
        co_await cx::py_await(cx::call_method(server, id<"cleanup">()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::log_exception(cx::here::logger(), cx::WARNING, e.value(), "MCP server '%s' (%s) did not close cleanly",
                          server_name(server), server_command(server));
    }
    if (shutdown) std::rethrow_exception(shutdown);
    co_return nb::none();
}

// A keeper whose loop has closed left nothing that can still run: the server forgets it.
void forget_keeper(nb::handle server) {
    set_keeper(server, nb::none());
    if (cx::sdk::mcp_has_client_session(server)) cx::sdk::mcp_forget_session(server);
}

// The error of a server whose keeper was stopped (a clean-up of the network) while it connected.
std::exception_ptr closed_while_connecting(nb::handle server) {
    nb::object message = cx::checked(PyUnicode_FromFormat("MCP server '%S' (%S) was closed while it connected",
                                                          server_name(server).ptr(), server_command(server).ptr()));
    nb::object error = cx::call(cx::here::seam<"MCPConnectionError">(), cx::masked(message));
    cx::set_attr(error, id<"server">(), server_name(server));
    cx::set_attr(error, id<"command">(), server_command(server));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return std::make_exception_ptr(nb::python_error());
}

// Stops a keeper of the running loop and waits until it has closed its server. A keeper of
// another loop still running is asked to stop there; one of a closed loop is forgotten. The
// keeper's own end (cancelled while it connected) is not the caller's: only a cut of the caller
// goes up, once the keeper has ended.
cx::Coro stop_keeper(nb::object server) {
    nb::object keeper = keeper_of(server);
    if (!keeper.is_valid()) co_return nb::none();
    nb::object task = keeper_part(keeper, 0), stop = keeper_part(keeper, 1);
    nb::object loop = cx::call_method(task, id<"get_loop">());
    if (!loop.is(running_loop())) {
        if (cx::truthy(cx::call_method(loop, id<"is_closed">()))) {
            forget_keeper(server);
        } else if (!future_done(stop)) {
            cx::call_method(loop, id<"call_soon_threadsafe">(), cx::attr(stop, id<"set_result">()), nb::none());
            set_keeper(server, nb::none());
        }
        co_return nb::none();
    }
    if (!future_done(stop)) cx::call_method(stop, id<"set_result">(), nb::none());
    // A keeper still connecting is cut short: its connect closes what it opened.
    if (!future_done(keeper_part(keeper, 2))) cx::call_method(task, id<"cancel">());
    std::exception_ptr cut;
    try {
        co_await cx::wait_done(task);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) throw;
        cut = std::current_exception();
    }
    // Another connection may have given the server a new keeper meanwhile: that one stays.
    if (nb::object now = keeper_of(server); now.is_valid() && keeper_part(now, 0).is(task))
        set_keeper(server, nb::none());
    if (cut) std::rethrow_exception(cut);
    co_return nb::none();
}

// Stops the keepers of every server, each even when the caller is cut meanwhile; the first cut
// goes up once all have ended.
cx::Coro stop_keepers(nb::list servers) {
    std::exception_ptr cut;
    for (nb::handle server : servers) {
        try {
            co_await stop_keeper(nb::borrow(server));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception)) throw;
            if (!cut) cut = std::current_exception();
        }
    }
    if (cut) std::rethrow_exception(cut);
    co_return nb::none();
}

cx::Coro connect(nb::object held) {
    if (nb::len(held) == 0) co_return nb::none();
    nb::object loop = cx::call(cx::mod_attr<"asyncio", "get_running_loop">());
    nb::list servers;
    for (nb::handle server : held) servers.append(server_of_loop(server, loop, true));
    // Servers still held from an earlier connection are closed first: connecting again must not
    // leave the earlier keepers and their processes behind.
    co_await stop_keepers(servers);
    nb::list readies;
    for (nb::handle server : servers) {
        nb::object ready = cx::call_method(loop, id<"create_future">());
        nb::object stop = cx::call_method(loop, id<"create_future">());
        nb::object keep = cx::to_python(keep_server(nb::borrow(server), ready, stop), "keep_mcp_server");
        nb::object task = cx::call_method(loop, id<"create_task">(), keep);
        set_keeper(server, nb::make_tuple(task, stop, ready));
        if (made_here(server)) cx::set_attr(server, id<"_corvexa_lost">(), Py_False);
        readies.append(ready);
    }
    std::exception_ptr first_error;
    bool interrupted = false;
    for (size_t i = 0; i < readies.size() && !first_error; ++i) {
        nb::object ready = readies[i];
        try {
            co_await cx::wait_done(ready);
        } catch (nb::python_error& e) {
            // The caller was cut: what this attempt started is closed before the cut goes up.
            interrupted = !e.matches(PyExc_Exception);
            first_error = std::current_exception();
        }
        if (first_error) break;
        // A keeper stopped from elsewhere (a clean-up while it connected) cancels its ready.
        if (cx::truthy(cx::call_method(ready, id<"cancelled">()))) {
            first_error = closed_while_connecting(servers[i]);
            break;
        }
        try {
            co_await cx::py_await(ready);  // done: its error, if any, is raised at once
        } catch (nb::python_error&) {
            first_error = std::current_exception();
        }
    }
    if (!first_error) co_return nb::none();
    // One server failed (or the caller was cut): the others are closed, then the error goes up;
    // a cut during the closing goes up in its place (the first cut, when there was one already).
    try {
        co_await stop_keepers(servers);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception) || !interrupted) throw;
    }
    // Outcomes nobody waited for are read, so none is reported as never retrieved.
    for (nb::handle ready : readies)
        if (future_done(ready) && !cx::truthy(cx::call_method(ready, id<"cancelled">())))
            cx::call_method(ready, id<"exception">());
    std::rethrow_exception(first_error);
}

// Closes what the running loop holds of each server; another loop's copy closes with its loop.
// A cut of the caller waits until every server is closed.
cx::Coro cleanup(nb::object held) {
    nb::object loop = running_loop();
    std::exception_ptr cut;
    Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(held));
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        nb::object own = cx::item_at(held, i);  // read again: a server's clean-up may change the list
        if (!own.is_valid()) continue;
        nb::object server = server_of_loop(own, loop, false);
        if (!server.is_valid()) continue;
        try {
            if (keeper_of(server).is_valid()) co_await stop_keeper(server);
            else co_await cx::py_await(cx::call_method(server, id<"cleanup">()));  // never connected through this module
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception)) throw;
            if (!cut) cut = std::current_exception();
        }
        if (server.is(own)) release_server(own, loop);
    }
    if (cut) std::rethrow_exception(cut);
    co_return nb::none();
}

// The servers of the list whose running loop's server needs connecting again before a turn: it
// has no keeper, or one of another loop (closed), one that has ended, or its session has closed
// (the server went away; logged at WARNING). Servers made elsewhere are taken as they are.
nb::list servers_to_reconnect(nb::handle held) {
    nb::list out;
    nb::object loop = running_loop();
    for (nb::handle own : held) {
        nb::object server = server_of_loop(own, loop, true);
        nb::object keeper = keeper_of(server);
        if (!keeper.is_valid()) {
            if (made_here(server)) out.append(own);
            continue;
        }
        nb::object task = keeper_part(keeper, 0);
        if (!cx::call_method(task, id<"get_loop">()).is(loop) || future_done(task)) {
            out.append(own);
        } else if (cx::sdk::mcp_session_closed(server) ||
                   cx::truthy(cx::attr_or(server, id<"_corvexa_lost">(), Py_False))) {
            cx::log(cx::here::logger(), cx::WARNING, "MCP server '%s' (%s) closed its connection; reconnecting",
                    server_name(server), server_command(server));
            out.append(own);
        }
    }
    return out;
}

void check_servers(nb::handle servers) {
    if (!PyList_Check(servers.ptr()))
        cx::raise(PyExc_TypeError, "servers must be a list, not %s", cx::py_type_name(servers).c_str());
}

}  // namespace

CX_MODULE_INIT(mcp, m) {
    m.doc() = "MCP servers of a client: made from specs, grouped by agent, connected and closed.";
    nb::handle typing = cx::mod<"typing">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object list_t = cx::type_object(&PyList_Type);
    nb::object dict_t = cx::type_object(&PyDict_Type);
    nb::object any = cx::attr(typing, id<"Any">());
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::dict error_ns;
    error_ns["__doc__"] = "An MCP server could not connect; `server` names it and `command` says what starts it.";
    m.attr("MCPConnectionError") =
        cx::make_class(cx::here::name, "MCPConnectionError", nb::make_tuple(cx::mod_attr<"builtins", "ConnectionError">()),
                       error_ns);
    m.attr("_claim_lock") = cx::call(cx::mod_attr<"threading", "Lock">());
    m.attr("_host_keepers") = nb::dict();
    m.attr("AGENT_KEYS") = [] {
        nb::list keys;
        for (const char* k : kAgentKeys) keys.append(nb::str(k));
        return nb::tuple(keys);
    }();
    m.attr("MCPServerSpec") = cx::make_dataclass(
        cx::here::name, "MCPServerSpec",
        {{"name", str_t},
         {"agents", list_t[str_t]},
         {"transport", str_t, nb::str("stdio")},
         {"params", dict_t[nb::make_tuple(str_t, any)], dict_t, true},
         {"cache_tools_list", cx::type_object(&PyBool_Type), nb::bool_(false)},
         {"client_session_timeout_seconds", optional[cx::type_object(&PyFloat_Type)], nb::none()}},
        false, nb::dict(),
        "One MCP server of a client: its `name`, the agent keys it serves (`agents`, '*' for every agent), its "
        "`transport` ('stdio', 'sse' or 'streamable_http') and the transport's `params` as the agents SDK takes "
        "them (stdio: command, args, env, cwd; sse and streamable_http: url, headers, timeout).");

    m.def("instantiate_mcp_servers", &instantiate_mcp_servers, nb::arg("specs"),
          nb::sig("def instantiate_mcp_servers(specs: typing.Iterable[MCPServerSpec | typing.Mapping[str, typing.Any]]) "
                  "-> list[agents.mcp.MCPServer]"),
          "The agents SDK server objects of `specs` (MCPServerSpec records or mappings with the same keys), in "
          "order, not connected; each remembers the agent keys it serves. ValueError for a spec that cannot work.");
    m.def("servers_by_agent", &servers_by_agent, nb::arg("servers"),
          nb::sig("def servers_by_agent(servers: typing.Iterable[agents.mcp.MCPServer]) -> "
                  "dict[str, list[agents.mcp.MCPServer]]"),
          "The servers each agent key uses, in the order of `servers`; a server not made by "
          "instantiate_mcp_servers serves every agent.");
    cx::publish_builtins(m, {"instantiate_mcp_servers", "servers_by_agent"});

    m.def(
        "connect_mcp_servers",
        [](nb::object servers) {
            check_servers(servers);
            return cx::to_python(connect(nb::list(servers)), "connect_mcp_servers");
        },
        nb::arg("servers").none(),
        "Connects every server of the list for the running loop, each in a keeper task of its own (a server "
        "another running loop holds gets a copy for this one); when one fails, those already "
        "connected are closed and MCPConnectionError (naming the server and its command) is raised. A server "
        "gets its `timeout_s` (default 10 s) to start.");
    m.def(
        "cleanup_mcp_servers",
        [](nb::object servers) {
            check_servers(servers);
            return cx::to_python(cleanup(nb::list(servers)), "cleanup_mcp_servers");
        },
        nb::arg("servers").none(),
        "Closes what the running loop holds of every server of the list, whether it was connected, connected in "
        "part or never; safe to repeat. Another loop's copies close when that loop shuts down.");
    cx::publish_coroutine_functions(m, {"connect_mcp_servers", "cleanup_mcp_servers"});
    m.def("_servers_to_reconnect", &servers_to_reconnect, nb::arg("servers"),
          "The servers whose running loop's server must connect again before a turn (not connected in this loop, "
          "ended, or closed by the server).");
    m.def("_sdk_probes", &cx::sdk::mcp_probes,
          "Each probe of the SDK's private MCP surface, with whether the installed SDK has its target.");
}
