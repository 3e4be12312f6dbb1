// Owned references (`Ref`), the deferring of releases while an exception unwinds, and the
// layer's one error convention: a thrown PythonError that an entry point's `boundary` turns
// into a null return, so that no C++ exception reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace interp {

/// Thrown after a CPython call failed; the Python error indicator is set. A failed C API
/// call leaves the indicator set, the layer throws this, and every entry point from the
/// interpreter (see `boundary`) catches it and returns null.
struct PythonError {};

/// Releases that were due while an exception unwound the stack.
///
/// Releasing a reference can run Python code (a `__del__`), and Python code can end the
/// thread: at interpreter shutdown CPython ends a thread that tries to take the GIL back
/// with pthread_exit, which unwinds the C++ frames with a forced-unwind exception. So:
///  * a Ref is released only by a thread that holds the interpreter; a thread being ended
///    lets go of nothing (its objects belong to an interpreter that is going away);
///  * a Ref destroyed while an exception unwinds the stack does not release at once: the
///    release waits until an entry point's `boundary` has caught the exception, since a
///    thread ended inside a release during unwinding would terminate the process;
///  * destructors and every frame the forced unwind crosses are not noexcept, and no
///    handler catches it (`boundary` has no catch-all: the layer's own exceptions are
///    PythonError and those of the standard library).
/// The waiting releases are kept in one list per thread, not per entry point: greenlets
/// interleave calls on one thread, so the entry point that finishes next need not be the
/// one that deferred, and it releases everything pending there.
class DeferredReleases {
public:
    /// Releases `p` now if that is safe, later if an exception is unwinding, or never if
    /// this thread no longer holds the interpreter.
    static void release(PyObject* p) {
        if (PyThreadState_GetUnchecked() == nullptr) return;  // the thread is being ended
        if (std::uncaught_exceptions() == 0) {
            Py_DECREF(p);
            return;
        }
        try {
            pending().push_back(p);
        } catch (const std::bad_alloc&) {
            // No memory to defer it: keeping the object alive is the safe failure.
        }
    }

    /// Releases everything deferred on this thread, last deferred first. A release may run
    /// Python code that defers or releases more, or switches to another greenlet that
    /// releases some itself: each object is taken off the list before it is released.
    static void release_pending() {
        if (std::uncaught_exceptions() != 0) return;  // still unwinding: the next boundary does it
        std::vector<PyObject*>& list = pending();
        while (!list.empty()) {
            PyObject* p = list.back();
            list.pop_back();
            Py_DECREF(p);
        }
    }

private:
    /// What is still pending when a thread ends (one being ended at shutdown) is forgotten.
    static std::vector<PyObject*>& pending() {
        static thread_local std::vector<PyObject*> list;
        return list;
    }
};

/// An owned reference to a Python object (possibly null).
///
/// Ownership rules:
///  * A raw `PyObject*` is always *borrowed*: whoever hands it over keeps the reference,
///    and the receiver must not release it. Functions taking or returning `PyObject*`
///    never transfer ownership.
///  * An owned (strong) reference only ever travels as a `Ref`, made either by
///    `Ref::steal(p)` (takes over a new reference that a C API call returned) or by
///    `Ref::share(p)` (adds a reference to a borrowed pointer), so every call site says
///    which. There is no implicit conversion from or to `PyObject*`.
///  * A reference held for the life of the interpreter is a `Kept` (see interp/kept.hpp).
class Ref {
public:
    Ref() noexcept = default;
    /// Takes over a new reference.
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Adds a reference to a borrowed pointer.
    [[nodiscard]] static Ref share(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Assignments release the old object, which may run Python code (see DeferredReleases).
    Ref& operator=(const Ref& other) {  // NOLINT(bugprone-unhandled-self-assignment): copy first
        Ref copy(other);
        std::swap(p_, copy.p_);
        return *this;
    }
    Ref& operator=(Ref&& other) {  // NOLINT(performance-noexcept-move-constructor)
        Ref taken(std::move(other));
        std::swap(p_, taken.p_);
        return *this;
    }
    ~Ref() noexcept(false) {
        if (p_ != nullptr) DeferredReleases::release(p_);
    }

    /// The object, borrowed from this handle.
    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    /// Gives the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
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

/// Runs `body` (returning a Ref) at an entry point from the interpreter: a PythonError or
/// a standard library exception becomes a Python error and a null result. There is no
/// catch-all, so that the forced unwind of a thread being ended passes through (it must
/// not be caught, and no frame it crosses may be noexcept).
template <class Body>
PyObject* boundary(Body&& body) {
    try {
        Ref result = body();
        DeferredReleases::release_pending();
        return result.release();
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    DeferredReleases::release_pending();
    return nullptr;
}

/// Like `boundary`, for entry points that return 0 or -1.
template <class Body>
int status_boundary(Body&& body) {
    PyObject* result = boundary([&] {
        body();
        return Ref::share(Py_None);
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace interp
