// Finding a call's credentials: the bytes requests would send for the credential values of
// a request and its session, and the chain of requests running in each logical flow.
#include "helpers/credentials.hpp"

#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/context_var.hpp"
#include "interp/errors.hpp"
#include "interp/names.hpp"
#include "interp/text.hpp"

#include <algorithm>
#include <cstdint>

namespace trelvo::credentials {

using interp::Name;
using interp::Ref;
using interp::require;
using masking::ValueMatcher;
using masking::utf8_bytes;

// The few raw C API calls here are the conversions that only this collector needs: the
// bytes requests would send (UTF-8 with lone surrogates kept, Latin-1 for Basic
// credentials), the probing of an object that may or may not be iterable again, and the
// fields of pairs already checked to be a tuple or list of two.

// --- The values of a request ---------------------------------------------------------

namespace {

namespace names {
const Name items{"items"};
const Name iter{"__iter__"};
const Name headers{"headers"};
const Name auth{"auth"};
const Name params{"params"};
const Name username{"username"};
const Name password{"password"};
}  // namespace names

std::string bytes_of(PyObject* bytes) { return std::string(interp::bytes_view(bytes)); }

/// The text of a name (`str` or `bytes`, as requests takes them); empty for other objects.
std::string name_of(PyObject* name) {
    if (PyBytes_Check(name)) return bytes_of(name);
    if (PyUnicode_Check(name)) return utf8_bytes(name);
    return {};
}

/// Adds the bytes that `value` becomes in a URL before percent-encoding: a `str` as UTF-8,
/// `bytes` as they are, any other object as its `str` (as requests encodes parameters).
void add_value(std::vector<std::string>& values, PyObject* value) {
    if (value == Py_None) return;
    if (PyBytes_Check(value)) {
        values.push_back(bytes_of(value));
    } else if (PyUnicode_Check(value)) {
        values.push_back(utf8_bytes(value));
    } else {
        values.push_back(utf8_bytes(interp::str_of(value).get()));
    }
}

/// Calls `each(item)` for the items of `iterable` if it can be iterated again without
/// being used up (a container, a view); a one-shot iterator, which requests consumes,
/// is left alone. Returns whether it was iterated.
template <class Each>
bool for_each_again(PyObject* iterable, Each&& each) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        interp::for_each(iterable, each);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) {
        PyErr_Clear();  // not iterable
        return false;
    }
    if (iterator.get() == iterable) return false;
    interp::for_each(iterator.get(), each);
    return true;
}

/// Adds a parameter's value, or each of its values (requests sends each item of any
/// iterable that is not text).
void add_values(std::vector<std::string>& values, PyObject* value) {
    if (value == Py_None || PyUnicode_Check(value) || PyBytes_Check(value)) {
        add_value(values, value);
        return;
    }
    if (interp::hasattr(value, names::iter)) {
        (void)for_each_again(value, [&](PyObject* each) { add_value(values, each); });
        return;
    }
    add_value(values, value);
}

/// Calls `each(name, value)` for every pair of a mapping (through its `items()`) or of an
/// iterable of pairs that can be read again.
template <class Each>
void for_each_pair(PyObject* pairs, Each&& each) {
    auto each_pair = [&](PyObject* pair) {
        if ((PyTuple_Check(pair) || PyList_Check(pair)) && PySequence_Fast_GET_SIZE(pair) == 2) {
            each(PySequence_Fast_GET_ITEM(pair, 0), PySequence_Fast_GET_ITEM(pair, 1));
        }
    };
    if (PyDict_Check(pairs)) {
        interp::for_each(require(PyDict_Items(pairs)).get(), each_pair);
        return;
    }
    if (Ref method = interp::getattr_or_null(pairs, names::items)) {
        Ref items = interp::call(method.get());
        interp::for_each(items.get(), each_pair);  // made for this reading: it may be used up
        return;
    }
    (void)for_each_again(pairs, each_pair);
}

/// Adds the values of the credential parameters among query parameters in any form
/// requests takes them. A query string carries its own names, which the rule by name finds.
void add_params(std::vector<std::string>& values, PyObject* params) {
    if (params == nullptr || params == Py_None || PyUnicode_Check(params) || PyBytes_Check(params)) return;
    for_each_pair(params, [&](PyObject* name, PyObject* value) {
        if (is_parameter_name(name_of(name))) add_values(values, value);
    });
}

/// The headers whose value is a credential: an authorization, with its scheme, or a token
/// as it is (the Brave Search API's subscription token).
enum class CredentialHeader { none, authorization, token };

