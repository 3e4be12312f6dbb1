// The extension module's one-per-process state, its multi-phase initialisation, and its
// globals, functions and imports.
#include "interp/module.hpp"

#include "interp/calls.hpp"
#include "interp/kept.hpp"

namespace interp {

Module& this_module() noexcept {
    static Module module;
    return module;
}

/// Run by Py_FinalizeEx once the interpreter is gone: no object of it may be used again.
void interpreter_finalised() {
    forget_kept_objects();
    Module& self = this_module();
    // The id -1 means unclaimed, so a later interpreter may load the module.
    // `watching_finalisation_` is reset too, because an exit function runs only once and has to be
    // registered again.
    self.interpreter_ = -1;
    self.initialised_ = false;
    self.watching_finalisation_ = false;
}

Ref Module::global(const Name& name) const {
    PyObject* value = nullptr;
    // The module's dict comes before the builtins, so a global hides a builtin of the same name. A
    // result of 1 means found, with a new reference in `value`.
    if (require_status(PyDict_GetItemRef(namespace_.get(), name.get(), &value)) == 1) return Ref::steal(value);
    if (require_status(PyDict_GetItemRef(builtins_.get(), name.get(), &value)) == 1) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    // Like the interpreter, say which name was missing in the exception's `name`.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    static const Name name_attribute{"name"};
    // A failure to attach the name is cleared, so that the caller still gets the NameError.
    if (PyObject_SetAttr(error.get(), name_attribute.get(), name.get()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error.release());
    throw PythonError{};
}

void Module::bind(const Name& name, PyObject* value) const {
    require_status(PyObject_SetAttr(module_.get(), name.get(), value));
}

void Module::define(const Definition& definition, PyObject* defaults, PyObject* kwdefaults) const {
    Ref made = function(definition, defaults, kwdefaults);
    require_status(PyObject_SetAttrString(module_.get(), definition.name, made.get()));
}

Ref Module::function(const Definition& definition, PyObject* defaults, PyObject* kwdefaults) const {
    Ref module_name = require(PyModule_GetNameObject(module_.get()));
    return make_function(definition, module_name.get(), defaults, kwdefaults);
}

// `print_` is taken from the builtins at import, so replacing `builtins.print` later has no effect
// here.
void Module::print(PyObject* value) const { (void)call(print_.get(), value); }

Ref Module::import_module(const char* dotted) { return require(PyImport_ImportModule(dotted)); }

Ref Module::import_name(const char* module, const char* name, int level) const {
    Ref name_object = require(PyUnicode_FromString(name));
    Ref fromlist = require(PyTuple_Pack(1, name_object.get()));
    // The non-empty `fromlist` makes the import return the last module of a dotted path: for "a.b"
    // that is b, not a. The namespace is passed so that a relative `level` can be resolved against
    // this module's package.
    Ref imported = require(PyImport_ImportModuleLevel(module, namespace_.get(), nullptr, fromlist.get(), level));
    PyObject* value = nullptr;
    if (require_status(PyObject_GetOptionalAttr(imported.get(), name_object.get(), &value)) == 1) {
        return Ref::steal(value);
    }
    Ref module_name = require(PyModule_GetNameObject(imported.get()));
    Ref message = require(PyUnicode_FromFormat("cannot import name '%s' from '%U'", name, module_name.get()));
    PyErr_SetImportError(message.get(), module_name.get(), nullptr);
    throw PythonError{};
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return boundary([&] {
        Module& self = this_module();
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        // The first interpreter to import claims the module, and the claim outlasts a failed
        // import.
        if (self.interpreter_ == -1) self.interpreter_ = interpreter;
        if (interpreter != self.interpreter_) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            throw PythonError{};
        }
        // A repeated import gets the same object, and `initialised_` then makes `module_exec`
        // return early.
        if (self.module_) return Ref::share(self.module_.get());
        static const Name name_attribute{"name"};
        Ref name = getattr(spec, name_attribute);
        Ref module = require(PyModule_NewObject(name.get()));
        self.module_.keep(module);
        return module;
    });
}

int module_exec(PyObject* module) {
    Module& self = this_module();
    if (self.initialised_) return 0;  // a later import of the same module object
    const int status = status_boundary([&] {
        // The flag survives a failed import, so a retry does not use up another of the limited
        // Py_AtExit places.
        if (!self.watching_finalisation_) {
            if (Py_AtExit(interpreter_finalised) != 0) {
                PyErr_SetString(PyExc_ImportError, "no room left to register an exit function (Py_AtExit)");
                throw PythonError{};
            }
            self.watching_finalisation_ = true;
        }
        self.namespace_.keep(Ref::share(PyModule_GetDict(module)));
        Ref builtins = Module::import_module("builtins");
        self.builtins_.keep(Ref::share(PyModule_GetDict(builtins.get())));
        static const Name print_name{"print"};
        PyObject* print = nullptr;
        if (require_status(PyDict_GetItemRef(self.builtins_.get(), print_name.get(), &print)) == 0) {
            PyErr_SetString(PyExc_ImportError, "the builtins have no print");
            throw PythonError{};
        }
        self.print_.keep(Ref::steal(print));
        // This runs last, because the init function may already look up globals or print.
        self.init_(self);
    });
    if (status == 0) {
        self.initialised_ = true;
    } else {
        // A failed import leaves nothing behind: the next attempt starts with a new module.
        self.module_.drop();
        self.namespace_.drop();
        self.builtins_.drop();
        self.print_.drop();
    }
    return status;
}

PyObject* module_init(const char* name, Module::Init init) noexcept {
    // Stored before the definition is returned, since `module_exec` calls it later in the import.
    this_module().init_ = init;
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(module_create)},
        {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
        // Declared as supported so that the import reaches module_create in every kind of
        // interpreter, where any interpreter but the first is refused with our own message.
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
        {Py_mod_gil, Py_MOD_GIL_USED},
        {0, nullptr},
    };
    // No m_methods and no m_doc: they would be added again to the kept module at every import.
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };
    // Returning the definition instead of a module selects multi-phase initialisation, in which
    // the import system runs the two slots.
    return PyModuleDef_Init(&definition);
}

}  // namespace interp
