// Containers: lengths, iterating, items by index, new lists, tuples and dicts, and looking
// a key up in a mapping.
#pragma once

#include "interp/names.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace interp {

/// Calls `each(item)`, the item borrowed, for every item that iterating `iterable` yields.
/// A list or tuple is walked by index (a list's length read at every step, as its iterator
/// does), any other object through its iterator.
template <class Each>
void for_each(PyObject* iterable, Each&& each) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        Ref keep = Ref::share(iterable);
        const bool list = PyList_CheckExact(iterable);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(iterable) : PyTuple_GET_SIZE(iterable)); ++i) {
            Ref item = Ref::share(list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i));
            each(item.get());
        }
        return;
    }
    Ref iterator = require(PyObject_GetIter(iterable));
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw PythonError{};
            return;
        }
        each(item.get());
    }
}

/// `len(obj)`.
[[nodiscard]] inline Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t size = PyObject_Length(obj);
    if (size < 0) throw PythonError{};
    return size;
}

/// `sequence[i % len(sequence)]`, its length read now: ZeroDivisionError when it is
/// empty, as the expression gives.
[[nodiscard]] Ref item_at_wrapped(PyObject* sequence, Py_ssize_t i);

/// A new list of the given objects (none for an empty list).
template <class... Items>
Ref new_list(Items... items) {
    PyObject* array[] = {items..., nullptr};
    Ref list = require(PyList_New(sizeof...(Items)));
    for (std::size_t i = 0; i < sizeof...(Items); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(array[i]));
    }
    return list;
}

/// A new tuple of the given objects (none for the empty tuple).
template <class... Items>
Ref new_tuple(Items... items) {
    PyObject* array[] = {items..., nullptr};
    Ref tuple = require(PyTuple_New(sizeof...(Items)));
    for (std::size_t i = 0; i < sizeof...(Items); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(array[i]));
    }
    return tuple;
}

/// `list(iterable)`.
[[nodiscard]] inline Ref list_from(PyObject* iterable) { return require(PySequence_List(iterable)); }

/// A new list or tuple of the objects that `items` holds.
[[nodiscard]] Ref list_of(std::initializer_list<Ref> items);
[[nodiscard]] Ref tuple_of(std::initializer_list<Ref> items);

/// `list.append(item)` for a list.
inline void append(PyObject* list, PyObject* item) { require_status(PyList_Append(list, item)); }

/// A new empty dict, and `dict[key] = value` for one.
[[nodiscard]] inline Ref new_dict() { return require(PyDict_New()); }
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    require_status(PyDict_SetItem(dict, key, value));
}

/// `mapping.get(key, fallback)`: for an exact dict a lookup (what its `get` does), for any
/// other object a call of its `get` method. `fallback` may be null for `get(key)` (None).
[[nodiscard]] Ref get_item(PyObject* mapping, const Name& key, PyObject* fallback = nullptr);

/// New dicts with a fixed set of keys, inserted in a fixed order.
template <std::size_t N>
class DictOf {
public:
    template <class... Text>
    constexpr explicit DictOf(Text... keys) noexcept : keys_{keys...} {}
    DictOf(const DictOf&) = delete;
    DictOf& operator=(const DictOf&) = delete;
    DictOf(DictOf&&) = delete;
    DictOf& operator=(DictOf&&) = delete;
    ~DictOf() = default;

    /// A new dict of the keys, in order, bound to `values`.
    [[nodiscard]] Ref operator()(const std::array<PyObject*, N>& values) const {
        PyObject* keys = keys_.tuple();
        Ref dict = require(PyDict_New());
        for (std::size_t i = 0; i < N; ++i) {
            require_status(PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(i)), values[i]));
        }
        return dict;
    }

private:
    KwNames<N> keys_;
};
template <class... Text>
DictOf(Text...) -> DictOf<sizeof...(Text)>;

}  // namespace interp
