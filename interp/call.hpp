// Names, attribute access and calls: the vocabulary in which the module sources speak to
// Python objects. Every call goes through vectorcall; argument arrays live on the stack
// until they outgrow a small inline buffer.
#pragma once

#include "interp/ref.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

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
    [[nodiscard]] const char* text() const noexcept { return text_; }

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

/// A vector of trivially copyable elements that keeps its first N inline, so that typical
/// calls never allocate. The inline storage is left uninitialised until used.
template <class T, std::size_t N>
class SmallVector {
public:
    SmallVector() noexcept {}  // NOLINT: the inline storage needs no initialisation
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    SmallVector(SmallVector&&) = delete;
    SmallVector& operator=(SmallVector&&) = delete;
    ~SmallVector() = default;

    void push_back(T value) {
        if (size_ < N && heap_.empty()) {
            inline_[size_++] = value;
        } else {
            T* target = grow_to(size_ + 1);
            target[size_++] = value;
        }
    }
    void append(const T* values, std::size_t count) {
        T* target = (heap_.empty() && size_ + count <= N) ? inline_ : grow_to(size_ + count);
        for (std::size_t i = 0; i < count; ++i) target[size_ + i] = values[i];
        size_ += count;
    }
    [[nodiscard]] T* data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    [[nodiscard]] const T* data() const noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }

private:
    /// Moves the elements to the heap, with room for at least `size` of them.
    T* grow_to(std::size_t size) {
        if (heap_.empty()) {
            heap_.resize(2 * size);
            for (std::size_t i = 0; i < size_; ++i) heap_[i] = inline_[i];
        } else if (size > heap_.size()) {
            heap_.resize(2 * size);
        }
        return heap_.data();
    }

    T inline_[N];
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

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

/// Whether two `str` objects are equal (identity first: keyword names are usually interned).
[[nodiscard]] bool same_name(PyObject* a, PyObject* b) noexcept;

/// The UTF-8 text of a `str` (borrowed from the object).
[[nodiscard]] inline const char* require_utf8(PyObject* text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == nullptr) throw PythonError{};
    return utf8;
}

/// `format(value, "")`: a string unchanged, a number as `str` gives it, any other object
/// as its own `__format__` gives it.
[[nodiscard]] Ref text_of(PyObject* value);

/// `getattr(obj, name)`.
[[nodiscard]] inline Ref getattr(PyObject* obj, const Name& name) {
    return require(PyObject_GetAttr(obj, name.get()));
}

/// `bool(obj)`.
[[nodiscard]] inline bool is_true(PyObject* obj) { return require_status(PyObject_IsTrue(obj)) == 1; }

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

/// A new `str` of ASCII pieces, copied straight into it (no buffer in between).
[[nodiscard]] Ref ascii_str(std::initializer_list<std::string_view> pieces);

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

private:
    [[nodiscard]] Ref kwnames() const;

    SmallVector<PyObject*, 16> args_;
    SmallVector<PyObject*, 8> names_;
    std::size_t positional_count_ = 0;
    PyObject* reuse_kwnames_ = nullptr;  // the incoming call's names tuple, when passed on whole
};

/// Takes the current error out of the error indicator (which is then clear).
[[nodiscard]] inline Ref take_error() noexcept { return Ref::steal(PyErr_GetRaisedException()); }

/// `error` with `handled` as its context, as an error raised while handling an exception
/// in an `except` block would have it.
[[nodiscard]] Ref with_context(Ref error, Ref handled);

/// Raises `error` with `handled` as its context (see with_context).
[[noreturn]] void raise_with_context(Ref error, Ref handled);

/// The protocol of a `with` block around `manager`: `__enter__` and `__exit__` are looked
/// up on its type when the block starts and bound to it, as the `with` statement does.
class WithBlock {
public:
    /// Looks up `__enter__`, then `__exit__` (TypeError when either is missing).
    explicit WithBlock(PyObject* manager);
    /// Calls `__enter__`; its result is what `as` binds.
    [[nodiscard]] Ref enter() const;
    /// Leaves the block at its end: `__exit__(None, None, None)`.
    void exit() const;
    /// Leaves the block with `error` escaping it: `__exit__(type, value, traceback)`.
    /// Returns only when `__exit__` swallowed the error; otherwise raises it again (or
    /// what `__exit__` raised, with `error` as its context).
    void exit_with_error(Ref error) const;

private:
    Ref enter_;
    Ref exit_;
};

}  // namespace interp