CredentialHeader credential_header(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (name == "authorization" || name == "proxy-authorization") return CredentialHeader::authorization;
    if (name == "x-subscription-token") return CredentialHeader::token;
    return CredentialHeader::none;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

/// Adds `value` as its repr shows it between the quotes ("BSA\\nkey" for "BSA\nkey"), when
/// that differs: requests' error for a header value it refuses is the value's repr, and a
/// line break inside it would otherwise leave the parts on either side shown.
void add_repr_form(std::vector<std::string>& values, std::string_view value, bool is_bytes) {
    (void)interp::catch_exception([&] {
        Ref object = is_bytes ? interp::bytes_from(value)
                              : require(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                                                             "surrogatepass"));
        const std::string shown = utf8_bytes(interp::repr_of(object.get()).get());
        const std::size_t open = is_bytes ? 2 : 1;  // b' or '
        if (shown.size() <= open + 1) return;
        std::string inner = shown.substr(open, shown.size() - open - 1);
        if (inner != value) values.push_back(std::move(inner));
    });
}

/// Adds a credential header's value as sent and, for an Authorization, its credential (what
/// follows the scheme). The value is trimmed, since an error may show it escaped
/// ("Bearer EAAB...\n" as a repr); a token with a line break inside is added as its repr
/// shows it too.
void add_header_value(std::vector<std::string>& values, CredentialHeader header, PyObject* value) {
    std::string text;
    if (PyBytes_Check(value)) {
        text = bytes_of(value);
    } else if (PyUnicode_Check(value)) {
        text = utf8_bytes(value);
    } else {
        return;
    }
    const std::string_view whole = trimmed(text);
    if (whole.empty()) return;
    values.emplace_back(whole);
    if (header == CredentialHeader::token) add_repr_form(values, whole, PyBytes_Check(value));
    if (header != CredentialHeader::authorization) return;
    const std::size_t after_scheme = whole.find_first_of(" \t");
    if (after_scheme != std::string_view::npos) {
        const std::string_view credential = trimmed(whole.substr(after_scheme));
        if (!credential.empty()) values.emplace_back(credential);
    }
}

void add_headers(std::vector<std::string>& values, PyObject* headers) {
    if (headers == nullptr || headers == Py_None) return;
    for_each_pair(headers, [&](PyObject* name, PyObject* value) {
        const CredentialHeader header = credential_header(name_of(name));
        if (header != CredentialHeader::none) add_header_value(values, header, value);
    });
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        auto byte = [&](std::size_t at) -> std::uint32_t {
            return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0U;
        };
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(digits[(group >> 18) & 63]);
        out.push_back(digits[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? digits[group & 63] : '=');
    }
    return out;
}

/// The bytes requests puts into Basic credentials for a user name or password: a `str`
/// in Latin-1, `bytes` as they are.
std::optional<std::string> basic_bytes(PyObject* text) {
    if (PyBytes_Check(text)) return bytes_of(text);
    if (!PyUnicode_Check(text)) return std::nullopt;
    Ref latin1 = Ref::steal(PyUnicode_AsLatin1String(text));
    if (!latin1) {
        PyErr_Clear();  // requests could not send it either
        return std::nullopt;
    }
    return bytes_of(latin1.get());
}

/// Adds the password of an auth pair or auth object, and the Basic credentials that
/// requests makes of it.
void add_auth(std::vector<std::string>& values, PyObject* auth) {
    if (auth == nullptr || auth == Py_None) return;
    Ref user;
    Ref password;
    if ((PyTuple_Check(auth) || PyList_Check(auth)) && PySequence_Fast_GET_SIZE(auth) == 2) {
        user = Ref::share(PySequence_Fast_GET_ITEM(auth, 0));
        password = Ref::share(PySequence_Fast_GET_ITEM(auth, 1));
    } else {
        password = interp::getattr_or_null(auth, names::password);
        if (!password) return;
        user = interp::getattr_or_null(auth, names::username);
    }
    if (PyUnicode_Check(password.get()) || PyBytes_Check(password.get())) add_value(values, password.get());
    if (!user) return;
    const std::optional<std::string> user_bytes = basic_bytes(user.get());
    const std::optional<std::string> password_bytes = basic_bytes(password.get());
    if (user_bytes && password_bytes) values.push_back(base64(*user_bytes + ":" + *password_bytes));
}

