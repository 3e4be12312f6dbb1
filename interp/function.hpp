// Native functions that behave like Python `def` functions: a `Definition` of a name,
// parameters and a C++ body, and the function object `make_function` makes of it.
#pragma once

#include "interp/calls.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace interp {

/// The most parameters (positional-or-keyword plus keyword-only) a definition may have,
/// and the most keyword-only ones among them. Small, since the bound arguments of every
/// call live on the stack (deep re-entry stacks many calls).
inline constexpr std::size_t max_parameters = 8;
inline constexpr std::size_t max_keyword_only = 4;

class Arguments;

/// The body of a native function: gets the bound arguments, returns a new reference.
using Body = Ref (*)(const Arguments&);

/// A function's name, its parameters (positional-or-keyword ones, then keyword-only ones,
/// and optionally `*args` and `**kwargs`) and the C++ body to run.
struct Definition {
    const char* name = nullptr;
    std::vector<const char*> positional{};  ///< positional-or-keyword parameters, in order
    std::vector<const char*> keyword_only{};  ///< keyword-only parameters (each needs a default)
    const char* var_positional = nullptr;   ///< name of the `*args` parameter, if any
    const char* var_keyword = nullptr;      ///< name of the `**kwargs` parameter, if any
    Body body = nullptr;
    const char* doc = nullptr;  ///< the documentation string, if any (`__doc__` is None without)
};

/// The arguments of one call, bound to the parameters of its definition.
class Arguments {
public:
    /// Parameter `i` (positional-or-keyword ones first, then keyword-only ones), borrowed.
    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return slots_[i]; }
    /// The tuple gathered by `*args` (borrowed; only for definitions that have it).
    [[nodiscard]] PyObject* var_positional() const noexcept { return var_positional_.get(); }
    /// The keywords gathered by `**kwargs` (only for definitions that have it).
    [[nodiscard]] const KeywordRest& var_keyword() const noexcept { return var_keyword_; }

private:
    friend class Binder;
    std::array<PyObject*, max_parameters> slots_{};
    std::array<Ref, max_keyword_only> owned_defaults_;  // keyword-only defaults, held for the call
    Ref var_positional_;
    KeywordRest var_keyword_;
};

/// A new function object for `definition`, with `__module__` `module_name`, of the layer's
/// own function type:
///  * called through vectorcall, binding the arguments as CPython binds them for a `def`
///    and raising the argument TypeErrors before the body runs;
///  * introspected like a `def`: `__name__`, `__qualname__`, `__module__`, `__doc__` (the
///    definition's, else None), `__defaults__`, `__kwdefaults__` (the very objects captured
///    at definition), a real `__code__` that carries the parameter names and kinds,
///    `__annotations__` and a `__dict__`, so that `inspect.signature()` and `help()` report
///    the true signature;
///  * pickled by reference (`__reduce__` gives the qualified name), and bound like a
///    method when placed on a class.
/// `defaults` (a tuple or null) are the defaults of the last positional parameters;
/// `kwdefaults` (a dict or null) those of the keyword-only ones. Both are kept as given.
/// `definition` must outlive the function (it is a static of the module source).
[[nodiscard]] Ref make_function(const Definition& definition, PyObject* module_name, PyObject* defaults,
                                PyObject* kwdefaults);

}  // namespace interp
