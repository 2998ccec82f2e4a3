/*
 * Turns the bytes of a YAML file into Python objects in stages: decode the text, compose the node
 * graph, check the graph, then construct the values. The check comes before construction, so a
 * recursive or oversized document is refused while it is still a graph of nodes. When construction
 * fails, a second walk tries the scalars one by one to find the key path to blame. Both walks keep
 * an explicit stack of frames, which also supplies the path for the error text. Failures found
 * here leave through raise_error; the parser's own errors pass through load and are wrapped in
 * load_file.
 */
#include "cx/yamldoc.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cx::yamldoc {
namespace {

// CSafeLoader exists only where PyYAML was built with libyaml; SafeLoader is the pure Python
// fallback.
nb::object loader_class() {
    nb::handle yaml = mod<"yaml">();
    nb::object fast = attr_opt(yaml, id<"CSafeLoader">());
    return fast.is_valid() ? fast : attr(yaml, id<"SafeLoader">());
}

nb::object text_of(nb::handle exc) { return checked(PyObject_Str(exc.ptr())); }

enum class Kind { Scalar, Sequence, Mapping };

// Compares exact types, so a node that is neither a SequenceNode nor a MappingNode itself, a
// subclass included, counts as a scalar.
Kind kind_of(nb::handle node) {
    if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject*>(mod_attr<"yaml.nodes", "SequenceNode">().ptr()))
        return Kind::Sequence;
    if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject*>(mod_attr<"yaml.nodes", "MappingNode">().ptr()))
        return Kind::Mapping;
    return Kind::Scalar;
}

// The children of a collection node in document order: a sequence's items, or a mapping's keys
// and values alternately.
struct Frame {
    nb::object node;
    nb::object items;  // node.value: a list of nodes, or of (key, value) node pairs
    bool mapping = false;
    Py_ssize_t next = 0;  // child index (mappings: 2 * pair + 0 for the key, 1 for the value)
    // Starts at 1 for the collection itself; each scalar adds 1, so [a, b] ends at 3.
    std::uint64_t size = 1;
    std::string label;  // how the parent reaches this node: "name" or "[i]"
};

// The key path of a position: the labels of the open frames below the root, then `last`.
std::string key_path(const std::vector<Frame>& stack, const std::string& last) {
    std::string out;
    auto add = [&out](const std::string& label) {
        if (label.empty()) return;
        // An index follows its parent without a dot: the labels "tools", "[2]" and "name" give
        // tools[2].name.
        if (!out.empty() && label[0] != '[') out += '.';
        out += label;
    };
    for (size_t i = 1; i < stack.size(); ++i) add(stack[i].label);
    add(last);
    return out;
}

// The label of child `i` of `f`, and the child itself.
nb::object child_of(const Frame& f, Py_ssize_t i, std::string& label) {
    if (!f.mapping) {
        // Characters appended one call at a time: g++ 12 misreads copies of short literals into
        // a string as overlapping (-Wrestrict).
        label.assign(1, '[');
        label += std::to_string(i);
        label += ']';
        return nb::borrow(PyList_GET_ITEM(f.items.ptr(), i));
    }
    // Keys and values share one running index: child 5 is in pair 2 (5 / 2) and is its value (5 %
    // 2 is 1). Both halves of a pair get the key's text as label, so a fault in either is reported
    // under the same path.
    nb::object pair = nb::borrow(PyList_GET_ITEM(f.items.ptr(), i / 2));
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise(PyExc_TypeError, "unexpected YAML mapping entry");
    nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
    if (kind_of(key) == Kind::Scalar) {
        nb::object text = attr(key, id<"value">());
        if (PyUnicode_Check(text.ptr())) label = utf8(text);
        else label.assign(1, '?');
    } else {
        // A key that is itself a collection has no short text to show.
        label.assign(1, '?');
    }
    return nb::borrow(PyTuple_GET_ITEM(pair.ptr(), i % 2));
}

Py_ssize_t child_count(const Frame& f) {
    const Py_ssize_t n = PyList_GET_SIZE(f.items.ptr());
    return f.mapping ? 2 * n : n;
}

