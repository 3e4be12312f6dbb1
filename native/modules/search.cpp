// trelvo.search: profile discovery through a second web search service, the Brave Search
// API, its key kept to the endpoint's own origin on redirects.
#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "helpers/queries.hpp"
#include "helpers/redirects.hpp"

#include <string>

#ifndef TRELVO_BRAVE_SEARCH_HOST
#define TRELVO_BRAVE_SEARCH_HOST "api.search.brave.com"
#endif

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
using interp::getattr;
namespace queries = trelvo::queries;
namespace redirects = trelvo::redirects;

interp::Module& search = interp::this_module();

// The endpoint, from the host setting the module was built with.
const Name web_search_endpoint{"https://" TRELVO_BRAVE_SEARCH_HOST "/res/v1/web/search"};

namespace names {
const Name json{"json"};
const Name request_with_retry{"request_with_retry"};
const Name web{"web"};
const Name results{"results"};
const Name instagram_prefix{"instagram "};  // the query that glimro's profile_search sends too
const Name accept_json{"application/json"};
const Name response{"response"};
const Name is_redirect{"is_redirect"};
const Name headers{"headers"};
const Name location{"location"};
const Name url{"url"};
const Name request{"request"};
const Name scheme{"scheme"};
const Name hostname{"hostname"};
const Name port{"port"};
const Name urljoin{"urljoin"};
const Name urlsplit{"urlsplit"};
const Name register_hook{"register_hook"};
}  // namespace names

// The query parameters and headers of the request, keys in this order.
const interp::DictOf web_search_params{"q", "count"};
const interp::DictOf web_search_headers{"X-Subscription-Token", "Accept"};

constexpr long long fewest_results = 1;
constexpr long long most_results = 20;  // what the service gives at most for one request

/// `count` as a new exact int, checked: an int (not a bool) from 1 to 20.
Ref checked_count(PyObject* count) {
    constexpr const char* function = "brave_search";
    if (!PyLong_Check(count) || PyBool_Check(count)) {
        interp::raise_format(PyExc_TypeError, "%s(): count must be an int, not %.100s", function,
                             Py_TYPE(count)->tp_name);
    }
    Ref fewest = interp::int_of(fewest_results);
    Ref most = interp::int_of(most_results);
    if (interp::less_or_equal(fewest.get(), count) && interp::less_or_equal(count, most.get())) {
        // Read back and checked again: an int subclass may compare as it likes.
        const long long checked = interp::long_long_of(count);
        if (checked >= fewest_results && checked <= most_results) return interp::int_of(checked);
    }
    // The number itself when it is short (the message must not grow with the input).
    Ref bound = interp::int_of(1000000000000000000LL);
    Ref negative_bound = interp::int_of(-1000000000000000000LL);
    if (interp::less_than(negative_bound.get(), count) && interp::less_than(count, bound.get())) {
        interp::raise_format(PyExc_ValueError, "%s(): count must be %lld to %lld, not %lld", function, fewest_results,
                             most_results, interp::long_long_of(count));
    }
    interp::raise_format(PyExc_ValueError, "%s(): count must be %lld to %lld, not a number of 19 digits or more",
                         function, fewest_results, most_results);
}

// --- Redirects ---------------------------------------------------------------------
//
// The request carries a response hook, `guard_redirect`, that keeps the key to the
// endpoint's own origin: requests would send it on to any host a redirect names, plain
// http included. The hook is the request's own, not a session's, because the request may
// go through any session (the shared one, a job's paced one, a caller's): it runs in
// whichever, before requests copies the request it redirects. The request's `auth`
// (`guard_redirects`, which requests applies to the prepared request, as its digest auth
// registers its hook) puts it on: a `hooks=` argument would take the place of the
// session's own response hooks (the job's, that tell it each reply) instead of joining them.

/// What decides whether a URL may have the key: its scheme, host and port (the scheme's
/// default when it names none). `known` is false when the URL does not read as one.
struct Origin {
    std::string scheme;
    std::string host;
    long long port = -1;
    bool known = false;
};

Origin origin_of(PyObject* url) {
    Origin origin;
    (void)interp::catch_exception([&] {  // a port that is no number, a host that is not text: unknown
        Ref parse = interp::Module::import_module("urllib.parse");
        Ref parts = interp::call_method(parse.get(), names::urlsplit, url);
        Ref scheme = getattr(parts.get(), names::scheme);
        Ref host = getattr(parts.get(), names::hostname);
        Ref port = getattr(parts.get(), names::port);
        if (!PyUnicode_Check(scheme.get()) || !PyUnicode_Check(host.get())) return;
        origin.scheme = interp::utf8_view(scheme.get());
        origin.host = interp::utf8_view(host.get());
        if (port.get() != Py_None) {
            origin.port = interp::long_long_of(port.get());
        } else if (origin.scheme == "https") {
            origin.port = 443;
        } else if (origin.scheme == "http") {
            origin.port = 80;
        }
        origin.known = !origin.host.empty() && origin.port >= 0;
    });
    return origin;
}

/// Whether a redirect from `from` to `to` may carry the key: to https on the same host and
/// port, or from http on port 80 up to https on 443 (the one change of scheme that requests
/// keeps Authorization for). Never to plain http, never to another host or port.
bool keeps_the_key(const Origin& from, const Origin& to) {
    if (!from.known || !to.known || to.scheme != "https" || to.host != from.host) return false;
    if (from.scheme == "https") return from.port == to.port;
    return from.scheme == "http" && from.port == 80 && to.port == 443;
}

