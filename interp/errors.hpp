// Exceptions handled in C++: raising, taking a raised error out of the error indicator,
// matching it as an `except` clause does, and chaining one error to another as Python's
// `except` blocks do.
#pragma once

#include "interp/ref.hpp"

#include <exception>
#include <new>

#include <utility>

namespace interp {

/// Takes the current error out of the error indicator (which is then clear).
[[nodiscard]] inline Ref take_error() noexcept { return Ref::steal(PyErr_GetRaisedException()); }

/// Puts `error` back into the error indicator (what take_error took), throwing nothing.
inline void restore_error(Ref error) noexcept { PyErr_SetRaisedException(error.release()); }

/// Raises `error` again (`raise error`), as the current error.
[[noreturn]] inline void raise(Ref error) {
    restore_error(std::move(error));
    throw PythonError{};
}

/// Raises a new `type(message)`.
[[noreturn]] inline void raise_error(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

/// Raises a new `type` whose message is `format` (PyUnicode_FromFormat's codes) filled in.
template <class... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw PythonError{};
}

/// Whether `error` (an exception object) is caught by `except target`.
[[nodiscard]] inline bool matches(PyObject* error, PyObject* target) noexcept {
    return PyErr_GivenExceptionMatches(error, target) != 0;
}

/// Raises TypeError, as `except` does, unless `target` is an exception class or a tuple
/// of exception classes.
void require_except_target(PyObject* target);

/// Runs `body` and returns the Python error it raised, taken out of the error indicator,
/// or null when it raised none; a standard library exception comes back as the Python
/// error `boundary` would make of it (MemoryError for bad_alloc), so that the caller's
/// clean-up runs for it too. The forced unwind of a thread being ended passes (no
/// catch-all). The caller handles the error after the C++ handler has ended, never inside
/// it: Python code run inside a handler can switch to another greenlet on the same thread,
/// and the C++ runtime's record of the exceptions being handled is per thread, so a
/// handler ending in that greenlet would end this one's.
template <class Body>
[[nodiscard]] Ref error_from(Body&& body) {
    bool failed = false;
    try {
        body();
    } catch (const PythonError&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failed = true;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        failed = true;
    }
    if (!failed) return {};
    return take_error();
}

/// `try: body() except Exception as error: return error`: runs `body` and returns the
/// `Exception` it raised, or null when it raised none. Anything else it raises (a
/// KeyboardInterrupt, SystemExit) goes on.
template <class Body>
[[nodiscard]] Ref catch_exception(Body&& body) {
    Ref error = error_from(std::forward<Body>(body));
    if (error && !matches(error.get(), PyExc_Exception)) raise(std::move(error));
    return error;
}

/// `error` with `handled` as its context, as an error raised while handling an exception
/// in an `except` block would have it.
[[nodiscard]] Ref with_context(Ref error, Ref handled);

/// Raises `error` with `handled` as its context (see with_context).
[[noreturn]] void raise_with_context(Ref error, Ref handled);

}  // namespace interp
