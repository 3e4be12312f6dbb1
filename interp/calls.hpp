// Attribute access and calls: the vocabulary in which the module sources speak to Python
// objects. Every call goes through vectorcall; argument arrays live on the stack until
// they outgrow a small inline buffer.
#pragma once

#include "interp/names.hpp"
#include "interp/small_vector.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace interp {

/// `getattr(obj, name)`.
[[nodiscard]] inline Ref getattr(PyObject* obj, const Name& name) {
    return require(PyObject_GetAttr(obj, name.get()));
}

/// `getattr(obj, name, None)` told apart from a None value: null when `obj` has no such
/// attribute (AttributeError is not raised); any other error is.
[[nodiscard]] inline Ref getattr_or_null(PyObject* obj, const Name& name) {
    PyObject* found = nullptr;
    require_status(PyObject_GetOptionalAttr(obj, name.get(), &found));
    return Ref::steal(found);
}

/// `hasattr(obj, name)`, any error but AttributeError raised.
[[nodiscard]] inline bool hasattr(PyObject* obj, const Name& name) {
    return require_status(PyObject_HasAttrWithError(obj, name.get())) == 1;
}

/// `setattr(obj, name, value)`.
inline void setattr(PyObject* obj, const Name& name, PyObject* value) {
    require_status(PyObject_SetAttr(obj, name.get(), value));
}

/// `bool(obj)`.
[[nodiscard]] inline bool is_true(PyObject* obj) { return require_status(PyObject_IsTrue(obj)) == 1; }

/// The keyword arguments of one call that a `**kwargs` parameter gathered, viewed in place:
/// the names and values stay where the interpreter passed them.
class KeywordRest {
public:
    void reset(PyObject* kwnames, PyObject* const* values) noexcept {
        kwnames_ = kwnames;
        values_ = values;
    }
    void add(Py_ssize_t index) { picked_.push_back(index); }

    [[nodiscard]] Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(picked_.size()); }
    [[nodiscard]] PyObject* name(Py_ssize_t i) const noexcept {
        return PyTuple_GET_ITEM(kwnames_, picked_[static_cast<std::size_t>(i)]);
    }
    [[nodiscard]] PyObject* value(Py_ssize_t i) const noexcept {
        return values_[picked_[static_cast<std::size_t>(i)]];
    }
    /// The value of the gathered keyword of this name (borrowed), or null.
    [[nodiscard]] PyObject* find(const Name& name) const;
    /// Whether a keyword of this name was gathered.
    [[nodiscard]] bool contains(const Name& name) const { return find(name) != nullptr; }
    /// Whether every keyword of the call was gathered, so its names tuple can be reused.
    [[nodiscard]] bool is_whole_call() const noexcept {
        return kwnames_ != nullptr && size() == PyTuple_GET_SIZE(kwnames_);
    }
    [[nodiscard]] PyObject* call_kwnames() const noexcept { return kwnames_; }

private:
    PyObject* kwnames_ = nullptr;
    PyObject* const* values_ = nullptr;
    SmallVector<Py_ssize_t, 4> picked_;
};

/// `f(*args)` with positional arguments only.
template <class... Args>
Ref call(PyObject* f, Args... args) {
    PyObject* array[] = {nullptr, args...};
    return require(PyObject_Vectorcall(f, array + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `f(*positional, **dict(zip(names, values)))`.
template <std::size_t N>
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, const KwNames<N>& names,
            const std::array<PyObject*, N>& values) {
    SmallVector<PyObject*, 16> array;
    array.push_back(nullptr);
    for (PyObject* arg : positional) array.push_back(arg);
    for (PyObject* value : values) array.push_back(value);
    return require(PyObject_Vectorcall(f, array.data() + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       names.tuple()));
}

/// `obj.name(*args)`, without making a bound method.
template <class... Args>
Ref call_method(PyObject* obj, const Name& name, Args... args) {
    PyObject* array[] = {obj, args...};
    return require(
        PyObject_VectorcallMethod(name.get(), array, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `obj.name()`, a failure leaving the error set and giving a null Ref (no throw).
[[nodiscard]] inline Ref call_method_or_null(PyObject* obj, const Name& name) {
    PyObject* array[] = {obj};
    return Ref::steal(PyObject_VectorcallMethod(name.get(), array, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// Assembles a call whose keyword arguments are known only at run time.
class CallBuilder {
public:
    CallBuilder() { args_.push_back(nullptr); }  // the slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends
    /// Adds a positional argument; all of them come before any keyword.
    void positional(PyObject* value) {
        args_.push_back(value);
        ++positional_count_;
    }
    /// Adds every item of a tuple (a `*args` parameter's) as positional arguments.
    void positionals(PyObject* tuple) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) positional(PyTuple_GET_ITEM(tuple, i));
    }
    void keyword(PyObject* name, PyObject* value) {
        args_.push_back(value);
        names_.push_back(name);
        reuse_kwnames_ = nullptr;
    }
    /// Passes on every keyword that a `**kwargs` parameter gathered.
    void keywords(const KeywordRest& rest);

    /// `call_method`, but a failure leaves the error set and gives a null Ref instead of
    /// throwing: for calls whose failure is an expected outcome.
    [[nodiscard]] Ref call_method_or_null(const Name& name) const;
    /// `first.name(*rest_of_positional, **keywords)`: the first positional is the object.
    [[nodiscard]] Ref call_method(const Name& name) const;
    /// `callable(*positional, **keywords)`.
    [[nodiscard]] Ref call(PyObject* callable) const;

private:
    [[nodiscard]] Ref kwnames() const;

    SmallVector<PyObject*, 16> args_;
    SmallVector<PyObject*, 8> names_;
    std::size_t positional_count_ = 0;
    PyObject* reuse_kwnames_ = nullptr;  // the incoming call's names tuple, when passed on whole
};

}  // namespace interp
