// Text: the UTF-8 of a `str`, the text of any object as `str` or `format` gives it, and new
// `str` objects (of ASCII pieces, concatenated, a prefix).
#pragma once

#include "interp/ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace interp {

/// The UTF-8 text of a `str` (borrowed from the object).
[[nodiscard]] inline const char* require_utf8(PyObject* text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == nullptr) throw PythonError{};
    return utf8;
}

/// The UTF-8 bytes of a `str`, viewed in place (borrowed from the object, which caches
/// them); UnicodeEncodeError for lone surrogates.
[[nodiscard]] inline std::string_view utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw PythonError{};
    return {utf8, static_cast<std::size_t>(size)};
}

/// The characters of a `str` that is all ASCII, viewed in place; empty for any other.
[[nodiscard]] inline std::string_view ascii_view(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return {};
    return utf8_view(text);
}

/// The bytes of a `bytes` object, viewed in place.
[[nodiscard]] inline std::string_view bytes_view(PyObject* bytes) noexcept {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

/// A new `bytes` object of `bytes`.
[[nodiscard]] inline Ref bytes_from(std::string_view bytes) {
    return require(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

/// `repr(value)`.
[[nodiscard]] inline Ref repr_of(PyObject* value) { return require(PyObject_Repr(value)); }

/// A new `str`: `format` (PyUnicode_FromFormat's codes) filled in.
template <class... Args>
[[nodiscard]] Ref str_format(const char* format, Args... args) {
    return require(PyUnicode_FromFormat(format, args...));
}

/// `str(value)`.
[[nodiscard]] inline Ref str_of(PyObject* value) { return require(PyObject_Str(value)); }

/// `len(text)` of a `str`: its number of code points.
[[nodiscard]] inline Py_ssize_t char_count(PyObject* text) noexcept { return PyUnicode_GET_LENGTH(text); }

/// `text[:end]` of a `str`.
[[nodiscard]] inline Ref prefix_of(PyObject* text, Py_ssize_t end) {
    return require(PyUnicode_Substring(text, 0, end));
}

/// `a + b` of two `str`.
[[nodiscard]] inline Ref concat(PyObject* a, PyObject* b) { return require(PyUnicode_Concat(a, b)); }

/// A new `str` of UTF-8 text.
[[nodiscard]] inline Ref str_from(const char* utf8) { return require(PyUnicode_FromString(utf8)); }

/// `format(value, "")`: a string unchanged, a number as `str` gives it, any other object
/// as its own `__format__` gives it.
[[nodiscard]] Ref text_of(PyObject* value);

/// A new `str` of ASCII pieces, copied straight into it (no buffer in between).
[[nodiscard]] Ref ascii_str(std::initializer_list<std::string_view> pieces);

}  // namespace interp
