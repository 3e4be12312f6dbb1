// Text: the UTF-8 of a `str`, the text of any object as `format` gives it, and new `str`
// objects of ASCII pieces.
#pragma once

#include "interp/ref.hpp"

#include <initializer_list>
#include <string_view>

namespace interp {

/// The UTF-8 text of a `str` (borrowed from the object).
[[nodiscard]] inline const char* require_utf8(PyObject* text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == nullptr) throw PythonError{};
    return utf8;
}

/// `format(value, "")`: a string unchanged, a number as `str` gives it, any other object
/// as its own `__format__` gives it.
[[nodiscard]] Ref text_of(PyObject* value);

/// A new `str` of ASCII pieces, copied straight into it (no buffer in between).
[[nodiscard]] Ref ascii_str(std::initializer_list<std::string_view> pieces);

}  // namespace interp
