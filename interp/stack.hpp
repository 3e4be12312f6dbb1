// The stack guard of the interpreter layer's entry points: the stack left on the running
// thread, measured against its own bounds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace interp {

/// The stack that must remain below an entry point's frame for it to go on. What runs
/// between two checks is one level of re-entry, the layer's frames and CPython's (format
/// -> `__format__` -> call): about 1.5 KiB on x86-64, so 64 KiB covers some forty of them,
/// and leaves the code that meets the RecursionError room to handle it (logging a deep
/// traceback takes under 40 KiB). AddressSanitizer's redzones make a level about three
/// times larger (4 to 5 KiB); its margin is four times as large.
#if defined(TRELVO_SANITIZE) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t stack_margin = std::size_t{256} << 10;
#else
inline constexpr std::size_t stack_margin = std::size_t{64} << 10;
#endif

/// Checks that the running thread has `stack_margin` of stack left (a quarter of its
/// stack, if that is less); when it has not, sets RecursionError, as Py_EnterRecursiveCall
/// does, and returns -1. Returns 0 otherwise, and also when the bounds are unknown: when
/// they could not be read, or when the caller runs on a stack of its own outside them (the
/// interpreter's count alone guards then).
///
/// The interpreter's recursion limit counts calls, and one unit of its C budget stands for
/// a CPython frame's worth of stack. A native call uses more than that, and a thread
/// started with `threading.stack_size()` may have far less stack than the main thread, so
/// the count alone would let deep re-entry (a `__format__` that calls a native function
/// again) overflow the stack; the stack pointer against the thread's own bounds holds for
/// any stack size.
int check_stack();

}  // namespace interp
