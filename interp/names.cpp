// Comparing two names.
#include "interp/names.hpp"

namespace interp {

bool same_name(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

}  // namespace interp
