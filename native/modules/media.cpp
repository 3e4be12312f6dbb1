// trelvo.media: an account's media, page by page, through the Instagram Graph API v22.0's
// business discovery and its cursors.
#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "helpers/queries.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#ifndef TRELVO_GRAPH_API_HOST
#define TRELVO_GRAPH_API_HOST "graph.facebook.com"
#endif

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
using trelvo::queries::value_error;
namespace queries = trelvo::queries;

interp::Module& media = interp::this_module();

constexpr std::string_view graph_api_base = "https://" TRELVO_GRAPH_API_HOST "/v22.0/";

namespace names {
const Name json{"json"};
const Name request_with_retry{"request_with_retry"};
const Name page_size{"PAGE_SIZE"};
const Name business_discovery{"business_discovery"};
const Name media{"media"};
const Name data{"data"};
const Name paging{"paging"};
const Name next{"next"};
const Name cursors{"cursors"};
const Name after{"after"};
}  // namespace names

// The field expression of one page, around the user name, the cursor and the limit; the
// media fields are those glimro's business_discovery asks for.
namespace fields {
constexpr std::string_view before_username = "business_discovery.username(";
constexpr std::string_view before_after = "){media.after(";
constexpr std::string_view before_limit_after_cursor = ").limit(";
constexpr std::string_view before_limit = "){media.limit(";
constexpr std::string_view after_limit =
    "){caption,comments_count,id,legacy_instagram_media_id,like_count,media_product_type,media_type,"
    "media_url,permalink,thumbnail_url,timestamp,view_count}}";
}  // namespace fields

const interp::DictOf media_page_params{"fields", "access_token"};

constexpr long long page_size = 50;
constexpr long long fewest_items = 1;
constexpr long long most_items = 100;
constexpr std::size_t longest_cursor = 512;

// --- Checking arguments --------------------------------------------------------------
//
// Everything that goes into the URL path is percent-encoded as one segment, and the user
// name, cursor and limit that go into the field expression are checked, so that no
// argument can change which endpoint or which fields a request asks for.

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool stays_in_path_segment(char c) {
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.' || c == '-' || c == '~';
}

/// `text` as one URL path segment, percent-encoded as glimro's queries encode theirs
/// (`urllib.parse.quote(text, safe="")`); "", "." and ".." are refused.
std::string_view path_segment(const char* function, const char* parameter, PyObject* text, std::string& encoded) {
    const std::string_view bytes = interp::utf8_view(text);
    if (bytes.empty() || bytes == "." || bytes == "..") {
        interp::raise_format(PyExc_ValueError, "%s(): %s cannot be %R", function, parameter, text);
    }
    const auto kept = static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), stays_in_path_segment));
    if (kept == bytes.size()) return bytes;
    // Counted first, so that the length cannot wrap around where size_t is 32 bits.
    const std::size_t escaped = bytes.size() - kept;
    if (escaped > (static_cast<std::size_t>(PY_SSIZE_T_MAX) - bytes.size()) / 2) {
        interp::raise_format(PyExc_OverflowError, "%s(): %s is too long for a URL", function, parameter);
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    encoded.reserve(bytes.size() + 2 * escaped);
    for (const char c : bytes) {
        if (stays_in_path_segment(c)) {
            encoded.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded.push_back('%');
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 0x0F]);
        }
    }
    return encoded;
}

/// Instagram's rule for user names, as glimro checks them: 1 to 30 letters, digits, "." and "_".
bool is_instagram_username(std::string_view text) {
    if (text.empty() || text.size() > 30) return false;
    for (const char c : text) {
        if (!is_ascii_letter_or_digit(c) && c != '.' && c != '_') return false;
    }
    return true;
}

/// A cursor as the Graph API writes them: 1 to 512 letters, digits, "_", "=" and "-".
bool is_cursor(std::string_view text) {
    if (text.empty() || text.size() > longest_cursor) return false;
    for (const char c : text) {
        if (!is_ascii_letter_or_digit(c) && c != '_' && c != '=' && c != '-') return false;
    }
    return true;
}

/// `limit` checked: an int (not a bool) from 1 to 100, its value read back.
long long checked_limit(const char* function, PyObject* limit) {
    if (!PyLong_Check(limit) || PyBool_Check(limit)) {
        interp::raise_format(PyExc_TypeError, "%s(): limit must be an int, not %.100s", function,
                             Py_TYPE(limit)->tp_name);
    }
    Ref fewest = interp::int_of(fewest_items);
    Ref most = interp::int_of(most_items);
    if (interp::less_or_equal(fewest.get(), limit) && interp::less_or_equal(limit, most.get())) {
        // Read back and checked again: an int subclass may compare as it likes.
        const long long checked = interp::long_long_of(limit);
        if (checked >= fewest_items && checked <= most_items) return checked;
    }
    // The number itself when it is short (the message must not grow with the input).
    Ref bound = interp::int_of(1000000000000000000LL);
    Ref negative_bound = interp::int_of(-1000000000000000000LL);
    if (interp::less_than(negative_bound.get(), limit) && interp::less_than(limit, bound.get())) {
        interp::raise_format(PyExc_ValueError, "%s(): limit must be %lld to %lld, not %lld", function, fewest_items,
                             most_items, interp::long_long_of(limit));
    }
    interp::raise_format(PyExc_ValueError, "%s(): limit must be %lld to %lld, not a number of 19 digits or more",
                         function, fewest_items, most_items);
}