Frame open_frame(nb::object node, Kind kind, std::string label) {
    Frame f;
    f.items = attr(node, id<"value">());
    // The PyList macros used on items do no type check of their own, so anything but a list has to
    // be refused here.
    if (!PyList_Check(f.items.ptr())) raise(PyExc_TypeError, "unexpected YAML node value");
    f.node = std::move(node);
    f.mapping = kind == Kind::Mapping;
    f.label = std::move(label);
    return f;
}

// Refuses recursive aliases, deep nesting and expansion past the bound (see the header).
void check_graph(nb::handle root, nb::handle file) {
    const Kind root_kind = kind_of(root);
    if (root_kind == Kind::Scalar) return;
    // The keys are bare addresses. The root keeps the whole graph alive during the walk, so no
    // address can be reused for another node.
    std::unordered_map<PyObject*, std::uint64_t> sizes;  // expanded size of each finished node
    std::unordered_set<PyObject*> open;                  // the nodes on the current path
    std::vector<Frame> stack;
    stack.push_back(open_frame(nb::borrow(root), root_kind, ""));
    open.insert(root.ptr());
    // Adds `n` values to the open node on top; the error names that node.
    auto add = [&](std::uint64_t n) {
        // Both f.size and n have passed the bound before they meet here, so the sum is at most
        // twice kMaxValues when it is tested.
        Frame& f = stack.back();
        f.size += n;
        if (f.size > kMaxValues)
            raise_error(file, key_path(stack, ""),
                        "the document expands to more than " + std::to_string(kMaxValues) +
                            " values once its aliases are expanded");
    };
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= child_count(f)) {
            // Copied out because f refers to the frame that pop_back destroys; the size is then
            // added to the parent, which is the new top.
            const std::uint64_t size = f.size;
            sizes[f.node.ptr()] = size;
            open.erase(f.node.ptr());
            stack.pop_back();
            if (!stack.empty()) add(size);
            continue;
        }
        std::string label;
        // The index moves on before the child is opened, so the walk resumes at the next sibling.
        // The push_back below may move the frames, after which f must not be used.
        nb::object child = child_of(f, f.next++, label);
        const Kind kind = kind_of(child);
        if (kind == Kind::Scalar) {
            add(1);
            continue;
        }
        // A finished node met again through an alias adds its full size without a second walk, so
        // the work follows the nodes written while the count follows the expansion. A list of ten
        // scalars has size 11; a list naming it ten times has 1 + 10 * 11 = 111.
        if (auto done = sizes.find(child.ptr()); done != sizes.end()) {
            add(done->second);
            continue;
        }
        // An alias to a node still on the path leads back to its own ancestor; one to a finished
        // node was dealt with above.
        if (open.count(child.ptr()))
            raise_error(file, key_path(stack, label), "an alias is used inside its own anchor (a recursive alias)");
        // The root counts as the first level, and the test comes before the push, so at most
        // kMaxDepth collections are open at once.
        if (stack.size() >= kMaxDepth)
            raise_error(file, key_path(stack, label), "nested more than " + std::to_string(kMaxDepth) + " levels deep");
        open.insert(child.ptr());
        stack.push_back(open_frame(std::move(child), kind, std::move(label)));
    }
}

// After a conversion failed: the first scalar the loader cannot convert, raised with its key path.
[[noreturn]] void name_bad_scalar(nb::handle root, nb::handle file, nb::handle failure) {
    // A loader of its own, so the trial conversions stay apart from the one whose construction
    // failed.
    nb::object probe = call(loader_class(), nb::str(""));
    // Collections already entered; an alias to one is skipped, because its scalars were tried the
    // first time.
    std::unordered_set<PyObject*> seen;
    std::vector<Frame> stack;
    auto try_scalar = [&](nb::handle node, const std::string& at) {
        PyObject* r = PyObject_CallMethodOneArg(probe.ptr(), id<"construct_object">().ptr(), node.ptr());
        if (r) {
            Py_DECREF(r);
            return;
        }
        // KeyboardInterrupt and the like are not faults of the document and pass on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        nb::python_error e;
        raise_error(file, at, "the value cannot be read: " + utf8(text_of(e.value())), e.value());
    };
    const Kind root_kind = kind_of(root);
    if (root_kind == Kind::Scalar) {
        try_scalar(root, "");
    } else {
        stack.push_back(open_frame(nb::borrow(root), root_kind, ""));
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next >= child_count(f)) {
                stack.pop_back();
                continue;
            }
            std::string label;
            nb::object child = child_of(f, f.next++, label);
            const Kind kind = kind_of(child);
            if (kind == Kind::Scalar) {
                try_scalar(child, key_path(stack, label));
            } else if (seen.insert(child.ptr()).second) {
                stack.push_back(open_frame(std::move(child), kind, std::move(label)));
            }
        }
    }
    // Each scalar converts on its own, so the original failure is reported for the document as a
    // whole, without a key.
    raise_error(file, "", "the document cannot be read: " + utf8(text_of(failure)), failure);
}

}  // namespace

