// Writes the setup guide that ships inside the package into a project, for people who
// installed the package and have no copy of its sources. Command line: corvexa-setup [output].
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <cerrno>
#include <fcntl.h>

namespace nb = nanobind;

namespace {

// Copies the guide packaged with corvexa to a file of the user's choice and prints, in Portuguese,
// where it went. setup checks the argument and reads the guide before it touches the destination,
// so a missing guide leaves no new folder or file behind. It then works out the destination,
// creating parent folders, and writes the text through a temporary file. The command-line entry
// parses one optional argument, calls setup and ends by raising SystemExit.
constexpr const char* kDefaultName = "corvexa_guidewright.md";
constexpr const char* kMissingGuide =
    "Recurso guidewright.md não encontrado. Instale o pacote novamente: pip install corvexa";

// Reads through importlib.resources, which also works when the package is not a plain folder on
// disk. Only FileNotFoundError is replaced by the reinstall message; a decoding error, for
// example, goes up unchanged.
nb::object read_guide() {
    nb::object text;
    bool missing = false;
    try {
        nb::object files = cx::attr(cx::mod<"importlib.resources">(), cx::id<"files">());
        nb::object resource = cx::call_method(cx::call(files, nb::str("corvexa")), cx::id<"joinpath">(),
                                              nb::str("guidewright.md"));
        text = cx::call_method_kw(resource, cx::id<"read_text">(), {}, {{cx::id<"encoding">(), nb::str("utf-8")}});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        // Only a flag is set here, so the new error is raised after the handler has ended and the
        // caught one has been released.
        missing = true;
    }
    if (missing) {
        nb::object error = cx::call(nb::handle(PyExc_FileNotFoundError), nb::str(kMissingGuide));
        // Raised as `from None`: the lookup failure says nothing the message does not.
        PyException_SetCause(error.ptr(), nullptr);
        PyException_SetContext(error.ptr(), nullptr);
        // Python may attach a context again when this is raised while a caller handles another
        // exception; the flag keeps that out of the traceback.
        cx::set_attr(error, cx::id<"__suppress_context__">(), nb::bool_(true));
        cx::raise_object(error);
    }
    return text;
}

// Runs a clean-up step and drops its Python error, so that a failed close or unlink cannot take
// the place of the error being handled. Other C++ exceptions still pass.
template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (nb::python_error&) {
    }
}

nb::object destination_of(nb::handle path) {
    nb::handle path_type = cx::mod_attr<"pathlib", "Path">();
    if (path.is_none()) return cx::call_method(cx::call_method(path_type, cx::id<"cwd">()), cx::id<"joinpath">(),
                                               nb::str(kDefaultName));
    nb::object destination = cx::call(path_type, path);
    // For "docs/setup/guia.md" this creates docs and docs/setup as needed. For a bare "guia.md"
    // the parent is ".", which exist_ok accepts.
    cx::call_method_kw(cx::attr(destination, cx::id<"parent">()), cx::id<"mkdir">(), {},
                       {{cx::id<"parents">(), nb::bool_(true)}, {cx::id<"exist_ok">(), nb::bool_(true)}});
    return destination;
}

// The guide goes through a temporary file beside the destination, then replaces it in one
// step: an interrupted write never leaves a half guide, and a symbolic link at the destination
// is replaced rather than followed out of the project. An existing file keeps its mode.
void write_atomically(nb::handle destination, nb::handle text) {
    nb::handle os = cx::mod<"os">();
    nb::object target = cx::call(cx::attr(os, cx::id<"fspath">()), destination);
    nb::object is_dir = cx::call(cx::attr(cx::attr(os, cx::id<"path">()), cx::id<"isdir">()), target);
    // Checked before anything is written, so a directory is refused without a temporary file
    // having been made. isdir follows links, so a link to a directory is refused too.
    if (cx::truthy(is_dir)) {
        nb::object error = cx::call(nb::handle(PyExc_IsADirectoryError), nb::int_(EISDIR), nb::str("Is a directory"),
                                    target);
        cx::raise_object(error);
    }
    // Encoded before the temporary file exists: text that UTF-8 cannot hold fails with nothing to
    // clean up.
    nb::object data = cx::call_method(text, cx::id<"encode">(), nb::str("utf-8"));
    // The temporary file must share the target's folder, because a rename cannot cross file
    // systems.
    nb::object folder = cx::call(cx::attr(cx::attr(os, cx::id<"path">()), cx::id<"dirname">()), target);
    nb::object name = cx::call(cx::attr(cx::attr(os, cx::id<"path">()), cx::id<"basename">()), target);
    // Eight random bytes give 16 hex digits, so the name has the form .guia.md.<16 digits>.tmp and
    // concurrent runs do not share a file.
    nb::object token = cx::call_method(cx::mod<"secrets">(), cx::id<"token_hex">(), nb::int_(8));
    nb::object tmp = cx::call(cx::attr(cx::attr(os, cx::id<"path">()), cx::id<"join">()), folder,
                              cx::concat({nb::str("."), name, nb::str("."), token, nb::str(".tmp")}));

    nb::object mode = nb::none();
    try {
        nb::object st = cx::call(cx::attr(os, cx::id<"stat">()), target);
        // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. With
        // no existing file, mode stays None.
        mode = nb::int_(nb::cast<long>(cx::attr(st, cx::id<"st_mode">())) & 07777);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }

    // O_EXCL makes the open fail if the name already exists, even as a link, so the write cannot
    // land in a file that was there before.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // The process umask narrows 0666: 022 gives 0644. The open stands outside the try because, if
    // it fails, there is no file of this call to remove.
    nb::object fd = cx::call(cx::attr(os, cx::id<"open">()), tmp, nb::int_(flags), nb::int_(0666));
    try {
        nb::object view = nb::steal(PyMemoryView_FromObject(data.ptr()));
        if (!view.is_valid()) throw nb::python_error();
        Py_ssize_t offset = 0;
        const Py_ssize_t size = nb::len(data);
        // os.write may take fewer bytes than offered, so the offset moves by the count it returns:
        // of 10 bytes with 6 written, the next slice is 6 to 10. Empty data skips the loop and
        // gives an empty file.
        while (offset < size) {
            nb::object rest = cx::checked(PySequence_GetSlice(view.ptr(), offset, size));
            offset += nb::cast<Py_ssize_t>(cx::call(cx::attr(os, cx::id<"write">()), fd, rest));
        }
        // Set before the replace, so the file already has its old mode when it appears under the
        // target name; fchmod is not narrowed by the umask.
        if (!mode.is_none()) cx::call(cx::attr(os, cx::id<"fchmod">()), fd, mode);
        // Flushes the data before the rename; otherwise a system crash could leave the new name
        // pointing at incomplete content.
        cx::call(cx::attr(os, cx::id<"fsync">()), fd);
        cx::call(cx::attr(os, cx::id<"close">()), fd);
        // Tells the handler below that the descriptor is closed. Closing the number again could
        // hit another file that has since been given it.
        fd = nb::none();
        cx::call(cx::attr(os, cx::id<"replace">()), tmp, target);
    } catch (...) {
        // Leave nothing behind; the original error is the one that counts.
        if (!fd.is_none()) quietly([&] { cx::call(cx::attr(os, cx::id<"close">()), fd); });
        quietly([&] { cx::call(cx::attr(os, cx::id<"unlink">()), tmp); });
        throw;
    }
}

