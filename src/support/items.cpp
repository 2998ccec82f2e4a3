/*
 * Copies the contents of Python containers into C++ vectors of owned references, so that later
 * changes to the container cannot disturb a caller's loop. Dicts, lists and tuples are read
 * directly, and other iterables through the iterator protocol. mapping_items() joins the two by
 * unpacking each entry of items() into a pair. item_at() and dict_get() fetch one element and
 * return an invalid object when there is none.
 */
#include "cx/items.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

namespace cx {

namespace {

// take(key, value) for every entry, in order, taken before any of them is used.
template <class Take>
auto walk_dict(nb::handle dict, Take take) {
    if (!PyDict_Check(dict.ptr())) raise(PyExc_TypeError, "expected a dict, not %s", py_type_name(dict).c_str());
    // The element type is whatever take returns; the null arguments sit in decltype and are never
    // evaluated.
    std::vector<decltype(take(nullptr, nullptr))> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) out.push_back(take(k, v));
    return out;
}

}  // namespace

std::vector<Pair> dict_items(nb::handle dict) {
    return walk_dict(dict, [](PyObject* k, PyObject* v) { return Pair{nb::borrow(k), nb::borrow(v)}; });
}

std::vector<nb::object> dict_keys(nb::handle dict) {
    return walk_dict(dict, [](PyObject* k, PyObject*) { return nb::borrow(k); });
}

// Subclasses are accepted too, but their stored items are read directly and an overridden __iter__
// is not consulted.
std::vector<nb::object> seq_items(nb::handle seq) {
    PyObject* o = seq.ptr();
    if (!PyList_Check(o) && !PyTuple_Check(o))
        raise(PyExc_TypeError, "expected a list or tuple, not %s", py_type_name(seq).c_str());
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    std::vector<nb::object> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
    return out;
}

std::vector<nb::object> iter_items(nb::handle iterable) {
    // Exact types only, so a list subclass with its own __iter__ takes the general path.
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) return seq_items(iterable);
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    std::vector<nb::object> out;
    while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

Pair unpack_pair(nb::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
    // Not wrapped in checked(), because a TypeError is replaced below by the message Python gives
    // for unpacking, while other errors pass through unchanged.
    nb::object it = nb::steal(PyObject_GetIter(item.ptr()));
    if (!it.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable %s object", py_type_name(item).c_str());
    }
    nb::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        got[i] = nb::steal(v);
    }
    // A third item has to be requested to notice an overlong input such as [1, 2, 3].
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(got[0]), std::move(got[1])};
}

std::vector<Pair> mapping_items(nb::handle mapping) {
    // A dict subclass goes through its items() method, so an override there is respected.
    if (PyDict_CheckExact(mapping.ptr())) return dict_items(mapping);
    nb::object items = call_method(mapping, id<"items">());
    std::vector<Pair> out;
    for (nb::handle item : iter_items(items)) out.push_back(unpack_pair(item));
    return out;
}

// seq must already be a list or tuple, as the macros do not check. Negative indexes do not count
// from the end.
nb::object item_at(nb::handle seq, Py_ssize_t i) {
    PyObject* o = seq.ptr();
    if (i < 0 || i >= PySequence_Fast_GET_SIZE(o)) return nb::object();
    return nb::borrow(PySequence_Fast_GET_ITEM(o, i));
}

// A null result without an error means the key is absent; an unhashable key throws.
nb::object dict_get(nb::handle dict, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

}  // namespace cx
