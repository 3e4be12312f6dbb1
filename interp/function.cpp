// The layer's function type: binding a call's arguments to a Definition, the vectorcall
// entry point, and the attributes that make it look like a `def` to Python.
#include "interp/function.hpp"

#include "interp/names.hpp"
#include "interp/stack.hpp"
#include "interp/text.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace interp {
namespace {

// One function object. Its PyObject pointers are owned references, so a new one has to be added to
// both `function_traverse` and `function_clear`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Definition* definition;
    PyObject* name;             // str
    PyObject* qualname;         // str
    PyObject* module;           // str
    PyObject* defaults;         // tuple, or null for none
    PyObject* kwdefaults;       // dict, or null for none
    PyObject* parameter_names;  // tuple of interned str: positional-or-keyword, then keyword-only
    PyObject* code;             // code object describing the parameters to `inspect`
    PyObject* annotations;      // dict
    // Also the index of the first positional parameter with a default: three parameters and one
    // default give 2.
    Py_ssize_t required;        // positional parameters without a default
    bool exact;                 // no defaults and no *args: argument errors say "exactly"
};

FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

}  // namespace

/// Binds the arguments of one call as CPython binds them for a `def`, raising the
/// TypeErrors of a bad call before any work is done.
class Binder {
public:
    // `args` holds `nargs` positional values, then one value for each name in `kwnames`, which may
    // be null. `out` must be newly made, since a null slot marks a parameter as not yet filled.
    static void bind(const FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Arguments& out);

private:
    // With `word` "at most", `bound` 2 and `given` 3, the message says "takes at most 2 positional
    // arguments (3 given)"; a `bound` of 1 drops the plural s.
    [[noreturn]] static void positional_count_error(const char* function, const char* word, Py_ssize_t bound,
                                                    Py_ssize_t given) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, word,
                     bound, bound == 1 ? "" : "s", given);
        throw PythonError{};
    }
    static Py_ssize_t find_parameter(const FunctionObject& f, PyObject* key) noexcept;
};

// Gives the index of `key` in `parameter_names`, which is also its slot in Arguments, or -1 for an
// unknown name. The whole tuple is tried by identity before `same_name` is called at all.
Py_ssize_t Binder::find_parameter(const FunctionObject& f, PyObject* key) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(f.parameter_names);
    for (Py_ssize_t i = 0; i < count; ++i) {  // keyword names are usually the interned names themselves
        if (PyTuple_GET_ITEM(f.parameter_names, i) == key) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (same_name(PyTuple_GET_ITEM(f.parameter_names, i), key)) return i;
    }
    return -1;
}

void Binder::bind(const FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Arguments& out) {
    const Definition& d = *f.definition;
    const auto npos = static_cast<Py_ssize_t>(d.positional.size());
    const auto nkwonly = static_cast<Py_ssize_t>(d.keyword_only.size());
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {  // C callers can pass any object as a keyword name
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, j))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", d.name);
            throw PythonError{};
        }
    }

    // With no parameters there is nothing to bind and `out` stays empty. Keywords are tested
    // first, so a call with both kinds of argument gets the keyword message.
    if (npos == 0 && nkwonly == 0 && d.var_positional == nullptr && d.var_keyword == nullptr) {
        if (nkw != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", d.name, "takes no keyword arguments");
            throw PythonError{};
        }
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", d.name, "takes no arguments", nargs);
            throw PythonError{};
        }
        return;
    }

    if (nargs > npos && d.var_positional == nullptr) {
        positional_count_error(d.name, f.exact ? "exactly" : "at most", npos, nargs);
    }
    // With two positional parameters, `*args` and three values, `filled` is 2 and `extra` is 1, so
    // args[2] goes into the tuple. With one value `extra` is 0 and the tuple is empty, not null.
    const Py_ssize_t filled = std::min(nargs, npos);
    for (Py_ssize_t i = 0; i < filled; ++i) out.slots_[static_cast<std::size_t>(i)] = args[i];
    if (d.var_positional != nullptr) {
        const Py_ssize_t extra = nargs - filled;
        out.var_positional_ = require(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyTuple_SET_ITEM(out.var_positional_.get(), i, Py_NewRef(args[filled + i]));
        }
    }

    if (d.var_keyword != nullptr) out.var_keyword_.reset(kwnames, args + nargs);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const Py_ssize_t index = find_parameter(f, key);
        if (index < 0) {
            if (d.var_keyword != nullptr) {
                out.var_keyword_.add(j);
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name, key);
            throw PythonError{};
        }
        // Slots below `filled` already hold a positional value: in f(1, a=2), with `a` the first
        // parameter, `index` is 0 and `filled` is 1.
        if (index < filled) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.name, key);
            throw PythonError{};
        }
        out.slots_[static_cast<std::size_t>(index)] = args[nargs + j];
    }

    // Must follow the keywords: a slot still null here was given neither by position nor by name.
    // For f(a, b, c=3) called as f(1, b=2), `filled` is 1, b is skipped as set, and c takes
    // defaults[2 - 2].
    for (Py_ssize_t i = filled; i < npos; ++i) {
        PyObject*& slot = out.slots_[static_cast<std::size_t>(i)];
        if (slot != nullptr) continue;
        if (i < f.required) positional_count_error(d.name, f.exact ? "exactly" : "at least", f.required, i);
        slot = PyTuple_GET_ITEM(f.defaults, i - f.required);
    }
    // Keyword-only slots follow the positional ones: with `npos` 2, the second keyword-only
    // parameter (`k` 1) uses slot 3 but owned_defaults_[1].
    for (Py_ssize_t k = 0; k < nkwonly; ++k) {
        const auto index = static_cast<std::size_t>(npos + k);
        if (out.slots_[index] != nullptr) continue;
        PyObject* key = PyTuple_GET_ITEM(f.parameter_names, npos + k);
        PyObject* value = nullptr;
        // The dict is the function's live `__kwdefaults__`; hold the default for the call.
        if (f.kwdefaults == nullptr || require_status(PyDict_GetItemRef(f.kwdefaults, key, &value)) == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing 1 required keyword-only argument: '%U'", d.name, key);
            throw PythonError{};
        }
        out.owned_defaults_[static_cast<std::size_t>(k)] = Ref::steal(value);
        out.slots_[index] = value;
    }
}

