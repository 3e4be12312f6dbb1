/*
 * Builds Python calls through vectorcall, looks up mapping items and runs the `with` protocol
 * around a manager. CallBuilder copies the keywords that KeywordRest views as borrowed pointers
 * beside its positionals, so the objects must outlive the call. WithBlock fetches both special
 * methods at construction; after enter(), a caller ends the block with either exit() or
 * exit_with_error(). Failures mostly travel as PythonError with the detail in Python's error
 * indicator, but call_method_or_null leaves the error set and returns null.
 */
#include "interp/call.hpp"

#include <algorithm>

namespace interp {

bool same_name(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    // Different objects can still hold equal text, since a name need not be interned. The type
    // checks come first because PyUnicode_Compare sets an error for a non-str.
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

Ref text_of(PyObject* value) {
    static const Name empty_spec{""};
    return require(PyObject_Format(value, empty_spec.get()));
}

Ref ascii_str(std::initializer_list<std::string_view> pieces) {
    std::size_t length = 0;
    for (const std::string_view piece : pieces) {
        // Subtracting on the right keeps the test itself from wrapping, as length never exceeds
        // PY_SSIZE_T_MAX here.
        if (piece.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX) - length) {
            PyErr_SetString(PyExc_OverflowError, "text too long for a Python string");
            throw PythonError{};
        }
        length += piece.size();
    }
    // A maximum character of 127 gives one byte per character, so the byte total is also the
    // string length and the pieces must be pure ASCII: "ab" and "cde" fill 5 bytes.
    Ref text = require(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (const std::string_view piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
    return text;
}

PyObject* KeywordRest::find(const Name& name) const {
    PyObject* wanted = name.get();
    for (Py_ssize_t i = 0; i < size(); ++i) {
        if (same_name(this->name(i), wanted)) return value(i);
    }
    return nullptr;
}

void CallBuilder::keywords(const KeywordRest& rest) {
    const bool first_keywords = names_.empty();
    for (Py_ssize_t i = 0; i < rest.size(); ++i) keyword(rest.name(i), rest.value(i));
    // Set after the loop because keyword() clears it at every step. The incoming tuple fits only
    // when no names came before: (a, b) gathered whole is shared, but after an earlier x the tuple
    // has to be built as (x, a, b).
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
    // The count covers the object and the positionals but not the keyword values, which follow
    // them in args_: an object, one positional and two keywords give 2. Starting at data() + 1
    // leaves the null slot for the callee to use.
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

namespace {

/// `name` found in the class dictionaries along the MRO of `type` (what `_PyType_Lookup`
/// finds), not bound; null when none has it.
Ref lookup_on_type(PyTypeObject* type, const Name& name) {
    PyObject* mro = type->tp_mro;
    const Py_ssize_t count = mro != nullptr ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // PyType_GetDict returns a new reference, held here while the lookup runs. Going in MRO
        // order makes the nearest class win.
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

// Both lookups finish before `__enter__` can run, so a manager without `__exit__` fails with
// nothing entered.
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
    // The truth test sits inside the guarded call, so an error from the answer's `__bool__` is
    // treated like one from `__exit__` itself.
    Ref exit_error = error_from([&] {
        Ref answer = interp::call(exit_.get(), type, error.get(), traceback ? traceback.get() : Py_None);
        swallowed = is_true(answer.get());
    });
    if (exit_error) raise_with_context(std::move(exit_error), std::move(error));
    if (swallowed) return;
    PyErr_SetRaisedException(error.release());
    throw PythonError{};
}

Ref with_context(Ref error, Ref handled) {
    // PyException_SetContext steals the reference, hence release(). When `__exit__` raises the
    // same object again, linking it would make the exception its own context.
    if (error.get() != handled.get()) PyException_SetContext(error.get(), handled.release());
    return error;
}

void raise_with_context(Ref error, Ref handled) {
    PyErr_SetRaisedException(with_context(std::move(error), std::move(handled)).release());
    throw PythonError{};
}

}  // namespace interp
