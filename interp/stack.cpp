#include "interp/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace interp {
namespace {

/// The running thread's stack, read once per thread: [low, high), grows down from high.
/// Greenlets switch by copying slices of the same thread's stack region, so the bounds
/// hold for them too.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool read = false;  // read (or tried: low == high == 0 when the bounds are unknown)
};

thread_local StackBounds bounds;

/// The thread's bounds through glibc: a thread's are those it was created with; the main
/// thread's come from RLIMIT_STACK at the time of the first call on it.
void read_bounds(StackBounds& b) {
    b.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size != 0) {
        b.low = reinterpret_cast<std::uintptr_t>(address);
        b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
}

/// The bytes of stack left below the caller's frame, or -1 when they cannot be known.
Py_ssize_t stack_left() {
    // The frame's own address, not a local's: AddressSanitizer may move locals to a fake stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    StackBounds& b = bounds;
    if (!b.read) read_bounds(b);
    if (here < b.low || here >= b.high) return -1;
    const std::uintptr_t left = here - b.low;
    return left < static_cast<std::uintptr_t>(PY_SSIZE_T_MAX) ? static_cast<Py_ssize_t>(left) : PY_SSIZE_T_MAX;
}

}  // namespace

int check_stack() {
    const Py_ssize_t left = stack_left();
    if (left < 0 || static_cast<std::size_t>(left) >= stack_margin) return 0;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return -1;
}

}  // namespace interp
