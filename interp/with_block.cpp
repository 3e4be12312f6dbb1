// A `with` block driven from C++: the context manager's special methods, looked up on its
// type as the statement does, and its enter and exit.
#include "interp/with_block.hpp"

#include "interp/calls.hpp"
#include "interp/errors.hpp"
#include "interp/names.hpp"

#include <utility>

namespace interp {

namespace {

/// `name` found in the class dictionaries along the MRO of `type` (what `_PyType_Lookup`
/// finds), not bound; null when none has it.
Ref lookup_on_type(PyTypeObject* type, const Name& name) {
    PyObject* mro = type->tp_mro;
    const Py_ssize_t count = mro != nullptr ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref dict = require(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        PyObject* found = nullptr;
        if (require_status(PyDict_GetItemRef(dict.get(), name.get(), &found)) == 1) return Ref::steal(found);
    }
    return {};
}

/// A special method of `manager` as the `with` statement gets it: looked up on the type,
/// then bound through the descriptor protocol (a function becomes a bound method, a
/// staticmethod stays unbound, a classmethod binds the class, an object without `__get__`
/// is used as it is). Null when the type has no such attribute.
Ref special_method(PyObject* manager, const Name& name) {
    PyTypeObject* type = Py_TYPE(manager);
    Ref found = lookup_on_type(type, name);
    if (!found) return {};
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) return found;
    return require(bind(found.get(), manager, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

WithBlock::WithBlock(PyObject* manager) {
    static const Name enter_name{"__enter__"};
    static const Name exit_name{"__exit__"};
    enter_ = special_method(manager, enter_name);
    if (!enter_) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        throw PythonError{};
    }
    exit_ = special_method(manager, exit_name);
    if (!exit_) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        throw PythonError{};
    }
}

Ref WithBlock::enter() const { return interp::call(enter_.get()); }

void WithBlock::exit() const { (void)interp::call(exit_.get(), Py_None, Py_None, Py_None); }

void WithBlock::exit_with_error(Ref error) const {
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
    bool swallowed = false;
    Ref exit_error = error_from([&] {
        Ref answer = interp::call(exit_.get(), type, error.get(), traceback ? traceback.get() : Py_None);
        swallowed = is_true(answer.get());
    });
    if (exit_error) raise_with_context(std::move(exit_error), std::move(error));
    if (swallowed) return;
    PyErr_SetRaisedException(error.release());
    throw PythonError{};
}

}  // namespace interp
