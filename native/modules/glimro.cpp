// trelvo.glimro: the Instagram data client: profile search through Google's Custom Search
// JSON API and three queries of the Instagram Graph API v22.0.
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
#ifndef TRELVO_CUSTOM_SEARCH_HOST
#define TRELVO_CUSTOM_SEARCH_HOST "www.googleapis.com"
#endif

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
using trelvo::queries::get_list;
using trelvo::queries::request;
using trelvo::queries::value_error;
namespace queries = trelvo::queries;

interp::Module& glimro = interp::this_module();

// The two endpoints, from the host settings the module was built with.
#define TRELVO_GRAPH_API_BASE "https://" TRELVO_GRAPH_API_HOST "/v22.0/"
constexpr std::string_view graph_api_base = TRELVO_GRAPH_API_BASE;
const Name custom_search_endpoint{"https://" TRELVO_CUSTOM_SEARCH_HOST "/customsearch/v1"};
const Name hashtag_search_url{TRELVO_GRAPH_API_BASE "ig_hashtag_search"};

namespace names {
const Name json{"json"};
const Name request_with_retry{"request_with_retry"};
const Name items{"items"};
const Name data{"data"};
const Name id{"id"};
const Name business_discovery{"business_discovery"};
const Name instagram_prefix{"instagram "};
const Name hashtag_media_fields{"caption,comments_count,id,like_count,media_product_type,media_type,permalink,timestamp"};
}  // namespace names

// The business-discovery field expression, around the user name and the limit.
namespace fields {
constexpr std::string_view before_username = "business_discovery.username(";
constexpr std::string_view before_limit =
    "){biography,followers_count,follows_count,has_profile_pic,id,is_published,legacy_instagram_user_id,"
    "media_count,name,profile_picture_url,username,website,media.limit(";
constexpr std::string_view after_limit =
    "){caption,comments_count,id,legacy_instagram_media_id,like_count,media_product_type,media_type,"
    "media_url,permalink,thumbnail_url,timestamp,view_count}}";
}  // namespace fields

// The query parameters of each request, keys in this order.
const interp::DictOf search_params{"key", "cx", "q", "num"};
const interp::DictOf business_discovery_params{"fields", "access_token"};
const interp::DictOf hashtag_search_params{"user_id", "q", "access_token"};
const interp::DictOf hashtag_media_params{"user_id", "fields", "access_token"};

// --- Building requests ---------------------------------------------------------------
//
// Caller text that goes into a URL path is percent-encoded as one path segment, and the
// user name and limit that go into the business-discovery field expression are checked,
// so that no argument can change which endpoint or which fields a request asks for.

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool stays_in_path_segment(char c) {
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.' || c == '-' || c == '~';
}

/// `text` as one URL path segment, percent-encoded as `urllib.parse.quote(text, safe="")`
/// does: only letters, digits and "_.-~" stay as they are. The result is a view of the
/// text itself when nothing needs encoding, else of `encoded`. An empty segment, "." or
/// ".." would name another path, so they are refused.
std::string_view path_segment(const char* function, const char* parameter, PyObject* text, std::string& encoded) {
    const std::string_view bytes = interp::utf8_view(text);  // lone surrogates: UnicodeEncodeError, as quote gives
    if (bytes.empty() || bytes == "." || bytes == "..") {
        interp::raise_format(PyExc_ValueError, "%s(): %s cannot be %R", function, parameter, text);
    }
    const auto kept = static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), stays_in_path_segment));
    if (kept == bytes.size()) return bytes;
    // Each other byte takes three characters; counted first, so that the length cannot
    // wrap around where size_t is 32 bits.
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

// --- The four queries ----------------------------------------------------------------
//
// Each makes exactly one call of the module global `request_with_retry` (from
// trelvo.rest) with "get", a URL and a new dict of query parameters, and shapes the
// decoded reply into a new list. Nothing is caught here: a failed request reaches these
// functions as an empty dict, which gives an empty list.

Ref profile_search(const Arguments& a) {
    PyObject* name = a[0];
    PyObject* key = a[1];
    PyObject* cx = a[2];
    PyObject* limit = a[3];

    Ref query = interp::concat(names::instagram_prefix.get(), interp::text_of(name).get());
    Ref params = search_params({key, cx, query.get(), limit});

    Ref reply = request(glimro, custom_search_endpoint.get(), params.get());
    Ref items = get_list(reply.get(), names::items);
    return queries::json_texts(glimro, items.get());
}

const Definition profile_search_definition{
    .name = "profile_search",
    .positional = {"name", "key", "cx", "limit"},
    .body = profile_search,
};

