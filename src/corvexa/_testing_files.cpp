// Test probes of the support library's file helpers (not part of the public surface).
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/files.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

CX_MODULE_INIT(_testing_files, m) {
    m.def("confined", [](nb::object root, nb::object component) { return cx::files::confined(root, component); },
          nb::arg("root").none(), nb::arg("component").none());
    m.def("write_atomic", [](nb::object path, nb::bytes data, int mode) {
        std::string target = cx::files::fs_path(path);
        cx::files::WriteResult r;
        {
            // Only plain C++ data is touched while the GIL is released: the path was converted
            // before, and `data` stays alive as a parameter, so the view into its bytes remains
            // valid. The error is raised once the GIL is held again.
            nb::gil_scoped_release unlocked;
            r = cx::files::write_atomic(target, std::string_view(data.c_str(), data.size()), static_cast<mode_t>(mode));
        }
        if (!r.ok()) cx::raise_object(cx::files::os_error(r.error, target));
    }, nb::arg("path"), nb::arg("data"), nb::arg("mode"));
    m.def("move_aside", [](nb::object path) -> nb::object {
        auto moved = cx::files::move_aside(cx::files::fs_path(path), cx::here::logger(), "test");
        // None tells the test that nothing was moved; otherwise it gets the helper's result as
        // text.
        if (!moved) return nb::none();
        return nb::str(moved->c_str());
    }, nb::arg("path"));
    cx::publish_builtins(m, {"confined", "write_atomic", "move_aside"});
}
