// `format(value, "")` of any object, and new `str` objects made of ASCII pieces.
#include "interp/text.hpp"

#include "interp/names.hpp"

#include <algorithm>
#include <cstddef>

namespace interp {

Ref text_of(PyObject* value) {
    // Static, so the spec string is interned on the first call and reused by later ones.
    static const Name empty_spec{""};
    return require(PyObject_Format(value, empty_spec.get()));
}

Ref ascii_str(std::initializer_list<std::string_view> pieces) {
    std::size_t length = 0;
    for (const std::string_view piece : pieces) {
        // Subtracting from the maximum keeps the test itself from wrapping: with 3 bytes of room
        // left, a piece of 3 passes and one of 4 raises.
        if (piece.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX) - length) {
            PyErr_SetString(PyExc_OverflowError, "text too long for a Python string");
            throw PythonError{};
        }
        length += piece.size();
    }
    // A maximum character of 127 gives one byte per character, so the summed byte count is the
    // length; callers must pass only ASCII.
    Ref text = require(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (const std::string_view piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
    return text;
}

}  // namespace interp
