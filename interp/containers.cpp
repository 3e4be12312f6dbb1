// The container helpers of containers.hpp that are not inline: wrapped indexing, filled
// lists and tuples, and mapping lookups.
#include "interp/containers.hpp"

#include "interp/calls.hpp"
#include "interp/errors.hpp"

namespace interp {

Ref item_at_wrapped(PyObject* sequence, Py_ssize_t i) {
    const Py_ssize_t count = length(sequence);
    // Must come before the remainder below, since dividing by zero is undefined in C++.
    if (count == 0) raise_error(PyExc_ZeroDivisionError, "integer modulo by zero");
    // C++ keeps the sign of i: for i = -4 and three items this gives -1 where Python gives 2, and
    // a list finds its last item either way.
    Ref position = require(PyLong_FromSsize_t(i % count));
    return require(PyObject_GetItem(sequence, position.get()));
}

namespace {
// Expects a new container with exactly one slot per item, since the SET_ITEM macros neither check
// bounds nor release an old entry.
Ref filled(Ref container, std::initializer_list<Ref> items, bool list) {
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        // Elements of an initializer_list are const, so their references cannot be moved out.
        PyObject* owned = Py_NewRef(item.get());
        if (list) {
            PyList_SET_ITEM(container.get(), i++, owned);
        } else {
            PyTuple_SET_ITEM(container.get(), i++, owned);
        }
    }
    return container;
}
}  // namespace

Ref list_of(std::initializer_list<Ref> items) {
    return filled(require(PyList_New(static_cast<Py_ssize_t>(items.size()))), items, true);
}

Ref tuple_of(std::initializer_list<Ref> items) {
    return filled(require(PyTuple_New(static_cast<Py_ssize_t>(items.size()))), items, false);
}

Ref get_item(PyObject* mapping, const Name& key, PyObject* fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = nullptr;
        // A stored None counts as found and is returned instead of the fallback.
        if (require_status(PyDict_GetItemRef(mapping, key.get(), &value)) == 1) return Ref::steal(value);
        return Ref::share(fallback != nullptr ? fallback : Py_None);
    }
    // Dict subclasses also come here, so an overridden `get` is respected.
    static const Name get{"get"};
    if (fallback == nullptr) return call_method(mapping, get, key.get());
    return call_method(mapping, get, key.get(), fallback);
}

}  // namespace interp
