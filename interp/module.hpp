// The extension module itself: created once per process, its globals looked up at call time.
#pragma once

#include "interp/function.hpp"
#include "interp/kept.hpp"
#include "interp/names.hpp"

#include <cstdint>

namespace interp {

/// The extension module of this shared library. Each shared library built with this layer
/// is one extension module, so the module's state is process-wide (`this_module()`): the
/// module object, its namespace, the builtins and the built-in `print` taken at import.
/// The module object made by the first import is returned by every later one (even after
/// `del sys.modules[...]`), its initialisation runs once, and an import into any other
/// interpreter of the process is refused with ImportError. When the interpreter
/// finalises, all of that state (and every object the layer keeps) is forgotten, so that a
/// host that initialises Python again gets a new, working module.
class Module {
public:
    /// Binds the module's names, in order; runs once, on the first import.
    using Init = void (*)(Module&);

    /// The module's global `name`: its namespace first, then the builtins, else NameError.
    [[nodiscard]] Ref global(const Name& name) const;
    /// Binds (or rebinds) a module attribute.
    void bind(const Name& name, PyObject* value) const;
    /// Defines a function of this module and binds it under its name.
    void define(const Definition& definition, PyObject* defaults = nullptr, PyObject* kwdefaults = nullptr) const;
    /// A new function of this module, not bound in its namespace.
    [[nodiscard]] Ref function(const Definition& definition, PyObject* defaults = nullptr,
                               PyObject* kwdefaults = nullptr) const;
    /// Calls the built-in `print`, as it was at import, with `value` as its only argument.
    void print(PyObject* value) const;

    /// `import dotted`: the named module itself (the last component).
    [[nodiscard]] static Ref import_module(const char* dotted);
    /// `from module import name`, the module named relative to this one's package when
    /// `level` > 0 (level 1 for `from .module import name`); ImportError when it lacks the name.
    [[nodiscard]] Ref import_name(const char* module, const char* name, int level = 0) const;

private:
    friend PyObject* module_init(const char* name, Init init) noexcept;
    friend PyObject* module_create(PyObject* spec, PyModuleDef* def);
    friend int module_exec(PyObject* module);
    friend void interpreter_finalised();

    Init init_ = nullptr;
    Kept module_;     // the module object, made by the first import
    Kept namespace_;  // its dict
    Kept builtins_;   // the builtins' dict
    Kept print_;      // the built-in print, taken at import
    std::int64_t interpreter_ = -1;
    bool initialised_ = false;
    bool watching_finalisation_ = false;  // interpreter_finalised is registered with Py_AtExit
};

/// The one module of this shared library.
[[nodiscard]] Module& this_module() noexcept;

/// The body of `PyInit_<name>`: multi-phase initialisation of the module called `name`
/// (for example "trelvo.rest"), with `init` binding its names on the first import.
[[nodiscard]] PyObject* module_init(const char* name, Module::Init init) noexcept;

}  // namespace interp
