// Test probes of the support library's file helpers. The probes that write or rename files
// touch only files under the temporary folder (tempfile.gettempdir()), whoever calls them.
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/files.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

// `path` resolved (links followed), as the operating system's bytes, when it lies inside the
// temporary folder; ValueError for any other path.
std::string temporary(nb::handle path) {
    nb::handle osp = cx::mod<"os.path">();
    nb::object tmp = cx::call_method(osp, cx::id<"realpath">(),
                                     cx::call_method(cx::mod<"tempfile">(), cx::id<"gettempdir">()));
    nb::object real = cx::call_method(osp, cx::id<"realpath">(), cx::files::fs_text(path));
    nb::object common = cx::call_method(osp, cx::id<"commonpath">(), nb::make_tuple(tmp, real));
    if (!common.equal(tmp) || real.equal(tmp))
        cx::raise(PyExc_ValueError, "the file probes touch only files under %R, not %R", tmp.ptr(), real.ptr());
    return cx::files::fs_path(real);
}

}  // namespace

NB_MODULE(files, m) {
    m.def("confined", [](nb::object root, nb::object component) { return cx::files::confined(root, component); },
          nb::arg("root").none(), nb::arg("component").none());
    m.def("write_atomic", [](nb::object path, nb::bytes data, int mode) {
        std::string target = temporary(path);
        cx::files::WriteResult r;
        {
            nb::gil_scoped_release unlocked;
            r = cx::files::write_atomic(target, std::string_view(data.c_str(), data.size()), static_cast<mode_t>(mode));
        }
        if (!r.ok()) cx::raise_object(cx::files::os_error(r.error, target));
    }, nb::arg("path"), nb::arg("data"), nb::arg("mode"));
    m.def("move_aside", [](nb::object path) -> nb::object {
        auto moved = cx::files::move_aside(temporary(path), cx::here::logger(), "test");
        if (!moved) return nb::none();
        return cx::checked(PyUnicode_DecodeFSDefaultAndSize(moved->data(), static_cast<Py_ssize_t>(moved->size())));
    }, nb::arg("path"));
    cx::publish_builtins(m, {"confined", "write_atomic", "move_aside"});
}