namespace {

/// A call of the function. It counts against the interpreter's recursion limit, as a call
/// of a `def` does, and checks the stack left on its thread, so that deep re-entry (a
/// `__format__` that calls the function again) ends in RecursionError rather than a stack
/// overflow, whatever the thread's stack size.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Both checks come before anything is acquired, so a failure can return at once.
    // Py_LeaveRecursiveCall may only follow a successful enter.
    if (check_stack() != 0) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return nullptr;
    // A Python error comes out of `boundary` as a null result, so the recursion count is given
    // back then too. `bound` ends with the lambda, which releases the references it owns before
    // that.
    PyObject* result = boundary([&] {
        const FunctionObject& f = *as_function(self);
        Arguments bound;
        Binder::bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        return f.definition->body(bound);
    });
    // Not reached when the thread is ended inside the call: its count goes with it.
    Py_LeaveRecursiveCall();
    return result;
}

// Lets the collector find cycles, such as a function stored in its own `__dict__`. The type is
// visited because an instance of a heap type owns a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    if (int status = PyObject_VisitManagedDict(self, visit, arg)) return status;
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->parameter_names);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    return 0;
}

// Breaks cycles for the collector and does the releasing for `function_dealloc`. Py_CLEAR nulls a
// field before releasing its object, so a second run finds nothing left to release.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_ClearManagedDict(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->parameter_names);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    return 0;
}

// The order matters: the collector must stop tracking the object before its fields are torn down,
// and weak references are cleared while those fields are still set. The type is read first and
// released last, because `self` is gone after `tp_free`.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

/// Binds like a method when the function is placed on a class, as a `def` does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

bool is_module_attribute(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

// `__module__` cannot be a descriptor of the type: the type's own `__module__` lives under
// the same key of its dict. So the instance attribute is answered here.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (is_module_attribute(name)) return Py_NewRef(as_function(self)->module);
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    // Deletion is refused here too, as it arrives with a null `value`.
    if (is_module_attribute(name)) {
        PyErr_SetString(PyExc_AttributeError, "readonly attribute");
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_function(self)->kwdefaults;
    return Py_NewRef(kwdefaults != nullptr ? kwdefaults : Py_None);
}

/// Pickles by reference: the qualified name, looked up in `__module__` when loaded.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// A null setter makes an attribute read-only, so `defaults` cannot be replaced and `required`
// stays in step with it. The getters hand out the live objects, so a change inside the
// `__kwdefaults__` dict reaches later calls.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type where an instance keeps its vectorcall pointer; the HAVE_VECTORCALL flag in
// `function_type` depends on it.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

/// The function type of this extension module, made on first use and kept for the life
/// of the interpreter.
PyTypeObject* function_type(PyObject* module_name) {
    // `module_name` is read only when the type is made; other calls return the kept type whatever
    // name they pass. Finalisation nulls the Kept, and the next call then makes a new type.
    static Kept type;
    if (!type) {
        // Named after the module that defines the functions, e.g. "trelvo.rest.function".
        const std::string name = std::string(require_utf8(module_name)) + ".function";
        // The MANAGED flags leave the dict and the weak references to the interpreter, so
        // FunctionObject has no fields for them.
        PyType_Spec spec = {
            name.c_str(),
            static_cast<int>(sizeof(FunctionObject)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_MANAGED_DICT |
                Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
            function_slots,
        };
        type.keep(require(PyType_FromSpec(&spec)));
    }
    return reinterpret_cast<PyTypeObject*>(type.get());
}

// Interning is what lets `find_parameter` match by identity. PyTuple_SET_ITEM takes over the
// reference that `release` gives up.
Ref tuple_of_names(const std::vector<const char*>& names) {
    Ref tuple = require(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), require(PyUnicode_InternFromString(names[i])).release());
    }
    return tuple;
}