// --- Reading a page ------------------------------------------------------------------
//
// A page is `{"business_discovery": {"media": {"data": [...], "paging": {...}}}}`, each level
// a JSON object and `data` an array. Anything else (a failed request's {}, an error body)
// is not one.

/// `object[key]` when `object` is a dict that has the key, else null.
Ref dict_item(PyObject* object, const Name& key) {
    if (object == nullptr || !PyDict_Check(object)) return {};
    PyObject* value = nullptr;
    if (interp::require_status(PyDict_GetItemRef(object, key.get(), &value)) == 0) return {};
    return Ref::steal(value);
}

/// The cursor of the next page: `paging.cursors.after` when the page has items and
/// `paging.next` (the Graph API leaves it out on the last page); Py_None at the end. Null
/// when that cursor is not one this function would take back: the page is not one to trust.
Ref next_cursor(PyObject* page, PyObject* items) {
    Ref none = Ref::share(Py_None);
    if (PyList_GET_SIZE(items) == 0) return none;
    Ref paging = dict_item(page, names::paging);
    Ref next = dict_item(paging.get(), names::next);
    if (!next || !interp::is_true(next.get())) return none;
    Ref cursors = dict_item(paging.get(), names::cursors);
    Ref after = dict_item(cursors.get(), names::after);
    if (!after || after.get() == Py_None) return none;
    if (!PyUnicode_Check(after.get()) || !is_cursor(interp::ascii_view(after.get()))) return {};
    return after;
}

// --- The page ------------------------------------------------------------------------
//
// One call of the module global `request_with_retry` (from trelvo.rest, as glimro's
// queries make theirs) with "get", the account's URL and a new dict of query parameters.

Ref media_page(const Arguments& a) {
    PyObject* username = a[0];
    PyObject* user_id = a[1];
    PyObject* token = a[2];
    PyObject* after = a[3];
    PyObject* limit = a[4];
    constexpr const char* function = "media_page";

    std::string encoded_user_id;
    Ref user_id_text = interp::text_of(user_id);
    const std::string_view user_id_segment = path_segment(function, "user_id", user_id_text.get(), encoded_user_id);
    Ref username_text = interp::text_of(username);
    const std::string_view username_ascii = interp::ascii_view(username_text.get());
    if (!is_instagram_username(username_ascii)) {
        value_error(function, "username must be 1 to 30 letters, digits, '.' or '_'", username_text.get());
    }
    if (!PyUnicode_Check(token)) {
        interp::raise_format(PyExc_TypeError, "%s(): token must be str, not %.100s", function, Py_TYPE(token)->tp_name);
    }
    std::string_view cursor;
    if (after != Py_None) {
        if (!PyUnicode_Check(after)) {
            interp::raise_format(PyExc_TypeError, "%s(): after must be str or None, not %.100s", function,
                                 Py_TYPE(after)->tp_name);
        }
        cursor = interp::ascii_view(after);
        if (!is_cursor(cursor)) value_error(function, "after must be 1 to 512 letters, digits, '_', '=' or '-'", after);
    }
    const std::string limit_digits = std::to_string(checked_limit(function, limit));

    Ref url = interp::ascii_str({graph_api_base, user_id_segment});
    Ref fields = after == Py_None
                     ? interp::ascii_str({fields::before_username, username_ascii, fields::before_limit, limit_digits,
                                          fields::after_limit})
                     : interp::ascii_str({fields::before_username, username_ascii, fields::before_after, cursor,
                                          fields::before_limit_after_cursor, limit_digits, fields::after_limit});
    Ref params = media_page_params({fields.get(), token});

    Ref reply = queries::request(media, url.get(), params.get());
    Ref account = dict_item(reply.get(), names::business_discovery);
    Ref page = dict_item(account.get(), names::media);
    Ref items = dict_item(page.get(), names::data);
    if (!items || !PyList_Check(items.get())) return Ref::share(Py_None);
    Ref next = next_cursor(page.get(), items.get());
    if (!next) return Ref::share(Py_None);
    Ref texts = queries::json_texts(media, items.get());
    return interp::new_tuple(texts.get(), next.get());
}

const Definition media_page_definition{
    .name = "media_page",
    .positional = {"username", "user_id", "token", "after", "limit"},
    .body = media_page,
    .doc = "One page of an account's media through the Instagram Graph API's business discovery:\n"
           "(the JSON text (json.dumps) of each media item, the cursor of the next page), the\n"
           "cursor None on the last page; None when the request failed or the reply is not a\n"
           "page of media (an error body, say).\n\n"
           "One GET of https://" TRELVO_GRAPH_API_HOST "/v22.0/{user_id} through\n"
           "trelvo.rest.request_with_retry and the shared session, with the query parameters\n"
           "fields (business_discovery.username(username){media.after(after).limit(limit){...}},\n"
           "without .after() for the first page) and access_token (token, masked in every printed\n"
           "line and log record). username: 1 to 30 letters, digits, '.' or '_'; after: None or\n"
           "1 to 512 letters, digits, '_', '=' or '-' (a cursor a page gave); limit: an int from\n"
           "1 to 100, the items asked for.",
};

// --- The module ----------------------------------------------------------------------

void initialise(interp::Module& m) {
    m.bind(names::json, interp::Module::import_module("json").get());
    m.bind(names::request_with_retry, m.import_name("rest", "request_with_retry", 1).get());
    Ref size = interp::int_of(page_size);
    m.bind(names::page_size, size.get());
    Ref defaults = interp::tuple_of({Ref::share(Py_None), Ref::share(size.get())});
    m.define(media_page_definition, defaults.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_media() { return interp::module_init("trelvo.media", initialise); }
