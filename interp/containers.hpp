// Containers: iterating, new lists and dicts, and looking a key up in a mapping.
#pragma once

#include "interp/names.hpp"

#include <array>
#include <cstddef>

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

/// A new list of the given objects.
template <class... Items>
Ref new_list(Items... items) {
    PyObject* array[] = {items..., nullptr};
    Ref list = require(PyList_New(sizeof...(Items)));
    for (std::size_t i = 0; i < sizeof...(Items); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(array[i]));
    }
    return list;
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
