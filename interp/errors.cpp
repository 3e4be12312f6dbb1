#include "interp/errors.hpp"

#include <utility>

namespace interp {

Ref with_context(Ref error, Ref handled) {
    if (error.get() != handled.get()) PyException_SetContext(error.get(), handled.release());
    return error;
}

void raise_with_context(Ref error, Ref handled) {
    PyErr_SetRaisedException(with_context(std::move(error), std::move(handled)).release());
    throw PythonError{};
}

}  // namespace interp
