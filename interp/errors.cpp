// Chaining one error to another as an `except` block does, and checking `except` targets.
#include "interp/errors.hpp"

#include <utility>

namespace interp {

Ref with_context(Ref error, Ref handled) {
    // PyException_SetContext takes over the reference, hence the release. The same object is
    // skipped, since it would become its own context.
    if (error.get() != handled.get()) PyException_SetContext(error.get(), handled.release());
    return error;
}

void require_except_target(PyObject* target) {
    bool valid = PyExceptionClass_Check(target);
    if (PyTuple_Check(target)) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(target, i));
        }
    }
    if (!valid) raise_error(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
}

void raise_with_context(Ref error, Ref handled) {
    raise(with_context(std::move(error), std::move(handled)));
}

}  // namespace interp