/// Instagram's rule for user names: 1 to 30 letters, digits, "." and "_".
bool is_instagram_username(std::string_view text) {
    if (text.empty() || text.size() > 30) return false;
    for (const char c : text) {
        if (!is_ascii_letter_or_digit(c) && c != '.' && c != '_') return false;
    }
    return true;
}

bool is_ascii_number(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Ref business_discovery(const Arguments& a) {
    PyObject* username = a[0];
    PyObject* user_id = a[1];
    PyObject* token = a[2];
    PyObject* limit = a[3];
    constexpr const char* function = "business_discovery";

    std::string encoded_user_id;
    Ref user_id_text = interp::text_of(user_id);
    const std::string_view user_id_segment = path_segment(function, "user_id", user_id_text.get(), encoded_user_id);
    Ref username_text = interp::text_of(username);
    const std::string_view username_ascii = interp::ascii_view(username_text.get());
    if (!is_instagram_username(username_ascii)) {
        value_error(function, "username must be 1 to 30 letters, digits, '.' or '_'", username_text.get());
    }
    Ref limit_text = interp::text_of(limit);
    const std::string_view limit_ascii = interp::ascii_view(limit_text.get());
    if (!is_ascii_number(limit_ascii)) {
        value_error(function, "limit must be a number of one or more digits", limit_text.get());
    }
    Ref url = interp::ascii_str({graph_api_base, user_id_segment});
    Ref fields = interp::ascii_str({fields::before_username, username_ascii, fields::before_limit, limit_ascii,
                                    fields::after_limit});
    Ref params = business_discovery_params({fields.get(), token});

    Ref reply = request(glimro, url.get(), params.get());
    Ref item = interp::get_item(reply.get(), names::business_discovery);
    if (!interp::is_true(item.get())) return interp::new_list();
    return interp::new_list(queries::json_text(glimro, item.get()).get());
}

const Definition business_discovery_definition{
    .name = "business_discovery",
    .positional = {"username", "user_id", "token", "limit"},
    .body = business_discovery,
};

Ref hashtag_search(const Arguments& a) {
    PyObject* hashtag = a[0];
    PyObject* user_id = a[1];
    PyObject* token = a[2];

    Ref params = hashtag_search_params({user_id, hashtag, token});

    Ref reply = request(glimro, hashtag_search_url.get(), params.get());
    Ref elements = get_list(reply.get(), names::data);
    Ref results = interp::new_list();
    interp::for_each(elements.get(), [&](PyObject* element) {
        Ref id = interp::get_item(element, names::id);
        interp::append(results.get(), interp::new_list(id.get(), hashtag).get());
    });
    return results;
}

const Definition hashtag_search_definition{
    .name = "hashtag_search",
    .positional = {"hashtag", "user_id", "token"},
    .body = hashtag_search,
};

Ref hashtag(const Arguments& a) {
    PyObject* hashtag_id = a[0];
    PyObject* edge = a[1];
    PyObject* user_id = a[2];
    PyObject* token = a[3];
    constexpr const char* function = "hashtag";

    std::string encoded_id;
    std::string encoded_edge;
    Ref id_text = interp::text_of(hashtag_id);
    const std::string_view id_segment = path_segment(function, "hashtag_id", id_text.get(), encoded_id);
    Ref edge_text = interp::text_of(edge);
    const std::string_view edge_segment = path_segment(function, "edge", edge_text.get(), encoded_edge);
    Ref url = interp::ascii_str({graph_api_base, id_segment, "/", edge_segment});
    Ref params = hashtag_media_params({user_id, names::hashtag_media_fields.get(), token});

    Ref reply = request(glimro, url.get(), params.get());
    Ref items = get_list(reply.get(), names::data);
    Ref results = interp::new_list();
    interp::for_each(items.get(), [&](PyObject* item) {
        Ref text = queries::json_text(glimro, item);
        interp::append(results.get(), interp::new_list(hashtag_id, edge, text.get()).get());
    });
    return results;
}

const Definition hashtag_definition{
    .name = "hashtag",
    .positional = {"hashtag_id", "edge", "user_id", "token"},
    .body = hashtag,
};

// --- The module ----------------------------------------------------------------------

void initialise(interp::Module& m) {
    m.bind(names::json, interp::Module::import_module("json").get());
    m.bind(names::request_with_retry, m.import_name("rest", "request_with_retry", 1).get());
    Ref limit_default = interp::tuple_of({interp::int_of(4)});
    m.define(profile_search_definition, limit_default.get());
    m.define(business_discovery_definition, limit_default.get());
    m.define(hashtag_search_definition);
    m.define(hashtag_definition);
}

}  // namespace

PyMODINIT_FUNC PyInit_glimro() { return interp::module_init("trelvo.glimro", initialise); }
