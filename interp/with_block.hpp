// The `with` statement, driven from C++: a `with` block around a context manager.
#pragma once

#include "interp/ref.hpp"

namespace interp {

/// The protocol of a `with` block around `manager`: `__enter__` and `__exit__` are looked
/// up on its type when the block starts and bound to it, as the `with` statement does.
class WithBlock {
public:
    /// Looks up `__enter__`, then `__exit__` (TypeError when either is missing).
    explicit WithBlock(PyObject* manager);
    /// Calls `__enter__`; its result is what `as` binds.
    [[nodiscard]] Ref enter() const;
    /// Leaves the block at its end: `__exit__(None, None, None)`.
    void exit() const;
    /// Leaves the block with `error` escaping it: `__exit__(type, value, traceback)`.
    /// Returns only when `__exit__` swallowed the error; otherwise raises it again (or
    /// what `__exit__` raised, with `error` as its context).
    void exit_with_error(Ref error) const;

private:
    Ref enter_;
    Ref exit_;
};

}  // namespace interp
