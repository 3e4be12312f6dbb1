// Owned references and the one error convention of the interpreter layer.
//
// Ownership rules:
//  * A raw `PyObject*` is always *borrowed*: whoever hands it over keeps the reference,
//    and the receiver must not release it. Functions taking or returning `PyObject*`
//    never transfer ownership.
//  * An owned (strong) reference only ever travels as a `Ref`. A Ref is made either by
//    `Ref::steal(p)` (takes over a new reference that a C API call returned) or by
//    `Ref::share(p)` (adds a reference to a borrowed pointer), so every call site says
//    which. There is no implicit conversion from or to `PyObject*`.
//  * `Kept` holds a reference for the rest of the process and never releases it: it is
//    for the process-wide state of a module that is initialised once per process, where
//    a static destructor would run after the interpreter is gone.
//
// Errors: a failed C API call leaves the Python error indicator set; the layer turns that
// into a thrown `PythonError`, and every entry point from the interpreter (see
// `boundary`) catches it and returns null, so no C++ exception reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace interp {

/// Thrown after a CPython call failed; the Python error indicator is set.
struct PythonError {};

/// An owned reference to a Python object (possibly null).
class Ref {
public:
    Ref() noexcept = default;
    /// Takes over a new reference.
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Adds a reference to a borrowed pointer.
    [[nodiscard]] static Ref share(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(const Ref& other) noexcept {
        Ref copy(other);
        std::swap(p_, copy.p_);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref taken(std::move(other));
        std::swap(p_, taken.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    /// The object, borrowed from this handle.
    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    /// Gives the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

/// A reference kept for the life of the process (never released, see the file comment).
class Kept {
public:
    void keep(Ref ref) noexcept { p_ = ref.release(); }
    /// Lets go of the reference early (only when the state it belongs to is abandoned).
    void drop() noexcept { Py_CLEAR(p_); }
    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

/// A new reference from a C API call, or PythonError when the call failed (returned null).
[[nodiscard]] inline Ref require(PyObject* new_reference) {
    if (new_reference == nullptr) throw PythonError{};
    return Ref::steal(new_reference);
}

/// The status of a C API call that returns -1 on failure.
inline int require_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

/// Runs `body` (returning a Ref) at an entry point from the interpreter: any C++ exception
/// becomes a Python error and a null result.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

/// Like `boundary`, for entry points that return 0 or -1.
template <class Body>
int status_boundary(Body&& body) noexcept {
    PyObject* result = boundary([&] {
        body();
        return Ref::share(Py_None);
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace interp
