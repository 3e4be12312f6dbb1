#include "interp/containers.hpp"

#include "interp/calls.hpp"

namespace interp {

Ref get_item(PyObject* mapping, const Name& key, PyObject* fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = nullptr;
        if (require_status(PyDict_GetItemRef(mapping, key.get(), &value)) == 1) return Ref::steal(value);
        return Ref::share(fallback != nullptr ? fallback : Py_None);
    }
    static const Name get{"get"};
    if (fallback == nullptr) return call_method(mapping, get, key.get());
    return call_method(mapping, get, key.get(), fallback);
}

}  // namespace interp
