#include "cx/gil.hpp"

#include <unistd.h>

namespace cx::gil {

void park() noexcept {
    for (;;) ::pause();
}

void retake(PyThreadState* saved) noexcept {
    parked_on_exit([&] { PyEval_RestoreThread(saved); });
}

PyGILState_STATE ensure() noexcept {
    return parked_on_exit([] { return PyGILState_Ensure(); });
}

}  // namespace cx::gil
