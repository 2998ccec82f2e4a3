// CX_MODULE_INIT(name, m): like NB_MODULE, except that an exception escaping the module body
// reaches the importer as itself (a ValueError stays a ValueError), the way a Python module's
// body behaves, instead of being wrapped in an ImportError.
//
// It is NB_MODULE's own expansion with another exception handler, so it relies on nanobind's
// private surface, which any nanobind release may change: nanobind::detail::internals,
// NB_CALL(nb_module_init), nanobind::detail::init_singletons, nanobind::detail::nb_backend_init,
// NB_CALL(module_new), NB_ABI_MINOR_TAG and NB_DOMAIN_STR. This header is the only user of them.
// pyproject.toml (the build requirement and the test extra) and tests/probes/pyproject.toml pin
// nanobind to the range CI builds at both ends; tests/test_build.py says which name a nanobind
// lacks.
#pragma once

#include <nanobind/nanobind.h>

#include "cx/gil.hpp"

#define CX_MODULE_INIT_IMPL(name, variable)                                                   \
    static void cx_##name##_exec_impl(nanobind::module_);                                     \
    static int cx_##name##_exec(PyObject* m) {                                                \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);              \
        if (!nanobind::detail::internals) return -1;                                          \
        cx::gil::join(#name);                                                                 \
        try {                                                                                 \
            cx_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                    \
            return 0;                                                                         \
        } catch (nanobind::python_error& e) {                                                 \
            e.restore();                                                                      \
        } catch (const std::exception& e) {                                                   \
            PyErr_SetString(PyExc_ImportError, e.what());                                     \
        }                                                                                     \
        return -1;                                                                            \
    }                                                                                         \
    static PyObject* cx_##name##_def = nullptr;                                               \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                      \
    extern "C" PyObject* PyInit_##name(void) {                                                \
        nanobind::detail::init_singletons();                                                  \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                        \
        if (!cx_##name##_def)                                                                 \
            cx_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)cx_##name##_exec,    \
                                                  NB_ABI_MINOR_TAG);                          \
        return cx_##name##_def;                                                               \
    }                                                                                         \
    void cx_##name##_exec_impl(nanobind::module_ variable)

#define CX_MODULE_INIT(name, variable) CX_MODULE_INIT_IMPL(name, variable)