/// A code object that carries the parameter names and kinds, which `inspect` reads.
Ref make_code(const Definition& d, PyObject* module_name, PyObject* qualname) {
    // CPython expects this order in co_varnames: positional, keyword-only, `*args`, `**kwargs`.
    // For (a, *rest, b, **kw) it is a, b, rest, kw, with co_argcount 1, co_kwonlyargcount 1 and
    // co_nlocals 4.
    std::vector<const char*> varnames = d.positional;
    varnames.insert(varnames.end(), d.keyword_only.begin(), d.keyword_only.end());
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (d.var_positional != nullptr) {
        varnames.push_back(d.var_positional);
        flags |= CO_VARARGS;
    }
    if (d.var_keyword != nullptr) {
        varnames.push_back(d.var_keyword);
        flags |= CO_VARKEYWORDS;
    }
    Ref filename = require(PyUnicode_FromFormat("<%U>", module_name));
    Ref empty = require(reinterpret_cast<PyObject*>(PyCode_NewEmpty(require_utf8(filename.get()), d.name, 1)));
    // These names pair by position with the values in the call below, so both lists must change
    // together.
    static const KwNames replace_keywords{"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                                          "co_varnames", "co_flags",           "co_qualname"};
    Ref argcount = require(PyLong_FromSize_t(d.positional.size()));
    Ref posonlyargcount = require(PyLong_FromLong(0));
    Ref kwonlyargcount = require(PyLong_FromSize_t(d.keyword_only.size()));
    Ref nlocals = require(PyLong_FromSize_t(varnames.size()));
    Ref varnames_tuple = tuple_of_names(varnames);
    Ref flags_value = require(PyLong_FromLong(flags));
    static const Name replace{"replace"};
    return call_kw(getattr(empty.get(), replace).get(), {}, replace_keywords,
                   {argcount.get(), posonlyargcount.get(), kwonlyargcount.get(), nlocals.get(), varnames_tuple.get(),
                    flags_value.get(), qualname});
}

}  // namespace

Ref make_function(const Definition& definition, PyObject* module_name, PyObject* defaults, PyObject* kwdefaults) {
    // `bind` indexes the fixed arrays of Arguments without checking, so the limits are enforced
    // here: five positional and four keyword-only parameters make 9 and are refused. More defaults
    // than positional parameters would make `required` negative.
    const std::size_t parameters = definition.positional.size() + definition.keyword_only.size();
    const Py_ssize_t default_count = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    if (parameters > max_parameters || definition.keyword_only.size() > max_keyword_only ||
        default_count > static_cast<Py_ssize_t>(definition.positional.size())) {
        PyErr_Format(PyExc_SystemError, "bad definition of %s()", definition.name);
        throw PythonError{};
    }
    Ref name = require(PyUnicode_InternFromString(definition.name));
    Ref parameter_names = [&] {
        std::vector<const char*> names = definition.positional;
        names.insert(names.end(), definition.keyword_only.begin(), definition.keyword_only.end());
        return tuple_of_names(names);
    }();
    Ref code = make_code(definition, module_name, name.get());
    Ref annotations = require(PyDict_New());

    PyTypeObject* type = function_type(module_name);
    // The steps that can throw come before this allocation or after the last field is set.
    // PyObject_GC_New leaves the fields uninitialised, so an exit in between would leave a
    // half-made object.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) throw PythonError{};
    f->vectorcall = function_vectorcall;
    f->definition = &definition;
    f->name = Py_NewRef(name.get());
    f->qualname = name.release();
    f->module = Py_NewRef(module_name);
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = Py_XNewRef(kwdefaults);
    f->parameter_names = parameter_names.release();
    f->code = code.release();
    f->annotations = annotations.release();
    f->required = static_cast<Py_ssize_t>(definition.positional.size()) - default_count;
    f->exact = default_count == 0 && definition.var_positional == nullptr;
    // The collector may visit the object from here on, so its fields have to be set by now.
    PyObject_GC_Track(f);
    Ref function = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (definition.doc != nullptr) {  // in the function's own dict, where `help()` reads it
        static const Name doc_name{"__doc__"};
        Ref doc = require(PyUnicode_FromString(definition.doc));
        require_status(PyObject_SetAttr(function.get(), doc_name.get(), doc.get()));
    }
    return function;
}

}  // namespace interp
