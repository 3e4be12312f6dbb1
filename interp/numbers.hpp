// Numbers: new ints and floats, reading one back, and the ordering comparisons of two objects.
#pragma once

#include "interp/ref.hpp"

#include <cstdint>

namespace interp {

/// A new `int`.
[[nodiscard]] inline Ref int_of(long long value) { return require(PyLong_FromLongLong(value)); }
[[nodiscard]] inline Ref int_of_size(Py_ssize_t value) { return require(PyLong_FromSsize_t(value)); }
[[nodiscard]] inline Ref int_of_uint64(std::uint64_t value) {
    return require(PyLong_FromUnsignedLongLong(value));
}

/// A new `float`.
[[nodiscard]] inline Ref float_of(double value) { return require(PyFloat_FromDouble(value)); }

/// The value of a number as a C double, as `float(number)` gives it.
[[nodiscard]] inline double double_of(PyObject* number) {
    const double value = PyFloat_AsDouble(number);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    return value;
}

/// The value of an `int` that fits a long long (OverflowError otherwise).
[[nodiscard]] inline long long long_long_of(PyObject* number) {
    const long long value = PyLong_AsLongLong(number);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    return value;
}

/// The value of an `int` that fits 64 bits without a sign (OverflowError otherwise).
[[nodiscard]] inline std::uint64_t uint64_of(PyObject* number) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::uint64_t>(value);
}

/// `a == b`, as `bool(...)` of the comparison gives.
[[nodiscard]] inline bool equal(PyObject* a, PyObject* b) {
    return require_status(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

/// `a < b` and `a <= b`, as `bool(...)` of the comparison gives.
[[nodiscard]] inline bool less_than(PyObject* a, PyObject* b) {
    return require_status(PyObject_RichCompareBool(a, b, Py_LT)) == 1;
}
[[nodiscard]] inline bool less_or_equal(PyObject* a, PyObject* b) {
    return require_status(PyObject_RichCompareBool(a, b, Py_LE)) == 1;
}

}  // namespace interp
