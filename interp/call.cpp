#include "interp/call.hpp"

namespace interp {

bool same_name(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

Ref text_of(PyObject* value) {
    static const Name empty_spec{""};
    return require(PyObject_Format(value, empty_spec.get()));
}

bool KeywordRest::contains(const Name& name) const {
    PyObject* wanted = name.get();
    for (Py_ssize_t i = 0; i < size(); ++i) {
        if (same_name(this->name(i), wanted)) return true;
    }
    return false;
}

void CallBuilder::keywords(const KeywordRest& rest) {
    const bool first_keywords = names_.empty();
    for (Py_ssize_t i = 0; i < rest.size(); ++i) keyword(rest.name(i), rest.value(i));
    if (first_keywords && rest.is_whole_call()) reuse_kwnames_ = rest.call_kwnames();
}

Ref CallBuilder::kwnames() const {
    if (names_.empty()) return {};
    if (reuse_kwnames_ != nullptr) return Ref::share(reuse_kwnames_);
    const auto count = static_cast<Py_ssize_t>(names_.size());
    Ref tuple = require(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(names_[static_cast<std::size_t>(i)]));
    }
    return tuple;
}

Ref CallBuilder::call_method(const Name& name) const {
    Ref result = call_method_or_null(name);
    if (!result) throw PythonError{};
    return result;
}

Ref CallBuilder::call_method_or_null(const Name& name) const {
    Ref names = kwnames();
    return Ref::steal(PyObject_VectorcallMethod(name.get(), args_.data() + 1,
                                                positional_count_ | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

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

WithBlock::WithBlock(PyObject* manager) : manager_(manager) {
    static const Name enter_name{"__enter__"};
    static const Name exit_name{"__exit__"};
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    PyObject* found = nullptr;
    if (require_status(PyObject_GetOptionalAttr(type, enter_name.get(), &found)) == 0) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        throw PythonError{};
    }
    enter_ = Ref::steal(found);
    if (require_status(PyObject_GetOptionalAttr(type, exit_name.get(), &found)) == 0) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        throw PythonError{};
    }
    exit_ = Ref::steal(found);
}

Ref WithBlock::enter() const { return interp::call(enter_.get(), manager_); }

void WithBlock::exit() const { (void)interp::call(exit_.get(), manager_, Py_None, Py_None, Py_None); }

void WithBlock::exit_with_error(Ref error) const {
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
    try {
        Ref swallowed = interp::call(exit_.get(), manager_, type, error.get(), traceback ? traceback.get() : Py_None);
        if (is_true(swallowed.get())) return;
    } catch (const PythonError&) {
        raise_in_handler(std::move(error));
    }
    PyErr_SetRaisedException(error.release());
    throw PythonError{};
}

Ref take_error_in_handler(Ref handled) noexcept {
    Ref error = take_error();
    if (error.get() != handled.get()) PyException_SetContext(error.get(), handled.release());
    return error;
}

void raise_in_handler(Ref handled) {
    PyErr_SetRaisedException(take_error_in_handler(std::move(handled)).release());
    throw PythonError{};
}

}  // namespace interp
