// The MCP servers a client declares: made from the specs of its MCP template as the agents SDK's
// server objects, handed to the agents that may use them, connected before the first turn and
// closed when the host retires the network.
//
// Each server is connected in a worker task of its own (the SDK's MCPServerManager with parallel
// connection): the transports hold cancel scopes that must be left in the task that entered them,
// and a host usually closes a network from another task than the turn that connected it.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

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
        nb::object timeout = spec_field(spec, id<"client_session_timeout_seconds">(), nb::none());
        if (timeout.is_none()) timeout = nb::float_(5.0);
        nb::object server = cx::call_kw(cls, {},
                                        {{id<"params">(), cx::checked(PyDict_Copy(params.ptr()))},
                                         {id<"name">(), name},
                                         {id<"cache_tools_list">(), nb::bool_(cx::truthy(cache))},
                                         {id<"client_session_timeout_seconds">(), timeout}});
        cx::set_attr(server, id<"corvexa_agents">(), agents);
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

nb::object manager_of(nb::handle server) { return cx::attr_opt(server, id<"_corvexa_mcp_manager">()); }

// The managers holding servers of the list, each once, and the servers no manager holds.
void split_by_manager(nb::handle servers, nb::list& managers, nb::list& loose) {
    for (nb::handle server : servers) {
        nb::object manager = manager_of(server);
        if (!manager.is_valid() || manager.is_none()) {
            loose.append(server);
            continue;
        }
        bool seen = false;
        for (nb::handle m : managers) seen = seen || m.is(manager);
        if (!seen) managers.append(manager);
    }
}

cx::Coro connect(nb::object servers) {
    if (nb::len(servers) == 0) co_return nb::none();
    // Servers still held from an earlier connection are closed first: connecting again must not
    // leave the earlier worker tasks and their processes behind.
    nb::list previous, loose;
    split_by_manager(servers, previous, loose);
    for (nb::handle manager : previous) co_await cx::py_await(cx::call_method(manager, id<"cleanup_all">()));
    nb::object manager = cx::call_kw(cx::attr(cx::mod<"agents.mcp">(), id<"MCPServerManager">()), {servers},
                                     {{id<"strict">(), nb::bool_(true)},
                                      {id<"drop_failed_servers">(), nb::bool_(false)},
                                      {id<"suppress_cancelled_error">(), nb::bool_(false)},
                                      {id<"connect_in_parallel">(), nb::bool_(true)}});
    // Marked before connecting: a failed connection is cleaned up through the same manager.
    for (nb::handle server : servers) cx::set_attr(server, id<"_corvexa_mcp_manager">(), manager);
    co_await cx::py_await(cx::call_method(manager, id<"connect_all">()));
    co_return nb::none();
}

cx::Coro cleanup(nb::object servers) {
    nb::list managers, loose;
    split_by_manager(servers, managers, loose);
    for (nb::handle manager : managers) co_await cx::py_await(cx::call_method(manager, id<"cleanup_all">()));
    for (nb::handle server : servers) {
        nb::object manager = manager_of(server);
        if (manager.is_valid() && !manager.is_none()) cx::set_attr(server, id<"_corvexa_mcp_manager">(), nb::none());
    }
    // Never connected through this module: close in reverse order of the list.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(loose)) - 1; i >= 0; --i)
        co_await cx::py_await(cx::call_method(nb::borrow<nb::list>(loose)[i], id<"cleanup">()));
    co_return nb::none();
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
        "Connects every server of the list, each in a worker task of its own; when one fails, those already "
        "connected are closed and the error is raised.");
    m.def(
        "cleanup_mcp_servers",
        [](nb::object servers) {
            check_servers(servers);
            return cx::to_python(cleanup(nb::list(servers)), "cleanup_mcp_servers");
        },
        nb::arg("servers").none(),
        "Closes every server of the list, whether it was connected, connected in part or never; safe to repeat.");
    cx::publish_coroutine_functions(m, {"connect_mcp_servers", "cleanup_mcp_servers"});
}
