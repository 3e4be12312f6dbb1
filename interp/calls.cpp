// The calls of calls.hpp that are not inline: finding a keyword of a call's rest, and
// the CallBuilder's keywords and calls.
#include "interp/calls.hpp"

namespace interp {

PyObject* KeywordRest::find(const Name& name) const {
    PyObject* wanted = name.get();
    for (Py_ssize_t i = 0; i < size(); ++i) {
        if (same_name(this->name(i), wanted)) return value(i);
    }
    return nullptr;
}

void CallBuilder::keywords(const KeywordRest& rest) {
    // Read before the loop, because keyword() fills names_ and the answer would be lost.
    const bool first_keywords = names_.empty();
    for (Py_ssize_t i = 0; i < rest.size(); ++i) keyword(rest.name(i), rest.value(i));
    // Set after the loop, because keyword() clears it each time. A tuple holding only this rest's
    // names would be wrong if other keywords came first, and a later keyword() drops it again.
    if (first_keywords && rest.is_whole_call()) reuse_kwnames_ = rest.call_kwnames();
}

// Gives a null Ref when there are no keywords, which vectorcall accepts as none.
Ref CallBuilder::kwnames() const {
    if (names_.empty()) return {};
    if (reuse_kwnames_ != nullptr) return Ref::share(reuse_kwnames_);
    const auto count = static_cast<Py_ssize_t>(names_.size());
    Ref tuple = require(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The tuple steals a reference, while names_ only borrows its names.
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(names_[static_cast<std::size_t>(i)]));
    }
    return tuple;
}

Ref CallBuilder::call_method(const Name& name) const {
    Ref result = call_method_or_null(name);
    if (!result) throw PythonError{};
    return result;
}

Ref CallBuilder::call(PyObject* callable) const {
    Ref names = kwnames();
    // The count covers positionals only; the names tuple accounts for the values after them. With
    // two positionals and one keyword, args_ holds four entries and the count is 2.
    return require(PyObject_Vectorcall(callable, args_.data() + 1, positional_count_ | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       names.get()));
}

Ref CallBuilder::call_method_or_null(const Name& name) const {
    Ref names = kwnames();
    return Ref::steal(PyObject_VectorcallMethod(name.get(), args_.data() + 1,
                                                positional_count_ | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

}  // namespace interp
