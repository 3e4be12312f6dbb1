// What the data clients (trelvo.glimro, trelvo.search) share: their one request through
// `request_with_retry`, the reading of a reply's list, the JSON text of each result, and
// the wording of their argument errors.
#pragma once

#include "interp/module.hpp"
#include "interp/names.hpp"

namespace trelvo::queries {

/// `request_with_retry("get", url, params=params)`, the module global (trelvo.rest's, bound
/// at import) looked up anew.
[[nodiscard]] interp::Ref request(const interp::Module& module, PyObject* url, PyObject* params);

/// `request_with_retry("get", url, params=params, headers=headers)`, the same with headers.
[[nodiscard]] interp::Ref request(const interp::Module& module, PyObject* url, PyObject* params, PyObject* headers);

/// The same with headers and requests' `auth`.
[[nodiscard]] interp::Ref request(const interp::Module& module, PyObject* url, PyObject* params, PyObject* headers,
                                  PyObject* auth);

/// `reply.get(key, [])`.
[[nodiscard]] interp::Ref get_list(PyObject* reply, const interp::Name& key);

/// `json.dumps(item)`, with the module global `json` looked up anew.
[[nodiscard]] interp::Ref json_text(const interp::Module& module, PyObject* item);

/// `[json.dumps(item) for item in items]`, `json` looked up anew for every item.
[[nodiscard]] interp::Ref json_texts(const interp::Module& module, PyObject* items);

/// Raises ValueError "function(): message, not 'text'" for a value (its text, a str)
/// outside its rule. A long value is shown by a short prefix and its length: the message
/// must not grow with the input.
[[noreturn]] void value_error(const char* function, const char* message, PyObject* text);

}  // namespace trelvo::queries
