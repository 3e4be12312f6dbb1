// The registry of kept objects, forgotten (not released) when the interpreter finalises.
#include "interp/kept.hpp"

#include <vector>

namespace interp {

namespace {

std::vector<PyObject**>& kept_slots() {
    static std::vector<PyObject**> slots;
    return slots;
}

}  // namespace

void keep_until_finalisation(PyObject** slot) { kept_slots().push_back(slot); }

void forget_kept_objects() noexcept {
    for (PyObject** slot : kept_slots()) *slot = nullptr;
    kept_slots().clear();
}

}  // namespace interp