nb::str setup(nb::object path) {
    if (!path.is_none() && !PyUnicode_Check(path.ptr())) {
        // Any object with __fspath__ counts as PathLike, while bytes are refused. A result of -1
        // means that the check itself raised.
        int pathlike = PyObject_IsInstance(path.ptr(), cx::mod_attr<"os", "PathLike">().ptr());
        if (pathlike < 0) throw nb::python_error();
        if (!pathlike)
            cx::raise(PyExc_TypeError, "path must be str, os.PathLike or None, not %s", cx::py_type_name(path).c_str());
    }
    nb::object guide = read_guide();
    nb::object destination = destination_of(path);
    write_atomically(destination, guide);
    // Resolved after the write, when a link at the destination has already been replaced, so the
    // result names the new file and not the link's old target.
    nb::object written = nb::str(cx::call_method(destination, cx::id<"resolve">()));
    nb::object line = cx::concat({nb::str("Arquivo criado: "), written,
                                  nb::str(". Compartilhe este arquivo com o Copilot para configurar o projeto "
                                          "conforme o guia.")});
    cx::call(cx::attr(cx::mod<"builtins">(), cx::id<"print">()), line);
    return nb::borrow<nb::str>(written);
}

void main_entry() {
    nb::object parser = cx::call_kw(cx::attr(cx::mod<"argparse">(), cx::id<"ArgumentParser">()), {},
                                    {{cx::id<"description">(), nb::str("Gera o guia de setup do Copilot no projeto.")}});
    // "?" makes the positional argument optional; left out, it is None, and destination_of picks
    // the default name in the current directory.
    cx::call_method_kw(parser, cx::id<"add_argument">(), {nb::str("output")},
                       {{cx::id<"nargs">(), nb::str("?")},
                        {cx::id<"default">(), nb::none()},
                        {cx::id<"help">(), nb::str("Caminho do arquivo de saída (padrão: corvexa_guidewright.md no "
                                                   "diretório atual)")}});
    nb::object args = cx::call_method(parser, cx::id<"parse_args">());
    setup(cx::attr(args, cx::id<"output">()));
    // Reached only when setup succeeded. An error from setup goes up instead, so the command does
    // not end with status 0.
    cx::raise_object(cx::call(nb::handle(PyExc_SystemExit), nb::int_(0)));
}

}  // namespace

CX_MODULE_INIT(guidewright, m) {
    m.doc() = "Writes the package's setup guide into a project (command: corvexa-setup).";
    m.def("setup", &setup, nb::arg("path").none() = nb::none(),
          nb::sig("def setup(path: str | os.PathLike[str] | None = None) -> str"),
          "Escreve o guia de configuração do corvexa, que acompanha o pacote, no projeto do usuário,\n"
          "para ser entregue ao Copilot, que então configura o projeto conforme o guia.\n\n"
          "path: caminho do arquivo a escrever (texto ou objeto de caminho); relativo ao diretório\n"
          "atual. Com None, escreve corvexa_guidewright.md no diretório atual.\n\n"
          "Retorna o caminho absoluto do arquivo escrito, como texto.\n\n"
          "Levanta FileNotFoundError quando o guia não está no pacote instalado (instalação\n"
          "incompleta).");
    m.def("main", &main_entry, nb::sig("def main() -> None"),
          "Entrada do comando corvexa-setup: lê os argumentos da linha de comando, escreve o guia e\n"
          "encerra o processo.");
    cx::publish_builtins(m, {"setup", "main"});
}
