#include "cx/gil.hpp"

#include <nanobind/nanobind.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#if defined(__linux__) && defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#define CX_GIL_REDIRECT 1
#endif

namespace cx::gil {
namespace {

// The threads parked for good, for the whole process: every native module of the package has
// its own copy of this library, and all of them use the one made by corvexa._core.
struct Parking {
    static constexpr unsigned kSlots = 1024;  // past that, a parked owner is waited on as any other
    std::atomic<unsigned> count{0};
    std::atomic<unsigned long> ids[kSlots] = {};
};

Parking g_own;
std::atomic<Parking*> g_parking{&g_own};

constexpr const char* kCapsule = "corvexa._core._parking";

unsigned long self_id() noexcept { return static_cast<unsigned long>(::pthread_self()); }


#ifdef CX_GIL_REDIRECT
#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#else
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// Where the interpreter ends a thread that asks for the GIL once it is finalizing (3.10 to 3.13:
// PyThread_exit_thread -> pthread_exit). Parking there, before any frame is unwound, covers
// every call from native code into Python code at once: coroutines, catch handlers, raw calls.
extern "C" [[noreturn]] void cx_parking_pthread_exit(void* value) {
    if (finalizing()) park();
    ::pthread_exit(value);
}

struct Target {
    const void* code;  // an address inside the interpreter's object
    bool done = false;
};

// Dynamic-section addresses are relocated in place by the loader for most objects; not for all.
std::uintptr_t at(std::uintptr_t base, std::uintptr_t value) { return value < base ? value + base : value; }

int redirect_in(dl_phdr_info* info, std::size_t, void* data) {
    auto* target = static_cast<Target*>(data);
    const auto base = static_cast<std::uintptr_t>(info->dlpi_addr);
    const auto code = reinterpret_cast<std::uintptr_t>(target->code);
    const ElfW(Phdr)* dynamic = nullptr;
    const ElfW(Phdr)* relro = nullptr;
    bool inside = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && code >= base + ph.p_vaddr && code < base + ph.p_vaddr + ph.p_memsz) inside = true;
        if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
        if (ph.p_type == PT_GNU_RELRO) relro = &ph;
    }
    if (!inside) return 0;
    if (!dynamic) return 1;
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    bool rela_plt = true;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(base + dynamic->p_vaddr); d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(base, d->d_un.d_ptr)); break;
            case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(base, d->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(base, d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_PLTREL: rela_plt = d->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(base, d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (!symtab || !strtab || !rela_plt) return 1;
    const long page = ::sysconf(_SC_PAGESIZE);
    for (int t = 0; t < 2; ++t) {
        if (!tables[t]) continue;
        for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            const auto type = static_cast<unsigned>(ELF64_R_TYPE(r.r_info));
            if (type != kJumpSlot && type != kGlobDat) continue;
            if (std::strcmp(strtab + symtab[ELF64_R_SYM(r.r_info)].st_name, "pthread_exit") != 0) continue;
            const std::uintptr_t slot = base + r.r_offset;
            void* first = reinterpret_cast<void*>(slot & ~static_cast<std::uintptr_t>(page - 1));
            if (::mprotect(first, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) return 1;
            __atomic_store_n(reinterpret_cast<void**>(slot), reinterpret_cast<void*>(&cx_parking_pthread_exit),
                             __ATOMIC_RELEASE);
            // The loader made the RELRO pages (whole pages only) read-only again after relocating.
            if (relro) {
                const std::uintptr_t lo = (base + relro->p_vaddr) & ~static_cast<std::uintptr_t>(page - 1);
                const std::uintptr_t hi = (base + relro->p_vaddr + relro->p_memsz) & ~static_cast<std::uintptr_t>(page - 1);
                if (slot >= lo && slot < hi) ::mprotect(first, static_cast<std::size_t>(page), PROT_READ);
            }
            target->done = true;
        }
    }
    return 1;
}
#endif

bool redirect_thread_end() noexcept {
#if defined(CX_GIL_REDIRECT) && PY_VERSION_HEX < 0x030E0000
    Target target{reinterpret_cast<const void*>(&PyThread_exit_thread)};
    dl_iterate_phdr(redirect_in, &target);
    return target.done;
#else
    return false;  // 3.14 parks such threads itself; elsewhere the catch-based parking remains
#endif
}

bool g_redirected = false;

}  // namespace

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

void raise_owner_parked() {
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_SetString(PyExc_PythonFinalizationError, OwnerParked().what());
#else
    PyErr_SetString(PyExc_RuntimeError, OwnerParked().what());
#endif
    throw nanobind::python_error();
}

void park() noexcept {
    Parking* p = g_parking.load(std::memory_order_acquire);
    const unsigned i = p->count.fetch_add(1, std::memory_order_acq_rel);
    if (i < Parking::kSlots) p->ids[i].store(self_id(), std::memory_order_release);
    // What the thread holds is never released: at the end that is no leak of the bindings.
    nanobind::set_leak_warnings(false);
    for (;;) ::pause();
}

bool parked(unsigned long thread) noexcept {
    if (!thread) return false;
    Parking* p = g_parking.load(std::memory_order_acquire);
    unsigned n = p->count.load(std::memory_order_acquire);
    if (n > Parking::kSlots) n = Parking::kSlots;
    for (unsigned i = 0; i < n; ++i)
        if (p->ids[i].load(std::memory_order_acquire) == thread) return true;
    return false;
}

void retake(PyThreadState* saved) noexcept {
    parked_on_exit([&] { PyEval_RestoreThread(saved); });
}

PyGILState_STATE ensure() noexcept {
    return parked_on_exit([] { return PyGILState_Ensure(); });
}

bool install(PyObject* core) noexcept {
    PyObject* capsule = PyCapsule_New(&g_own, kCapsule, nullptr);
    if (!capsule || PyObject_SetAttrString(core, "_parking", capsule) != 0) {
        Py_XDECREF(capsule);
        return false;
    }
    Py_DECREF(capsule);
    g_redirected = redirect_thread_end();
    return true;
}

bool thread_end_redirected() noexcept { return g_redirected; }

void join(const char* module) noexcept {
    if (std::strcmp(module, "_core") == 0) return;
    PyObject* core = PyImport_ImportModule("corvexa._core");
    PyObject* capsule = core ? PyObject_GetAttrString(core, "_parking") : nullptr;
    void* shared = capsule ? PyCapsule_GetPointer(capsule, kCapsule) : nullptr;
    Py_XDECREF(capsule);
    Py_XDECREF(core);
    if (shared) g_parking.store(static_cast<Parking*>(shared), std::memory_order_release);
    else PyErr_Clear();  // a module built apart from the package (test probes) keeps its own
}

// ----- OwnedMutex -----------------------------------------------------------------------------

void OwnedMutex::lock() {
    if (!m_.try_lock()) {
        // Waited in steps: an owner that the interpreter's exit parks meanwhile never lets go.
        while (!m_.try_lock_for(std::chrono::milliseconds(20)))
            if (parked(owner_.load(std::memory_order_acquire))) throw OwnerParked();
    }
    owner_.store(self_id(), std::memory_order_release);
}

bool OwnedMutex::try_lock() noexcept {
    if (!m_.try_lock()) return false;
    owner_.store(self_id(), std::memory_order_release);
    return true;
}

void OwnedMutex::unlock() noexcept {
    owner_.store(0, std::memory_order_release);
    m_.unlock();
}

const char* OwnerParked::what() const noexcept {
    return "a lock is held by a thread that the interpreter's exit stopped for good; it is never released";
}

}  // namespace cx::gil