void raise_error(nb::handle file, const std::string& key, const std::string& message, nb::handle cause) {
    nb::handle cls = mod_attr<"corvexa.templates.manager", "TemplateConfigError">();
    // An empty key stands for the whole document: the key attribute becomes None and the text
    // leaves out the key part.
    nb::object key_text = key.empty() ? nb::object(nb::none()) : nb::object(nb::str(key.c_str(), key.size()));
    nb::object where = key.empty() ? nb::str(": ") : nb::str((": key '" + key + "': ").c_str());
    nb::object text = concat({file, where, nb::str(message.c_str(), message.size())});
    nb::object exc = call(cls, text);
    set_attr(exc, id<"path">(), file);
    set_attr(exc, id<"key">(), key_text);
    // PyException_SetCause takes over a reference, hence the new one that is released to it.
    if (cause.is_valid()) PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

nb::object load(nb::handle text, nb::handle file) {
    nb::object loader = call(loader_class(), text);
    struct Dispose {
        nb::handle loader;
        ~Dispose() {
            PyObject *type, *value, *trace;
            // A pending Python error is set aside while dispose runs and put back afterwards; a
            // failure of dispose itself is dropped so that it cannot replace the real one.
            PyErr_Fetch(&type, &value, &trace);
            PyObject* r = PyObject_CallMethodNoArgs(loader.ptr(), id<"dispose">().ptr());
            if (!r) PyErr_Clear();
            Py_XDECREF(r);
            PyErr_Restore(type, value, trace);
        }
    } dispose{loader};
    nb::object node;
    try {
        node = call_method(loader, id<"get_single_node">());
    } catch (nb::python_error& e) {
        // Deep nesting can exhaust the interpreter's recursion limit while composing, before
        // check_graph has a graph to measure, so it is reported in the same words.
        if (e.matches(PyExc_RecursionError))
            raise_error(file, "", "nested more than " + std::to_string(kMaxDepth) + " levels deep", e.value());
        throw;
    }
    // A stream without any document gives no node and loads as None.
    if (node.is_none()) return nb::none();
    check_graph(node, file);
    try {
        return call_method(loader, id<"construct_document">(), node);
    } catch (nb::python_error& e) {
        // YAML errors go up to load_file, which adds the file. What remains is typically a plain
        // Python error from a scalar, such as the ValueError for a timestamp with month 13, and
        // that one needs its key path found.
        if (e.matches(attr(mod<"yaml">(), id<"YAMLError">())) || !e.matches(PyExc_Exception)) throw;
        name_bad_scalar(node, file, e.value());
    }
}

nb::object load_file(std::string_view bytes, nb::handle file) {
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text.is_valid()) {
        // The default constructor takes over the decoding error that Python has pending, so it can
        // serve as the cause.
        nb::python_error e;
        raise_error(file, "", "the file is not valid UTF-8 text", e.value());
    }
    try {
        return load(text, file);
    } catch (nb::python_error& e) {
        if (!e.matches(attr(mod<"yaml">(), id<"YAMLError">()))) throw;
        raise_error(file, "", "invalid YAML: " + utf8(checked(PyObject_Str(e.value().ptr()))), e.value());
    }
}

}  // namespace cx::yamldoc
