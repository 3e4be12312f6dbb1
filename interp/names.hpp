// Names: interned `str` objects and fixed tuples of keyword names, made on first use and
// kept for the life of the interpreter, and the comparison of two names.
#pragma once

#include "interp/kept.hpp"

#include <array>
#include <cstddef>

namespace interp {

/// An interned `str`, created on first use and kept for the life of the interpreter.
///
/// Creation happens under the GIL; should a garbage collection run Python code while the
/// string is made and another thread race here, both get the same interned object and one
/// extra reference to it is kept, which is harmless.
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    Name(Name&&) = delete;
    Name& operator=(Name&&) = delete;
    ~Name() = default;

    /// The interned string (borrowed; kept for the life of the interpreter).
    [[nodiscard]] PyObject* get() const {
        if (object_ == nullptr) {
            Ref made = require(PyUnicode_InternFromString(text_));
            keep_until_finalisation(&object_);
            object_ = made.release();
        }
        return object_;
    }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

/// A fixed tuple of keyword names for calls with keyword arguments, built on first use.
template <std::size_t N>
class KwNames {
public:
    template <class... Text>
    constexpr explicit KwNames(Text... texts) noexcept : texts_{texts...} {}
    KwNames(const KwNames&) = delete;
    KwNames& operator=(const KwNames&) = delete;
    KwNames(KwNames&&) = delete;
    KwNames& operator=(KwNames&&) = delete;
    ~KwNames() = default;

    /// The tuple of interned names (borrowed; kept for the life of the interpreter).
    [[nodiscard]] PyObject* tuple() const {
        if (tuple_ == nullptr) {
            Ref names = require(PyTuple_New(static_cast<Py_ssize_t>(N)));
            for (std::size_t i = 0; i < N; ++i) {
                PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i),
                                 require(PyUnicode_InternFromString(texts_[i])).release());
            }
            keep_until_finalisation(&tuple_);
            tuple_ = names.release();
        }
        return tuple_;
    }

private:
    std::array<const char*, N> texts_;
    mutable PyObject* tuple_ = nullptr;
};
template <class... Text>
KwNames(Text...) -> KwNames<sizeof...(Text)>;

/// Whether two `str` objects are equal (identity first: keyword names are usually interned).
[[nodiscard]] bool same_name(PyObject* a, PyObject* b) noexcept;

}  // namespace interp
