#include "helpers/credentials.hpp"

#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/context_var.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/names.hpp"
#include "interp/text.hpp"
#include "helpers/percent.hpp"

#include <algorithm>
#include <cstdint>

namespace trelvo::credentials {

using interp::Arguments;
using interp::Name;
using interp::PythonError;
using interp::Ref;
using interp::require;
using interp::require_status;

// --- Text ----------------------------------------------------------------------------

namespace {

constexpr std::string_view stars = "***";

using percent::hex_pair;

/// One byte of URL text as it reads decoded, and how many characters it takes.
struct Unit {
    unsigned char byte;
    std::size_t length;
};

/// The text as it stands.
struct ReadRaw {
    Unit operator()(std::string_view text, std::size_t at) const {
        return {static_cast<unsigned char>(text[at]), 1};
    }
};

/// The text decoded once: "%XX" is a byte, and every "+" a space (values are matched in
/// the form where their own "+" is a space too).
struct ReadDecodedOnce {
    Unit operator()(std::string_view text, std::size_t at) const {
        unsigned char byte = 0;
        if (text[at] == '%' && hex_pair(text, at + 1, byte)) {
            return {byte == '+' ? static_cast<unsigned char>(' ') : byte, 3};
        }
        if (text[at] == '+') return {' ', 1};
        return ReadRaw{}(text, at);
    }
};

/// The text decoded twice: "%25XX" is a byte too.
struct ReadDecodedTwice {
    Unit operator()(std::string_view text, std::size_t at) const {
        unsigned char byte = 0;
        unsigned char inner = 0;
        if (text[at] == '%' && hex_pair(text, at + 1, byte) && byte == '%' && hex_pair(text, at + 3, inner)) {
            return {inner == '+' ? static_cast<unsigned char>(' ') : inner, 5};
        }
        return ReadDecodedOnce{}(text, at);
    }
};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Sorts `spans` and joins those that overlap.
void merge(std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t kept = 0;
    for (const Span& span : spans) {
        if (kept > 0 && span.begin < spans[kept - 1].end) {
            spans[kept - 1].end = std::max(spans[kept - 1].end, span.end);
        } else {
            spans[kept++] = span;
        }
    }
    spans.resize(kept);
}

/// `text` with every span replaced by the stars.
std::string masked(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    std::size_t copied = 0;
    for (const Span& span : spans) {
        out.append(text.substr(copied, span.begin - copied));
        out.append(stars);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

bool is_separator(unsigned char c) { return c == '?' || c == '&' || c == ';' || c == '#'; }

bool ends_value(unsigned char c) {
    return c == '&' || c == '#' || c == '"' || c == '\'' || c == ' ' || (c >= '\t' && c <= '\r');
}

/// Whether a query separator, raw or percent-encoded once or twice, ends just before `at`.
bool separator_before(std::string_view text, std::size_t at) {
    unsigned char byte = 0;
    if (at >= 1 && is_separator(static_cast<unsigned char>(text[at - 1]))) return true;
    if (at >= 3 && text[at - 3] == '%' && hex_pair(text, at - 2, byte) && is_separator(byte)) return true;
    return at >= 5 && text[at - 5] == '%' && text[at - 4] == '2' && text[at - 3] == '5' &&
           hex_pair(text, at - 2, byte) && is_separator(byte);
}

/// One byte of URL text as it reads decoded, with its level of encoding: raw (0), "%XX"
/// (1) or "%25XX" (2).
struct LeveledUnit {
    unsigned char byte;
    std::size_t length;
    int level;
};

LeveledUnit read_leveled(std::string_view text, std::size_t at) {
    unsigned char byte = 0;
    if (text[at] == '%' && hex_pair(text, at + 1, byte)) {
        unsigned char inner = 0;
        if (byte == '%' && hex_pair(text, at + 3, inner)) return {inner, 5, 2};
        return {byte, 3, 1};
    }
    return {static_cast<unsigned char>(text[at]), 1, 0};
}

/// The span of the value of a credential parameter whose name starts at `at`, if one does.
std::optional<Span> parameter_value(std::string_view text, std::size_t at) {
    for (const std::string_view name : parameter_names) {
        if (name.front() != text[at] || text.compare(at, name.size(), name) != 0 || !separator_before(text, at)) {
            continue;
        }
        std::size_t position = at + name.size();
        if (position >= text.size()) return std::nullopt;
        const LeveledUnit equals = read_leveled(text, position);
        if (equals.byte != '=') continue;  // another name may start the same way
        const std::size_t begin = position += equals.length;
        while (position < text.size()) {
            const LeveledUnit unit = read_leveled(text, position);
            if (unit.level <= equals.level && ends_value(unit.byte)) break;
            position += unit.length;
        }
        return Span{begin, position};
    }
    return std::nullopt;
}

/// Whether a credential parameter's name may start with each byte.
constexpr std::array<bool, 256> name_starts = [] {
    std::array<bool, 256> starts{};
    for (const std::string_view name : parameter_names) starts[static_cast<unsigned char>(name.front())] = true;
    return starts;
}();

bool may_start_name(char c) { return name_starts[static_cast<unsigned char>(c)]; }

/// The spans of the values of credential parameters, in order.
std::vector<Span> parameter_values(std::string_view text) {
    std::vector<Span> spans;
    std::size_t at = 0;
    while (at < text.size()) {
        std::optional<Span> value;
        if (may_start_name(text[at])) value = parameter_value(text, at);
        if (value) {
            spans.push_back(*value);
            at = std::max(value->end, at + 1);
        } else {
            ++at;
        }
    }
    return spans;
}

}  // namespace

bool is_credential_name(std::string_view name) {
    return std::find(parameter_names.begin(), parameter_names.end(), name) != parameter_names.end();
}

ValueMatcher::ValueMatcher(const std::vector<std::string>& values) {
    root_.fill(none);
    nodes_.emplace_back();
    for (const std::string& value : values) {
        insert(value);
        if (value.find('+') != std::string::npos) {  // as the decoded readers see it
            std::string spaced = value;
            std::replace(spaced.begin(), spaced.end(), '+', ' ');
            insert(spaced);
        }
    }
    link();
}

std::size_t ValueMatcher::child(std::size_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    for (std::size_t edge = nodes_[node].first_edge; edge != none; edge = edges_[edge].next) {
        if (edges_[edge].byte == byte) return edges_[edge].target;
    }
    return none;
}

void ValueMatcher::insert(std::string_view value) {
    if (value.empty()) return;
    std::size_t node = 0;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        std::size_t next = child(node, byte);
        if (next == none) {
            next = nodes_.size();
            nodes_.emplace_back();
            if (node == 0) {
                root_[byte] = next;
            } else {
                edges_.push_back({byte, next, nodes_[node].first_edge});
                nodes_[node].first_edge = edges_.size() - 1;
            }
        }
        node = next;
    }
    nodes_[node].longest = value.size();
    longest_value_ = std::max(longest_value_, value.size());
}

std::size_t ValueMatcher::step(std::size_t state, unsigned char byte) const {
    while (true) {
        const std::size_t next = child(state, byte);
        if (next != none) return next;
        if (state == 0) return 0;
        state = nodes_[state].fail;
    }
}

/// Sets the failure links breadth first, so that a node's links are set before its
/// children's, and with them the longest value that ends at each node.
void ValueMatcher::link() {
    std::vector<std::size_t> order;
    order.reserve(nodes_.size());
    for (const std::size_t next : root_) {
        if (next != none) order.push_back(next);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t node = order[i];
        for (std::size_t edge = nodes_[node].first_edge; edge != none; edge = edges_[edge].next) {
            const std::size_t target = edges_[edge].target;
            const std::size_t fail = step(nodes_[node].fail, edges_[edge].byte);
            nodes_[target].fail = fail;
            nodes_[target].longest = std::max(nodes_[target].longest, nodes_[fail].longest);
            order.push_back(target);
        }
    }
}

/// Runs the automaton over `text` as `read` decodes it. The start of a match lies up to
/// the longest value's length of decoded bytes back, so the text positions of that many
/// are kept in a ring (of a power of two, so that `& last` finds the place).
template <class Reader>
void ValueMatcher::scan(std::string_view text, Reader read, std::vector<Span>& spans) const {
    std::size_t ring = 1;
    while (ring < longest_value_) ring *= 2;
    const std::size_t last = ring - 1;
    std::vector<std::size_t> starts(ring);
    std::size_t state = 0;
    std::size_t decoded = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Unit unit = read(text, at);
        starts[decoded & last] = at;
        at += unit.length;
        ++decoded;
        state = step(state, unit.byte);
        const std::size_t length = nodes_[state].longest;
        if (length == 0) continue;
        const std::size_t begin = starts[(decoded - length) & last];
        if (!spans.empty() && spans.back().end > begin && spans.back().begin <= begin) {
            spans.back().end = at;  // a longer run of the same value, or one overlapping it
        } else {
            spans.push_back({begin, at});
        }
    }
}

void ValueMatcher::find(std::string_view text, std::vector<Span>& spans) const {
    if (longest_value_ == 0) return;
    scan(text, ReadRaw{}, spans);
    if (text.find_first_of("%+") != std::string_view::npos) scan(text, ReadDecodedOnce{}, spans);
    if (text.find("%25") != std::string_view::npos) scan(text, ReadDecodedTwice{}, spans);
}

bool mask(std::string_view text, const ValueMatcher& values, std::string& masked_text) {
    std::vector<Span> spans;
    values.find(text, spans);
    std::string without_values;
    if (!spans.empty()) {
        for (Span& span : spans) {  // whole characters: a bytes value may end inside one
            while (span.begin > 0 && is_utf8_continuation(text[span.begin])) --span.begin;
            while (span.end < text.size() && is_utf8_continuation(text[span.end])) ++span.end;
        }
        merge(spans);
        without_values = masked(text, spans);
        text = without_values;
    }
    const std::vector<Span> parameters = parameter_values(text);
    if (!parameters.empty()) {
        masked_text = masked(text, parameters);
        return true;
    }
    if (spans.empty()) return false;
    masked_text = std::move(without_values);
    return true;
}

// --- Where a call finds credentials ----------------------------------------------------
//
// The few raw C API calls here are the conversions that only this collector needs: the
// bytes requests would send (UTF-8 with lone surrogates kept, Latin-1 for Basic
// credentials), the probing of an object that may or may not be iterable again, and the
// fields of pairs already checked to be a tuple or list of two.

namespace {

namespace names {
const Name items{"items"};
const Name iter{"__iter__"};
const Name headers{"headers"};
const Name auth{"auth"};
const Name params{"params"};
const Name username{"username"};
const Name password{"password"};
const Name getMessage{"getMessage"};
const Name msg{"msg"};
const Name args{"args"};
const Name addFilter{"addFilter"};
const Name getLogger{"getLogger"};
const Name manager{"manager"};
const Name loggerDict{"loggerDict"};
const Name Logger{"Logger"};
const Name urllib3_prefix{"urllib3."};
}  // namespace names

std::string bytes_of(PyObject* bytes) { return std::string(interp::bytes_view(bytes)); }

/// The UTF-8 bytes of a `str`; lone surrogates are kept as they are ("surrogatepass").
std::string utf8_bytes(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return {utf8, static_cast<std::size_t>(size)};
    PyErr_Clear();
    Ref encoded = require(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    return bytes_of(encoded.get());
}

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
        if (is_credential_name(name_of(name))) add_values(values, value);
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

// The chain of running requests: (params, headers, auth, session, outer), outer the tuple
// of the request that was running when this one began, or None.
interp::ContextVar running_requests;

PyObject* or_none(PyObject* p) { return p != nullptr ? p : Py_None; }

/// The values of every request running in this logical flow.
std::vector<std::string> values_of_running_requests() {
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

}  // namespace

std::vector<std::string> values_of(const Request& request) {
    std::vector<std::string> values;
    add_request(values, request);
    return values;
}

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

// --- What a call does with them ------------------------------------------------------

Ref masked_str(PyObject* text, const ValueMatcher& values) {
    const std::string bytes = utf8_bytes(text);
    std::string shown;
    if (!mask(bytes, values, shown)) return Ref::share(text);
    if (shown.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {  // "***" for short values, many times
        interp::raise_error(PyExc_OverflowError, "text too long for a Python string");
    }
    return require(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "surrogatepass"));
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
    return masked_str(text, ValueMatcher(known));
}

void print_failure(const interp::Module& module, PyObject* exception, const ValueMatcher& values) {
    Ref text = interp::str_of(exception);
    module.print(masked_str(text.get(), values).get());
}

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

// --- Log records ---------------------------------------------------------------------

namespace {

/// What `%` raises for arguments that do not fit the message.
bool is_formatting_error(PyObject* error) {
    return interp::matches(error, PyExc_TypeError) || interp::matches(error, PyExc_ValueError) ||
           interp::matches(error, PyExc_KeyError);
}

/// What a record whose arguments do not fit its message shows: the message and the
/// arguments side by side (masked afterwards like any message), or a fixed text.
Ref unformattable_message(PyObject* record) {
    Ref text;
    Ref error = interp::catch_exception([&] {
        Ref message = interp::str_of(interp::getattr(record, names::msg).get());
        Ref arguments = interp::repr_of(interp::getattr(record, names::args).get());
        text = interp::str_format("%U (arguments that do not fit the message: %U)", message.get(), arguments.get());
    });
    if (!error) return text;
    return interp::str_from("log record withheld: its message could not be formatted");
}

/// The record's message, formatted with its arguments, or what stands for it when they
/// do not fit. Any other exception (a signal handler's) goes on, as from a filter in Python.
Ref message_of(PyObject* record, bool& unformattable) {
    Ref message;
    Ref error = interp::error_from([&] { message = interp::call_method(record, names::getMessage); });
    if (error) {
        if (!is_formatting_error(error.get())) interp::raise(std::move(error));
        unformattable = true;
        return unformattable_message(record);
    }
    if (PyUnicode_Check(message.get())) return message;
    return interp::str_of(message.get());
}

/// A logging filter (a callable, as logging takes them) that masks credentials in the
/// message of a record: a record with any is rewritten to its masked message with no
/// arguments. It fails closed: a record whose message cannot be formatted leaves with a
/// masked stand-in, and one that cannot be rewritten is dropped.
Ref filter_record(const Arguments& a) {
    PyObject* record = a[0];
    bool unformattable = false;
    Ref message = message_of(record, unformattable);
    std::vector<std::string> values;
    tolerantly([&] { values = values_of_running_requests(); });
    Ref shown = masked_str(message.get(), ValueMatcher(values));
    if (shown.get() == message.get() && !unformattable) return Ref::share(Py_True);
    bool rewritten = false;
    tolerantly([&] {
        interp::setattr(record, names::msg, shown.get());
        interp::setattr(record, names::args, interp::new_tuple().get());
        rewritten = true;
    });
    return Ref::share(rewritten ? Py_True : Py_False);
}

const interp::Definition filter_definition{
    .name = "mask_credentials",
    .positional = {"record"},
    .body = filter_record,
};

/// The loggers of urllib3 and requests that write request URLs; every other logger that
/// exists under "urllib3." when the filter is installed gets it too.
constexpr const char* request_loggers[] = {
    "urllib3",          "urllib3.connection",  "urllib3.connectionpool",           "urllib3.poolmanager",
    "urllib3.response", "urllib3.util.retry",  "urllib3.contrib.pyopenssl",        "urllib3.http2.connection",
    "requests",         "urllib3.contrib.emscripten.response",
};

interp::Kept log_filter;  // the filter, once installed on the loggers

void install_filter(PyObject* filter) {
    Ref logging = interp::Module::import_module("logging");
    Ref get_logger = interp::getattr(logging.get(), names::getLogger);
    auto add_filter = [&](PyObject* name) {
        Ref logger = interp::call(get_logger.get(), name);
        (void)interp::call_method(logger.get(), names::addFilter, filter);
    };
    for (const char* name : request_loggers) add_filter(interp::str_from(name).get());
    Ref logger_class = interp::getattr(logging.get(), names::Logger);
    Ref known = interp::getattr(interp::getattr(logger_class.get(), names::manager).get(), names::loggerDict);
    Ref known_names = interp::list_from(known.get());
    interp::for_each(known_names.get(), [&](PyObject* name) {
        const bool under_urllib3 =
            PyUnicode_Check(name) && PyUnicode_Tailmatch(name, names::urllib3_prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
        if (under_urllib3) add_filter(name);
    });
}

}  // namespace

void mask_in_logs(const interp::Module& module) {
    if (log_filter) return;
    Ref filter = module.function(filter_definition);
    log_filter.keep(filter);
    if (Ref error = interp::error_from([&] { install_filter(filter.get()); })) {
        log_filter.drop();  // tried again at the next request
        interp::raise(std::move(error));
    }
}

void initialise() {
    running_requests.make("trelvo.rest.running_requests");
}

}  // namespace trelvo::credentials
