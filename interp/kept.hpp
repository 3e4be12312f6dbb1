// Objects kept for the life of the interpreter (`Kept`), and the registry that forgets them
// when it finalises.
#pragma once

#include "interp/ref.hpp"

namespace interp {

/// Remembers `slot`, a pointer to an object that this library keeps for the life of the
/// interpreter. When the interpreter finalises, every remembered slot is set to null
/// without releasing (the objects go with the interpreter), so that an interpreter
/// initialised later in the same process (an embedding host) makes its own.
void keep_until_finalisation(PyObject** slot);

/// Forgets every remembered object (see keep_until_finalisation); the interpreter is gone.
void forget_kept_objects() noexcept;

/// A reference kept for the life of the interpreter: for the process-wide state of a module
/// that is initialised once per interpreter lifetime, where a static destructor would run
/// after the interpreter is gone. It is let go of only when the state it belongs to is
/// abandoned (a failed import), and forgotten, not released, when the interpreter finalises.
class Kept {
public:
    Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    Kept(Kept&&) = delete;
    Kept& operator=(Kept&&) = delete;
    ~Kept() = default;

    void keep(Ref ref) {
        keep_until_finalisation(&p_);
        p_ = ref.release();
    }
    /// Lets go of the reference early (only when the state it belongs to is abandoned).
    void drop() { Py_CLEAR(p_); }
    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace interp
