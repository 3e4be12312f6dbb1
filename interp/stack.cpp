// Reading the running thread's stack bounds, and the stack guard that checks against them.
#include "interp/stack.hpp"

#include <pthread.h>

#include <algorithm>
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

}  // namespace

int check_stack() {
    // The frame's own address, not a local's: AddressSanitizer may move locals to a fake stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    StackBounds& b = bounds;
    if (!b.read) read_bounds(b);
    if (here < b.low || here >= b.high) return 0;
    // A thread made with a stack smaller than four margins keeps a quarter of it instead,
    // so that it can still call in at all.
    const std::uintptr_t margin = std::min<std::uintptr_t>(stack_margin, (b.high - b.low) / 4);
    if (here - b.low >= margin) return 0;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return -1;
}

}  // namespace interp
