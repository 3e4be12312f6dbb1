// Exceptions handled in C++: taking a raised error out of the error indicator, and chaining
// one error to another as Python's `except` blocks do.
#pragma once

#include "interp/ref.hpp"

namespace interp {

/// Takes the current error out of the error indicator (which is then clear).
[[nodiscard]] inline Ref take_error() noexcept { return Ref::steal(PyErr_GetRaisedException()); }

/// Runs `body` and returns the Python error it raised, taken out of the error indicator,
/// or null when it raised none. The caller handles the error after the C++ handler has
/// ended, never inside it: Python code run inside a handler can switch to another
/// greenlet on the same thread, and the C++ runtime's record of the exceptions being
/// handled is per thread, so a handler ending in that greenlet would end this one's.
template <class Body>
[[nodiscard]] Ref error_from(Body&& body) {
    bool failed = false;
    try {
        body();
    } catch (const PythonError&) {
        failed = true;
    }
    if (!failed) return {};
    return take_error();
}

/// `error` with `handled` as its context, as an error raised while handling an exception
/// in an `except` block would have it.
[[nodiscard]] Ref with_context(Ref error, Ref handled);

/// Raises `error` with `handled` as its context (see with_context).
[[noreturn]] void raise_with_context(Ref error, Ref handled);

}  // namespace interp