/// Runs `read`; an `Exception` it raises is dropped (what it could not read is left to
/// the rule by name), anything else (KeyboardInterrupt) goes on.
template <class Read>
void tolerantly(Read&& read) {
    (void)interp::catch_exception(read);
}

/// `obj.name`, or null when it has none or reading it raises an `Exception`.
Ref optional_attribute(PyObject* obj, const Name& name) {
    Ref value;
    tolerantly([&] { value = interp::getattr_or_null(obj, name); });
    return value;
}

void add_request(std::vector<std::string>& values, const Request& request) {
    tolerantly([&] { add_params(values, request.params); });
    tolerantly([&] { add_headers(values, request.headers); });
    tolerantly([&] { add_auth(values, request.auth); });
    if (request.session == nullptr || request.session == Py_None) return;
    const Ref params = optional_attribute(request.session, names::params);
    const Ref headers = optional_attribute(request.session, names::headers);
    const Ref auth = optional_attribute(request.session, names::auth);
    add_request(values, Request{params.get(), headers.get(), auth.get(), nullptr});
}

}  // namespace

std::vector<std::string> values_of(const Request& request) {
    std::vector<std::string> values;
    add_request(values, request);
    return values;
}

// --- Running requests ----------------------------------------------------------------

namespace {

// The chain of running requests: (params, headers, auth, session, outer), outer the tuple
// of the request that was running when this one began, or None.
interp::ContextVar running_requests;

PyObject* or_none(PyObject* p) { return p != nullptr ? p : Py_None; }

}  // namespace

RunningRequest::RunningRequest(const Request& request) {
    Ref outer = running_requests.get();
    Ref entry = interp::new_tuple(or_none(request.params), or_none(request.headers), or_none(request.auth),
                                  or_none(request.session), or_none(outer.get()));
    token_ = running_requests.set(entry.get());
}

void RunningRequest::end() {
    if (!token_) return;
    Ref error = interp::take_error();
    // Refused only when the call's flow was moved to another context meanwhile (a
    // greenlet's context replaced), where there is nothing of this call's to reset.
    (void)interp::error_from([&] { running_requests.reset(token_.get()); });
    token_ = Ref();
    if (error) interp::restore_error(std::move(error));
}

std::vector<std::string> running_values() {
    std::vector<std::string> values;
    Ref entry = running_requests.get();
    while (entry && PyTuple_Check(entry.get()) && PyTuple_GET_SIZE(entry.get()) == 5) {
        PyObject* e = entry.get();
        auto field = [e](Py_ssize_t i) { return PyTuple_GET_ITEM(e, i) == Py_None ? nullptr : PyTuple_GET_ITEM(e, i); };
        add_request(values, Request{field(0), field(1), field(2), field(3)});
        entry = Ref::share(PyTuple_GET_ITEM(e, 4));
    }
    return values;
}

// --- Fan-outs and given values -------------------------------------------------------

void HandedOutTokens::add(PyObject* token) {
    if (!PyUnicode_Check(token) && !PyBytes_Check(token)) return;
    if (!seen_.insert(token).second) return;
    tokens_.push_back(Ref::share(token));  // keeps the object, so its address stays its own
}

const ValueMatcher& HandedOutTokens::matcher() {
    if (!matcher_) {
        std::vector<std::string> values;
        for (const Ref& token : tokens_) add_value(values, token.get());
        matcher_.emplace(values);
    }
    return *matcher_;
}

Ref masked_by(PyObject* text, PyObject* values) {
    if (!PyUnicode_Check(text)) {
        interp::raise_format(PyExc_TypeError, "masked(): text must be str, not %.100s", Py_TYPE(text)->tp_name);
    }
    if (PyUnicode_Check(values) || PyBytes_Check(values)) {
        interp::raise_format(PyExc_TypeError, "masked(): credentials must be an iterable of str or bytes, not %.100s "
                                              "(each character would be one)", Py_TYPE(values)->tp_name);
    }
    std::vector<std::string> known;
    interp::for_each(values, [&](PyObject* value) {
        if (!PyUnicode_Check(value) && !PyBytes_Check(value)) {
            interp::raise_format(PyExc_TypeError, "masked(): a credential must be str or bytes, not %.100s",
                                 Py_TYPE(value)->tp_name);
        }
        add_value(known, value);
        if (known.back().empty()) known.pop_back();
    });
    return masking::masked_str(text, ValueMatcher(known));
}

void initialise() {
    running_requests.make("trelvo.rest.running_requests");
}

}  // namespace trelvo::credentials
