// trelvo.search: profile discovery through a second web search service, the Brave Search
// API.
//
// `brave_search` makes exactly one call of the module global `request_with_retry` (from
// trelvo.rest, as trelvo.glimro's functions do) with "get", the web search endpoint, a new
// dict of query parameters and a new dict of headers, and returns the JSON text of each
// web result. The query values are the caller's text as requests percent-encodes them, so
// a name can change neither the path nor the other parameters; the key goes in a header,
// which trelvo.rest masks by value wherever a failure line or a log record would show it.
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "trelvo/queries.hpp"

#ifndef TRELVO_BRAVE_SEARCH_HOST
#define TRELVO_BRAVE_SEARCH_HOST "api.search.brave.com"
#endif

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
namespace queries = trelvo::queries;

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

    Ref reply = queries::request(search, web_search_endpoint.get(), params.get(), headers.get());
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
           "log record) and Accept: application/json. A reply without web results gives [], as\n"
           "does a failed request (its failure printed as one line). A reply of another shape\n"
           "raises as glimro.profile_search does: AttributeError when it or its web is not an\n"
           "object, TypeError when its results cannot be iterated.",
};

// --- The module ----------------------------------------------------------------------

void initialise(interp::Module& m) {
    m.bind(names::json, interp::Module::import_module("json").get());
    m.bind(names::request_with_retry, m.import_name("rest", "request_with_retry", 1).get());
    Ref count_default = interp::tuple_of({interp::int_of(10)});
    m.define(brave_search_definition, count_default.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_search() { return interp::module_init("trelvo.search", initialise); }
