// Walking dicts, lists and tuples while calling Python code.
//
// Any call that can run Python code (an item's __eq__, __hash__, __str__, __bool__, __float__,
// __index__, attribute access, logging, an allocation that starts the collector) can change or
// empty any container. The items nanobind's dict/list iteration, PyDict_Next, PyList_GET_ITEM
// and PySequence_Fast_ITEMS hand out are borrowed: they die with such a change, and a size read
// before the loop goes stale. So a walk that calls out copies the items first, each with its own
// reference, and works on the copy:
//
//   for (auto& [key, value] : cx::dict_items(d)) ...   // instead of: for (auto [k, v] : nb::dict)
//   for (nb::handle item : cx::seq_items(l)) ...       // instead of: for (nb::handle i : nb::list)
//   for (auto& [k, v] : cx::mapping_items(m)) ...      // m.items(), each item checked to be a pair
//
// Taking the copy runs no Python code (for exact and subclassed dicts, lists and tuples alike:
// their storage is read, as the C-API does), so it sees one consistent state.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace cx {
namespace nb = nanobind;

using Pair = std::pair<nb::object, nb::object>;

// (key, value) of every entry of a dict (a subclass's own storage too), in order.
std::vector<Pair> dict_items(nb::handle dict);
// The keys of a dict.
std::vector<nb::object> dict_keys(nb::handle dict);

// The items of a list or tuple (a subclass's own storage too).
std::vector<nb::object> seq_items(nb::handle seq);

// list(iterable): the storage of an exact list or tuple, the iteration protocol for anything
// else (a subclass's __iter__ is honoured, as list() does).
std::vector<nb::object> iter_items(nb::handle iterable);

// `for k, v in mapping.items()`: an exact dict's own entries, the mapping's items() otherwise
// (a subclass's override is honoured). An item that does not unpack into two values raises as
// Python's unpacking does (TypeError, ValueError).
std::vector<Pair> mapping_items(nb::handle mapping);

// `k, v = item`, with Python's errors.
Pair unpack_pair(nb::handle item);

// seq[i] of a list or tuple as a new reference, or an invalid object once `i` is past the end:
// for walks by position whose body may change the list (the size is read at each step).
nb::object item_at(nb::handle seq, Py_ssize_t i);

// dict.get(key) as a new reference, or an invalid object when missing; a key's __eq__ that
// raises propagates.
nb::object dict_get(nb::handle dict, nb::handle key);

}  // namespace cx