/// The response hook of a search: for a redirect that requests will follow, takes the
/// credential headers off the request it copies for the target (the one this response
/// answers) unless the target keeps the key, and refuses a target of plain http whose own
/// URL carries a credential.
Ref guard_redirect(const Arguments& a) {
    PyObject* response = a[0];
    if (!interp::is_true(getattr(response, names::is_redirect).get())) return Ref::share(Py_None);
    Ref headers = getattr(response, names::headers);
    Ref location = interp::require(PyObject_GetItem(headers.get(), names::location.get()));
    Ref from = getattr(response, names::url);
    // Resolved as requests resolves it (a relative or scheme-relative target against the
    // URL answered); requests' re-reading of a Latin-1 Location as UTF-8 changes no scheme,
    // host or port.
    Ref parse = interp::Module::import_module("urllib.parse");
    Ref target = interp::call_method(parse.get(), names::urljoin, from.get(), location.get());
    Ref request = getattr(response, names::request);
    if (PyUnicode_Check(target.get())) {
        const std::string_view text = interp::utf8_view(target.get());
        if (redirects::plain_http(text) && redirects::carries_credential(text)) {
            redirects::refuse_plain_http(request.get(), response);
        }
    }
    if (!keeps_the_key(origin_of(from.get()), origin_of(target.get()))) redirects::strip_credential_headers(request.get());
    return Ref::share(Py_None);
}

const Definition guard_redirect_definition{
    .name = "guard_redirect",
    .positional = {"response"},
    .var_positional = "args",
    .var_keyword = "kwargs",
    .body = guard_redirect,
};
interp::Kept guard_redirect_function;

/// The request's auth: registers `guard_redirect` as a response hook of the prepared
/// request and returns it.
Ref guard_redirects(const Arguments& a) {
    PyObject* prepared = a[0];
    (void)interp::call_method(prepared, names::register_hook, names::response.get(), guard_redirect_function.get());
    return Ref::share(prepared);
}

const Definition guard_redirects_definition{
    .name = "guard_redirects",
    .positional = {"request"},
    .body = guard_redirects,
};
interp::Kept guard_redirects_function;

// --- The search ----------------------------------------------------------------------
//
// `brave_search` makes exactly one call of the module global `request_with_retry` (from
// trelvo.rest, as trelvo.glimro's functions do) with "get", the web search endpoint, a new
// dict of query parameters, a new dict of headers and an `auth` (see Redirects), and
// returns the JSON text of each web result. The query values are the caller's text as
// requests percent-encodes them, so a name can change neither the path nor the other
// parameters; the key goes in a header, which trelvo.rest masks by value wherever a
// failure line or a log record would show it.

Ref brave_search(const Arguments& a) {
    PyObject* name = a[0];
    PyObject* key = a[1];
    PyObject* count = a[2];

    if (!PyUnicode_Check(key)) {
        interp::raise_format(PyExc_TypeError, "brave_search(): key must be str, not %.100s", Py_TYPE(key)->tp_name);
    }
    Ref checked = checked_count(count);
    Ref query = interp::concat(names::instagram_prefix.get(), interp::text_of(name).get());
    Ref params = web_search_params({query.get(), checked.get()});
    Ref headers = web_search_headers({key, names::accept_json.get()});

    Ref reply = queries::request(search, web_search_endpoint.get(), params.get(), headers.get(),
                                 guard_redirects_function.get());
    // No match: the reply may have no "web" at all.
    Ref no_web = interp::new_dict();
    Ref web = interp::get_item(reply.get(), names::web, no_web.get());
    Ref results = queries::get_list(web.get(), names::results);
    return queries::json_texts(search, results.get());
}

const Definition brave_search_definition{
    .name = "brave_search",
    .positional = {"name", "key", "count"},
    .body = brave_search,
    .doc = "Searches the web through the Brave Search API for 'instagram ' + name and returns\n"
           "the JSON text (json.dumps) of each web result, in the service's order.\n\n"
           "One GET of https://" TRELVO_BRAVE_SEARCH_HOST "/res/v1/web/search through\n"
           "trelvo.rest.request_with_retry and the shared session, with the query parameters q\n"
           "and count (an int from 1 to 20, the results asked for) and the headers\n"
           "X-Subscription-Token (key, the subscription token, masked in every printed line and\n"
           "log record) and Accept: application/json. The key follows no redirect to plain http\n"
           "or to another host or port, and a redirect to a plain http URL that itself carries\n"
           "a credential fails the request. A reply without web results gives [], as\n"
           "does a failed request (its failure printed as one line). A reply of another shape\n"
           "raises as glimro.profile_search does: AttributeError when it or its web is not an\n"
           "object, TypeError when its results cannot be iterated.",
};

// --- The module ----------------------------------------------------------------------

void initialise(interp::Module& m) {
    guard_redirect_function.keep(m.function(guard_redirect_definition));
    guard_redirects_function.keep(m.function(guard_redirects_definition));
    m.bind(names::json, interp::Module::import_module("json").get());
    m.bind(names::request_with_retry, m.import_name("rest", "request_with_retry", 1).get());
    Ref count_default = interp::tuple_of({interp::int_of(10)});
    m.define(brave_search_definition, count_default.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_search() { return interp::module_init("trelvo.search", initialise); }
