// Context variables: state that belongs to one logical flow of calls. Each thread, each
// greenlet and each asyncio task has its own value, so calls interleaved on one thread
// never see each other's.
#pragma once

#include "interp/kept.hpp"

namespace interp {

/// A `contextvars.ContextVar` kept for the life of the interpreter, without a default.
class ContextVar {
public:
    /// Makes the variable; its name is what its repr shows.
    void make(const char* name) { var_.keep(require(PyContextVar_New(name, nullptr))); }

    /// The value in the current context (a new reference), or null when it has none.
    [[nodiscard]] Ref get() const {
        PyObject* value = nullptr;
        require_status(PyContextVar_Get(var_.get(), nullptr, &value));
        return Ref::steal(value);
    }
    /// Sets the value in the current context; returns the token that resets it.
    [[nodiscard]] Ref set(PyObject* value) const { return require(PyContextVar_Set(var_.get(), value)); }
    /// Puts back the value that the `set` which gave `token` replaced.
    void reset(PyObject* token) const { require_status(PyContextVar_Reset(var_.get(), token)); }

private:
    Kept var_;
};

}  // namespace interp
