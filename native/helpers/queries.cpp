// What the data clients share: their one request through `request_with_retry`, the lists
// of a reply, the JSON texts of results, and their argument errors.
#include "helpers/queries.hpp"

#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/text.hpp"

namespace trelvo::queries {

using interp::Name;
using interp::Ref;

namespace {
namespace names {
const Name json{"json"};
const Name request_with_retry{"request_with_retry"};
const Name dumps{"dumps"};
const Name get{"get"};  // the HTTP method passed to request_with_retry
}  // namespace names
}  // namespace

Ref request(const interp::Module& module, PyObject* url, PyObject* params) {
    static const interp::KwNames keywords{"params"};
    return interp::call_kw(module.global(names::request_with_retry).get(), {names::get.get(), url}, keywords,
                           {params});
}

Ref request(const interp::Module& module, PyObject* url, PyObject* params, PyObject* headers) {
    static const interp::KwNames keywords{"params", "headers"};
    return interp::call_kw(module.global(names::request_with_retry).get(), {names::get.get(), url}, keywords,
                           {params, headers});
}

Ref request(const interp::Module& module, PyObject* url, PyObject* params, PyObject* headers, PyObject* auth) {
    static const interp::KwNames keywords{"params", "headers", "auth"};
    return interp::call_kw(module.global(names::request_with_retry).get(), {names::get.get(), url}, keywords,
                           {params, headers, auth});
}

Ref get_list(PyObject* reply, const Name& key) {
    // The default is a new empty list; for a dict, whose get cannot be replaced, nothing
    // can see it, so the (immortal) empty tuple does the same.
    Ref empty = PyDict_CheckExact(reply) ? interp::new_tuple() : interp::new_list();
    return interp::get_item(reply, key, empty.get());
}

Ref json_text(const interp::Module& module, PyObject* item) {
    return interp::call_method(module.global(names::json).get(), names::dumps, item);
}

Ref json_texts(const interp::Module& module, PyObject* items) {
    Ref results = interp::new_list();
    interp::for_each(items, [&](PyObject* item) { interp::append(results.get(), json_text(module, item).get()); });
    return results;
}

void value_error(const char* function, const char* message, PyObject* text) {
    constexpr Py_ssize_t shown = 40;
    const Py_ssize_t length = interp::char_count(text);
    if (length <= shown) interp::raise_format(PyExc_ValueError, "%s(): %s, not %R", function, message, text);
    Ref prefix = interp::prefix_of(text, shown);
    interp::raise_format(PyExc_ValueError, "%s(): %s, not %R... (%zd characters)", function, message, prefix.get(),
                         length);
}

}  // namespace trelvo::queries
