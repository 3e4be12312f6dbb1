// trelvo.pace: a requests session that waits out the services' rate limits.
//
// `install(session)` puts a pacer in front of the session's `send`. Requests are known by
// their credential (the `access_token` query parameter, else Custom Search's `key`, else
// the Brave Search API's `X-Subscription-Token` header), and each credential has a record:
// its figures (calls, throttled replies, time waited, the usage the service last reported)
// and its one schedule, which every request of the credential follows, whatever thread or
// greenlet it runs on.
//
// The schedule. A throttling reply (a Graph error whose code says throttling, HTTP 429,
// Custom Search's rate and daily limits) sets the credential's "not before": the time the
// service gives (the business use case header's estimated time to regain access, else
// Retry-After and, for the Brave Search API, the reset of its spent rate-limit window,
// the longer of the two), at least a backoff that starts at `first_wait` and doubles with
// each throttling reply in a row. Every request of the credential waits until then, and the
// first of them in line then goes alone, as a probe: the others follow only once the
// probe's reply is not throttling (a throttling one sets the next "not before"). Replies
// to requests sent before the throttle was known say nothing new about it and change none
// of that. Above `slow_down_at` percent of the reported usage, the credential's requests
// go one at a time, each after the reply to the one before, so that the budget's last
// calls are not overrun by requests already on their way. A waiting request looks at the
// credential again after each short sleep, so a throttle that came meanwhile holds it too.
//
// Bounds. A request whose waits would pass `max_wait` gets its throttling reply as it is
// (or, not sent yet, the reply it gets now). Once a credential is throttled for longer than
// `max_wait` in a row, its requests are sent at once and a throttling reply goes back as it
// is, until the service answers it with a reply that is not throttling. A reply that is not
// throttling ends the "not before"; a newer throttle replaces it; none is longer than a day.
//
// Waits sleep through `time.sleep` in short slices (looked up at each use, so gevent's
// patched one is used, and Ctrl-C reaches a waiting main thread at once); `wake` ends every
// wait of a session. No credential is stored where Python can read it, and logs and
// figures name a credential only by a short keyed hash (`hidden`). A redirect hop to plain
// http carries no credential (see helpers/redirects.hpp).
#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/context_var.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "helpers/credentials.hpp"
#include "helpers/percent.hpp"
#include "helpers/redirects.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
using interp::call;
using interp::call_method;
using interp::getattr;
using interp::require;

interp::Module& pace = interp::this_module();

namespace names {
const Name send{"send"};
const Name copy{"copy"};
const Name url{"url"};
const Name status_code{"status_code"};
const Name headers{"headers"};
const Name json{"json"};
const Name close{"close"};
const Name error{"error"};
const Name errors{"errors"};
const Name message{"message"};
const Name code{"code"};
const Name reason{"reason"};
const Name app_usage{"X-App-Usage"};
const Name business_usage{"X-Business-Use-Case-Usage"};
const Name retry_after{"Retry-After"};
const Name rate_limit_limit{"X-RateLimit-Limit"};
const Name rate_limit_policy{"X-RateLimit-Policy"};
const Name rate_limit_remaining{"X-RateLimit-Remaining"};
const Name rate_limit_reset{"X-RateLimit-Reset"};
const Name subscription_token{"X-Subscription-Token"};
const Name call_count{"call_count"};
const Name total_cputime{"total_cputime"};
const Name total_time{"total_time"};
const Name regain_access{"estimated_time_to_regain_access"};
const Name loads{"loads"};
const Name sleep{"sleep"};
const Name info{"info"};
const Name getLogger{"getLogger"};
const Name blake2b{"blake2b"};
const Name hexdigest{"hexdigest"};
const Name urandom{"urandom"};
const Name partial{"partial"};
const Name func{"func"};
const Name args{"args"};
const Name parsedate_to_datetime{"parsedate_to_datetime"};
const Name tzinfo{"tzinfo"};
const Name replace{"replace"};
const Name timestamp{"timestamp"};
const Name timezone{"timezone"};
const Name utc{"utc"};
const Name pacer_attribute{"_trelvo_pacer"};
const Name logger_name{"trelvo.pace"};
const Name values{"values"};
const Name adapters{"adapters"};
const Name max_retries{"max_retries"};
const Name status_forcelist{"status_forcelist"};
const Name new_{"new"};
const Name respect_retry_after_header{"respect_retry_after_header"};
}  // namespace names

// --- The pacer of one session ----------------------------------------------------------

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The longest "not before" a reply can set: a day. Custom Search's daily quota comes back
/// by the next midnight Pacific time, and Graph's throttles last minutes to hours, so there
/// a longer figure is a wrong one; a Brave Search key of a plan with a monthly quota, its
/// month used up, is past any max_wait below a day (and, with a longer one, asked again once
/// a day until its month starts again). A day still keeps a credential that the service
/// shut out of the job's way.
constexpr double longest_wait = 86400;

struct Record {
    // The figures.
    std::int64_t calls = 0;
    std::int64_t throttled = 0;
    double waited = 0;
    double usage = -1;  // the highest percentage the service last reported; -1: none yet

    // The schedule.
    double until = 0;            // no request is sent before this (steady clock, seconds)
    double throttled_since = 0;  // the first throttling reply of the streak
    int streak = 0;              // throttling replies in a row, for the backoff
    std::uint64_t epoch = 0;     // counts the throttles taken; a reply to a request sent before the last is old news
    bool probing = false;        // throttled: the next request goes alone
    bool probe_out = false;      // that probe is on its way
    bool given_up = false;       // throttled past max_wait: requests go at once, and come back as they are
    int in_flight = 0;           // requests sent and not answered yet
    std::uint64_t next_ticket = 0;
    std::set<std::uint64_t> line;  // the tickets of the requests that wait their turn, first come first
};

struct Pacer {
    double max_wait = 3600;
    double first_wait = 1;
    double slow_down_at = 90;
    bool woken = false;
    // Keyed by the credential itself, which only this C++ object holds. A std::map, whose
    // records stay where they are while other calls (on other threads or greenlets, while
    // this one sleeps or sends) add theirs.
    std::map<std::string, Record> records;
};

// The pacer lives in a capsule (a raw C API object only this module makes) on the session.
constexpr const char* capsule_name = "trelvo.pace.pacer";

void delete_pacer(PyObject* capsule) {
    delete static_cast<Pacer*>(PyCapsule_GetPointer(capsule, capsule_name));
}

/// The capsule of the pacer that `install` gave `session`, or null.
Ref capsule_of(PyObject* session) {
    Ref capsule = interp::getattr_or_null(session, names::pacer_attribute);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), capsule_name)) return {};
    return capsule;
}

/// The pacer that `install` gave `session`, or null.
Pacer* pacer_of(PyObject* session) {
    Ref capsule = capsule_of(session);
    if (!capsule) return nullptr;
    return static_cast<Pacer*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
}

/// The capsule of the pacer whose request is being sent in this logical flow (a redirect
/// that requests sends from inside the paced one goes straight through).
interp::ContextVar sending_for;

/// The random key of the hidden forms, made once per process.
interp::Kept hiding_key;

// --- Reading requests and replies ------------------------------------------------------

/// The value of a prepared request's X-Subscription-Token header (the Brave Search API's
/// key), as sent; empty when it has none that is text.
std::string subscription_token_of(PyObject* request) {
    std::string token;
    (void)interp::catch_exception([&] {  // headers of another shape carry no credential this pacer knows
        Ref headers = interp::getattr_or_null(request, names::headers);
        if (!headers || headers.get() == Py_None) return;
        Ref value = interp::get_item(headers.get(), names::subscription_token);
        if (PyUnicode_Check(value.get())) {
            token = interp::utf8_view(value.get());
        } else if (PyBytes_Check(value.get())) {
            token = interp::bytes_view(value.get());
        }
    });
    return token;
}

/// The credential of a prepared request: its URL's `access_token`, else its `key`, else its
/// X-Subscription-Token header; empty when it has none of them.
std::string credential_of(PyObject* request) {
    Ref url = getattr(request, names::url);
    if (!PyUnicode_Check(url.get())) return {};
    std::string_view text = interp::utf8_view(url.get());
    const std::size_t query = text.find('?');
    if (query == std::string_view::npos) return subscription_token_of(request);
    text = text.substr(query + 1);
    text = text.substr(0, text.find('#'));
    std::string key;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            const std::string name = percent::decoded(pair.substr(0, equals));
            if (name == "access_token") return percent::decoded(pair.substr(equals + 1));
            if (name == "key" && key.empty()) key = percent::decoded(pair.substr(equals + 1));
        }
        text = text.substr(std::min(end + 1, text.size()));
    }
    if (key.empty()) return subscription_token_of(request);
    return key;
}

/// A JSON number as a double, or -1 when it is not one or is too large for a double.
double finite_number(PyObject* value) {
    if (!PyLong_Check(value) && !PyFloat_Check(value)) return -1;
    double number = -1;
    (void)interp::catch_exception([&] { number = interp::double_of(value); });  // OverflowError: unusable
    return std::isfinite(number) ? number : -1;
}

/// A number of a JSON object, or -1 when it has none.
double number_in(PyObject* object, const Name& key) {
    if (!PyDict_Check(object)) return -1;
    Ref value = interp::get_item(object, key);
    return finite_number(value.get());
}

/// The JSON value of a header of `response`, or null when it has none or it is not JSON.
Ref header_json(PyObject* response, const Name& header) {
    Ref result;
    (void)interp::catch_exception([&] {
        Ref headers = getattr(response, names::headers);
        Ref text = interp::get_item(headers.get(), header);
        if (!PyUnicode_Check(text.get())) return;
        Ref json = interp::Module::import_module("json");
        result = call_method(json.get(), names::loads, text.get());
    });
    return result;
}

/// What a reply says of its credential's budget.
struct Usage {
    double percent = -1;        // the highest share used, of any kind the service counts
    double regain_seconds = -1; // the estimated time to regain access, when throttled
};

Usage usage_of(PyObject* response) {
    Usage usage;
    auto take = [&](PyObject* counts) {
        for (const Name* kind : {&names::call_count, &names::total_cputime, &names::total_time}) {
            usage.percent = std::max(usage.percent, number_in(counts, *kind));
        }
        const double minutes = number_in(counts, names::regain_access);
        if (minutes > 0) usage.regain_seconds = std::max(usage.regain_seconds, minutes * 60);
    };
    if (Ref app = header_json(response, names::app_usage)) take(app.get());
    if (Ref business = header_json(response, names::business_usage); business && PyDict_Check(business.get())) {
        Ref entries = call_method(business.get(), names::values);
        interp::for_each(entries.get(), [&](PyObject* list) {
            if (PyList_Check(list)) interp::for_each(list, take);
        });
    }
    return usage;
}

/// The codes of Graph errors that say throttling: application, user, page, custom, and
/// the business use case limits.
bool is_throttling_code(double code) {
    return code == 4 || code == 17 || code == 32 || code == 613 || (code >= 80001 && code <= 80009);
}

/// Seconds from now to the next midnight Pacific Time, when Custom Search's daily quota
/// starts again (standard time; during daylight saving time it is an hour later, and a
/// request sent an hour early meets the limit once more and waits again).
double until_next_pacific_midnight() {
    const auto utc = std::chrono::system_clock::now().time_since_epoch();
    const double pacific = std::chrono::duration<double>(utc).count() - 8 * 3600;
    return 86400 - std::fmod(pacific, 86400.0);
}

/// What a reply says of throttling: whether it throttles, what it is (for the log), and
/// the wait it names.
struct Throttle {
    bool throttled = false;
    double seconds = -1;  // -1: the reply names no wait
    const char* kind = "HTTP";  // what `code` is: "HTTP" (a status) or "code" (a Graph error code)
    double code = 0;
};

/// The status of a reply, or -1 when it has none this pacer knows (not an int, or one
/// too large).
double status_of(PyObject* response) {
    Ref status_code = interp::getattr_or_null(response, names::status_code);
    if (!status_code || !PyLong_Check(status_code.get())) return -1;
    double status = -1;
    (void)interp::catch_exception([&] { status = static_cast<double>(interp::long_long_of(status_code.get())); });
    return status;
}

/// The text of a header of `response`, or null when it has none that is text.
Ref header_text(PyObject* response, const Name& header) {
    Ref text;
    (void)interp::catch_exception([&] {
        Ref headers = getattr(response, names::headers);
        Ref value = interp::get_item(headers.get(), header);
        if (PyUnicode_Check(value.get())) text = std::move(value);
    });
    return text;
}

/// A number of seconds or calls as the rate-limit headers write it: digits, perhaps with
/// a fraction; -1 for anything else.
double plain_number(std::string_view text) {
    constexpr std::string_view space = " \t";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return -1;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    double number = 0;
    double scale = 0.1;  // the value of the next digit after the point
    bool point = false;
    bool digits = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (!point) {
                number = number * 10 + (c - '0');
            } else {
                number += (c - '0') * scale;
                scale /= 10;
            }
        } else {
            return -1;
        }
    }
    return digits && std::isfinite(number) ? number : -1;
}

/// The figures of a rate-limit header, one per window ("1, 15000": a second's and a
/// month's); empty when the reply has no such header or one of its figures does not read.
/// `parameters`: each figure may be followed by parameters, as X-RateLimit-Policy writes
/// its quotas ("50;w=1, 0;w=2592000").
std::vector<double> window_figures(PyObject* response, const Name& header, bool parameters = false) {
    std::vector<double> figures;
    Ref text = header_text(response, header);
    if (!text) return figures;
    Ref error = interp::catch_exception([&] {  // not UTF-8 (a lone surrogate): no figures
        std::string_view rest = interp::utf8_view(text.get());
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            if (parameters) item = item.substr(0, item.find(';'));
            const double figure = plain_number(item);
            if (figure < 0) {
                figures.clear();
                return;
            }
            figures.push_back(figure);
            if (comma == std::string_view::npos) return;
            rest = rest.substr(comma + 1);
        }
    });
    if (error) figures.clear();
    return figures;
}

/// The seconds the Brave Search API's rate-limit headers of a 429 name, or -1 when they
/// name none. X-RateLimit-Remaining and X-RateLimit-Reset give, for each window (a second,
/// a month), the calls left and the seconds until it starts again: the wait is the reset of
/// the window with no calls left (the longest, when several have none), else the shortest
/// reset. A window whose X-RateLimit-Limit, or X-RateLimit-Policy quota, is 0 has no quota
/// (the month of a plan paid per request, "50, 0"): its 0 calls left are no limit reached,
/// and its reset is no wait.
double rate_limit_reset_of(PyObject* response) {
    const std::vector<double> resets = window_figures(response, names::rate_limit_reset);
    if (resets.empty()) return -1;
    const std::vector<double> remaining = window_figures(response, names::rate_limit_remaining);
    const std::vector<double> limits = window_figures(response, names::rate_limit_limit);
    const std::vector<double> quotas = window_figures(response, names::rate_limit_policy, true);
    double spent = -1;
    double shortest = -1;
    for (std::size_t i = 0; i < resets.size(); ++i) {
        if ((i < limits.size() && limits[i] == 0) || (i < quotas.size() && quotas[i] == 0)) continue;
        shortest = shortest < 0 ? resets[i] : std::min(shortest, resets[i]);
        if (i < remaining.size() && remaining[i] == 0) spent = std::max(spent, resets[i]);
    }
    return spent >= 0 ? spent : shortest;
}

/// Whether a reply's JSON error names a daily quota, as Custom Search's 429 for its queries
/// per day does: a message that says "per day" (in any case; "... limit 'Queries per
/// day' ...") or an entry of its `errors` whose reason is "dailyLimitExceeded".
bool says_per_day(PyObject* response) {
    bool daily = false;
    (void)interp::catch_exception([&] {  // a body that is not JSON, or text that is not UTF-8: no
        Ref body = call_method(response, names::json);
        if (!PyDict_Check(body.get())) return;
        Ref error = interp::get_item(body.get(), names::error);
        if (!PyDict_Check(error.get())) return;
        if (Ref message = interp::get_item(error.get(), names::message); PyUnicode_Check(message.get())) {
            std::string text{interp::utf8_view(message.get())};
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (text.find("per day") != std::string::npos) daily = true;
        }
        Ref reasons = interp::get_item(error.get(), names::errors);
        if (daily || !PyList_Check(reasons.get())) return;
        interp::for_each(reasons.get(), [&](PyObject* entry) {
            if (!PyDict_Check(entry)) return;
            Ref reason = interp::get_item(entry, names::reason);
            if (PyUnicode_Check(reason.get()) && interp::utf8_view(reason.get()) == "dailyLimitExceeded") daily = true;
        });
    });
    return daily;
}

/// Whether a reply of `status` throttles, and what it is: the one test of throttling that
/// `paced_send` and `is_throttling` share. Reads the JSON body of a 400 or 403; a body
/// that is not JSON, or not the shape of an error, is not throttling.
Throttle throttling_of(PyObject* response, double status) {
    Throttle throttle;
    if (status == 429) {
        // Graph's, Custom Search's and the Brave Search API's, whose headers name the wait;
        // Custom Search's daily quota comes back only at the next midnight Pacific time.
        const double wait = says_per_day(response) ? until_next_pacific_midnight() : rate_limit_reset_of(response);
        throttle = {true, wait, "HTTP", 429};
    } else if (status == 400 || status == 403) {
        Ref body;
        (void)interp::catch_exception([&] { body = call_method(response, names::json); });
        if (!body || !PyDict_Check(body.get())) return throttle;
        Ref error = interp::get_item(body.get(), names::error);
        if (!PyDict_Check(error.get())) return throttle;
        if (const double code = number_in(error.get(), names::code); is_throttling_code(code)) {
            throttle = {true, -1, "code", code};
        }
        Ref reasons = interp::get_item(error.get(), names::errors);
        if (!PyList_Check(reasons.get())) return throttle;
        (void)interp::catch_exception([&] {  // a reason that is not UTF-8 (a lone surrogate) is none
            interp::for_each(reasons.get(), [&](PyObject* entry) {
                if (!PyDict_Check(entry)) return;
                Ref reason = interp::get_item(entry, names::reason);
                if (!PyUnicode_Check(reason.get())) return;
                const std::string_view text = interp::utf8_view(reason.get());
                if (text == "dailyLimitExceeded") {
                    throttle = {true, until_next_pacific_midnight(), "HTTP", status};
                } else if (text == "rateLimitExceeded" || text == "userRateLimitExceeded") {
                    throttle = {true, -1, "HTTP", status};
                }
            });
        });
    }
    return throttle;
}

/// Seconds since the epoch, as `time.time()` gives them.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// The seconds a Retry-After header asks for, or -1 when the reply has none that reads:
/// a number of seconds, or an HTTP-date (RFC 9110 section 10.2.3; one in the past is 0).
double retry_after_of(PyObject* response) {
    if (Ref after = header_json(response, names::retry_after)) return finite_number(after.get());
    double seconds = -1;
    (void)interp::catch_exception([&] {
        Ref headers = getattr(response, names::headers);
        Ref text = interp::get_item(headers.get(), names::retry_after);
        if (!PyUnicode_Check(text.get())) return;
        Ref utils = interp::Module::import_module("email.utils");
        Ref date = call_method(utils.get(), names::parsedate_to_datetime, text.get());
        if (getattr(date.get(), names::tzinfo).get() == Py_None) {  // "-0000": UTC, says RFC 5322
            Ref datetime = interp::Module::import_module("datetime");
            Ref utc = getattr(getattr(datetime.get(), names::timezone).get(), names::utc);
            static const interp::KwNames keywords{"tzinfo"};
            date = interp::call_kw(getattr(date.get(), names::replace).get(), {}, keywords, {utc.get()});
        }
        const double at = interp::double_of(call_method(date.get(), names::timestamp).get());
        if (std::isfinite(at)) seconds = std::max(0.0, at - wall_clock());
    });
    return seconds;
}

/// The throttle of a reply of `status`, with the wait it names: the business use case
/// header's estimated time to regain access, else Retry-After (for a 429, the longer of it
/// and the rate-limit headers' reset), else none (the daily limit names its own); never
/// more than `longest_wait`.
Throttle throttle_of(PyObject* response, const Usage& usage, double status) {
    Throttle throttle = throttling_of(response, status);
    if (!throttle.throttled) return throttle;
    if (usage.regain_seconds > 0) {
        throttle.seconds = std::max(throttle.seconds, usage.regain_seconds);
    } else if (throttle.seconds < 0 || status == 429) {
        throttle.seconds = std::max(throttle.seconds, retry_after_of(response));
    }
    if (throttle.seconds > longest_wait) throttle.seconds = longest_wait;
    return throttle;
}

// --- Waiting and telling ---------------------------------------------------------------

/// Sleeps one slice of `seconds` through `time.sleep`.
void nap(double seconds) {
    Ref time_module = interp::Module::import_module("time");
    (void)call_method(time_module.get(), names::sleep, interp::float_of(seconds).get());
}

/// "token#" and 8 hex digits of the credential's BLAKE2b keyed with a random key made once
/// per process: enough to tell the credentials of a job apart, nothing to rebuild one from,
/// not even by hashing every short token (a hidden form means nothing outside its process).
Ref hidden_form(std::string_view credential) {
    Ref hashlib = interp::Module::import_module("hashlib");
    Ref bytes = interp::bytes_from(credential);
    Ref size = interp::int_of(4);
    static const interp::KwNames keywords{"digest_size", "key"};
    Ref digest = interp::call_kw(getattr(hashlib.get(), names::blake2b).get(), {bytes.get()}, keywords,
                                 {size.get(), hiding_key.get()});
    Ref hex = call_method(digest.get(), names::hexdigest);
    return interp::concat(interp::str_from("token#").get(), hex.get());
}

/// Logs a wait at INFO through the logger "trelvo.pace": "token#1a2b3c4d throttled
/// (code 80002): waiting 19.0 s".
void log_wait(std::string_view credential, const Throttle& throttle, double seconds) {
    Ref logging = interp::Module::import_module("logging");
    Ref logger = call_method(logging.get(), names::getLogger, names::logger_name.get());
    Ref message = interp::str_from("%s throttled (%s %d): waiting %.1f s");
    Ref hidden = hidden_form(credential);
    Ref kind = interp::str_from(throttle.kind);
    Ref code = interp::int_of(static_cast<long long>(throttle.code));
    (void)call_method(logger.get(), names::info, message.get(), hidden.get(), kind.get(), code.get(),
                      interp::float_of(seconds).get());
}

// --- The schedule ----------------------------------------------------------------------

/// A request's place in its credential's line, taken when it first waits and left when
/// it is sent or given back: the line decides who goes when the credential lets one go.
class Place {
public:
    explicit Place(Record& record) noexcept : record_(record) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place(Place&&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() { leave(); }

    void take() {
        if (held_) return;
        ticket_ = record_.next_ticket++;
        record_.line.insert(ticket_);
        held_ = true;
    }
    void leave() noexcept {
        if (held_) record_.line.erase(ticket_);
        held_ = false;
    }
    /// 0: first in line (or out of line, with nobody in it); 1: second; 2: further back.
    [[nodiscard]] int position() const noexcept {
        if (!held_) return record_.line.empty() ? 0 : 2;
        auto at = record_.line.begin();
        if (*at == ticket_) return 0;
        return ++at != record_.line.end() && *at == ticket_ ? 1 : 2;
    }

private:
    Record& record_;
    std::uint64_t ticket_ = 0;
    bool held_ = false;
};

/// A request on its way, counted while it is (a probe marked as out), whatever ends it.
class OnItsWay {
public:
    OnItsWay(Record& record, bool probe) noexcept : record_(record), probe_(probe) {
        ++record_.in_flight;
        if (probe_) record_.probe_out = true;
    }
    OnItsWay(const OnItsWay&) = delete;
    OnItsWay& operator=(const OnItsWay&) = delete;
    OnItsWay(OnItsWay&&) = delete;
    OnItsWay& operator=(OnItsWay&&) = delete;
    ~OnItsWay() {
        --record_.in_flight;
        if (probe_) record_.probe_out = false;
    }

private:
    Record& record_;
    bool probe_;
};

/// Whether the credential's requests go one at a time: its reported usage is above
/// slow_down_at (below 100).
bool one_at_a_time(const Pacer& pacer, const Record& record) {
    return pacer.slow_down_at < 100 && record.usage > pacer.slow_down_at;
}

/// Takes a throttling reply into the credential's schedule at `at` (steady clock). `news`:
/// its request was sent after the last throttle was taken.
void take_throttle(const Pacer& pacer, Record& record, const Throttle& throttle, bool news, double at) {
    if (!news) {
        // Sent before the throttle now in force: it can only say that it lasts longer.
        if (record.probing && throttle.seconds > 0) record.until = std::max(record.until, at + throttle.seconds);
        return;
    }
    if (record.given_up) {
        if (throttle.seconds >= 0) record.until = at + throttle.seconds;  // the newer figure, for figures()
        return;
    }
    // At least the backoff, which doubles with each throttling reply in a row: a service
    // that says "0" (or nothing) is not asked again at once, and a credential that stays
    // throttled comes to max_wait.
    if (record.streak == 0) record.throttled_since = at;
    const double backoff = pacer.first_wait * std::ldexp(1.0, std::min(record.streak, 40));
    ++record.streak;
    ++record.epoch;
    record.until = at + std::min(std::max(throttle.seconds, backoff), longest_wait);
    record.probing = true;
    if (record.until - record.throttled_since > pacer.max_wait) record.given_up = true;
}

/// Takes a reply that is not throttling: the throttle in force, if any, is over.
void take_answer(Record& record, bool news) {
    if (!news) return;  // sent before the throttle: it says nothing of it
    record.until = 0;
    record.streak = 0;
    record.probing = false;
    record.given_up = false;
}

// --- Sending ---------------------------------------------------------------------------

/// `send(pacer, original_send, request, **kwargs)`, what `install` puts in place of the
/// session's `send` (with the first two bound).
Ref paced_send(const Arguments& a) {
    Ref capsule = Ref::share(a[0]);
    PyObject* original_send = a[1];
    PyObject* request = a[2];
    const interp::KeywordRest& kwargs = a.var_keyword();
    auto* pacer = static_cast<Pacer*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (pacer == nullptr) throw interp::PythonError{};

    auto send_this = [&](PyObject* prepared) {
        interp::CallBuilder builder;
        builder.positional(prepared);
        builder.keywords(kwargs);
        return builder.call(original_send);
    };
    auto send = [&] { return send_this(request); };
    // A redirect, sent by requests from inside the paced send, is part of that request. To
    // plain http it carries no credential: not in its URL (refused), nor in a header (taken
    // off this hop, which requests made afresh). trelvo.search's redirect guard keeps its
    // key off other hosts as well, in any session.
    if (Ref outer = sending_for.get(); outer.get() == capsule.get()) {
        Ref url = getattr(request, names::url);
        if (PyUnicode_Check(url.get()) && trelvo::redirects::plain_http(interp::utf8_view(url.get()))) {
            if (trelvo::redirects::carries_credential(interp::utf8_view(url.get()))) {
                trelvo::redirects::refuse_plain_http(request, Py_None);
            }
            trelvo::redirects::strip_credential_headers(request);
        }
        return send();
    }
    const std::string credential = credential_of(request);
    if (credential.empty()) return send();
    auto send_marked = [&] {
        // A copy for each sending: a redirect guard may take the credential header off the
        // request a redirect is copied from, and a throttled request goes again whole.
        Ref copy_method = interp::getattr_or_null(request, names::copy);
        Ref sent = copy_method ? call(copy_method.get()) : Ref::share(request);
        Ref token = sending_for.set(capsule.get());
        Ref response;
        Ref error = interp::error_from([&] { response = send_this(sent.get()); });
        (void)interp::error_from([&] { sending_for.reset(token.get()); });  // refused only in a replaced context
        if (error) interp::raise(std::move(error));
        return response;
    };

    Record& record = pacer->records[credential];
    Place place(record);
    double waited = 0;
    // When the part of this request's wait not counted yet began (steady clock); -1: it is
    // not waiting. A wait counts the whole time the request is held, from its throttling
    // reply (or its first nap) until it is sent (or its last nap, when it is given back):
    // the naps and the Python code run around them (the log line, a handler of it), through
    // which the throttle's time runs on as well.
    double held_since = -1;
    double short_slice = 0.001;  // the slices of a wait for another request's reply
    Ref throttled;               // this request's last throttling reply, and what it said
    Throttle last_throttle;
    bool told = false;  // the wait after it is logged
    auto count_wait = [&] {
        if (held_since < 0) return;
        const double at = now();
        waited += at - held_since;
        record.waited += at - held_since;
        held_since = at;
    };
    auto sleep_some = [&](double seconds) {
        place.take();
        if (held_since < 0) held_since = now();
        nap(seconds);
        count_wait();
    };
    while (true) {
        if (throttled && (pacer->woken || record.given_up)) return throttled;
        bool probe = false;
        if (!pacer->woken && !record.given_up) {
            const double delay = record.until - now();
            if (delay > 0) {
                if (waited + delay <= pacer->max_wait) {
                    if (throttled && !told) log_wait(credential, last_throttle, delay);
                    told = true;
                    sleep_some(std::min(delay, 0.25));
                    continue;
                }
                // Too long to wait: the throttling reply as it is, or, for a request not
                // sent yet, the reply it gets now.
                if (throttled) return throttled;
            } else if (record.probing ? record.probe_out || place.position() != 0
                                      : one_at_a_time(*pacer, record) &&
                                            (record.in_flight > 0 || place.position() != 0)) {
                if (waited < pacer->max_wait) {
                    // Its turn comes with another request's reply: soon, when it is next
                    // (and for every request when that reply is the probe's).
                    place.take();
                    const double slice = record.probing || place.position() <= 1 ? short_slice : 0.05;
                    short_slice = std::min(2 * short_slice, 0.01);
                    sleep_some(std::min(slice, pacer->max_wait - waited));
                    continue;
                }
            } else {
                probe = record.probing;
            }
        }
        if (throttled) {
            (void)call_method(throttled.get(), names::close);
            throttled = Ref();
        }
        place.leave();
        count_wait();
        held_since = -1;
        ++record.calls;
        const std::uint64_t epoch = record.epoch;
        Ref response;
        Throttle throttle;
        {
            // On its way until its reply is taken into the schedule: reading the reply runs
            // Python code, and a request waiting its turn must not slip out meanwhile.
            const OnItsWay on_its_way(record, probe);
            response = send_marked();
            const double status = status_of(response.get());
            if (status < 0) return response;  // not a reply this pacer knows
            const Usage usage = usage_of(response.get());
            if (usage.percent >= 0) record.usage = usage.percent;
            throttle = throttle_of(response.get(), usage, status);
            const bool news = epoch == record.epoch;
            if (!throttle.throttled) {
                take_answer(record, news);
                return response;
            }
            ++record.throttled;
            held_since = now();
            take_throttle(*pacer, record, throttle, news, held_since);
        }
        if (pacer->woken || record.given_up || waited + (record.until - now()) > pacer->max_wait) return response;
        throttled = std::move(response);
        last_throttle = throttle;
        told = false;
    }
}

const Definition paced_send_definition{
    .name = "paced_send",
    .positional = {"pacer", "send", "request"},
    .var_keyword = "kwargs",
    .body = paced_send,
};
interp::Kept paced_send_function;

double seconds_argument(PyObject* value, const char* what) {
    const double seconds = interp::double_of(value);
    if (!(seconds >= 0) || !std::isfinite(seconds)) {
        interp::raise_format(PyExc_ValueError, "install(): %s must be a finite number of seconds, 0 or more, not %R",
                             what, value);
    }
    return seconds;
}

/// Takes 429 out of the statuses that the session's adapters retry by themselves, and stops
/// them sleeping Retry-After (which urllib3 does for any 429 that carries one): those sleeps
/// are out of the pacer's reach, past max_wait and deaf to wake. The pacer then waits out a
/// 429 like any other throttling reply; other statuses keep their retries, with backoff.
void leave_429_to_the_pacer(PyObject* session) {
    Ref adapters = interp::getattr_or_null(session, names::adapters);
    if (!adapters || !PyDict_Check(adapters.get())) return;
    Ref too_many_requests = interp::int_of(429);
    Ref all = call_method(adapters.get(), names::values);
    interp::for_each(all.get(), [&](PyObject* adapter) {
        Ref retries = interp::getattr_or_null(adapter, names::max_retries);
        if (!retries) return;
        Ref statuses = interp::getattr_or_null(retries.get(), names::status_forcelist);
        if (!statuses || statuses.get() == Py_None) return;
        Ref kept = interp::new_list();
        Ref respects = interp::getattr_or_null(retries.get(), names::respect_retry_after_header);
        bool retried = respects && interp::is_true(respects.get());
        interp::for_each(statuses.get(), [&](PyObject* status) {
            if (interp::equal(status, too_many_requests.get())) {
                retried = true;
            } else {
                interp::append(kept.get(), status);
            }
        });
        if (!retried) return;
        static const interp::KwNames keywords{"status_forcelist", "respect_retry_after_header"};
        Ref renew = getattr(retries.get(), names::new_);
        interp::setattr(adapter, names::max_retries,
                        interp::call_kw(renew.get(), {}, keywords, {kept.get(), Py_False}).get());
    });
}

/// Whether `session.send` is the paced send of this capsule's pacer.
bool sends_through(PyObject* session, PyObject* capsule) {
    Ref send = interp::getattr_or_null(session, names::send);
    if (!send) return false;
    Ref function = interp::getattr_or_null(send.get(), names::func);
    Ref bound = interp::getattr_or_null(send.get(), names::args);
    return function && function.get() == paced_send_function.get() && bound && PyTuple_Check(bound.get()) &&
           PyTuple_GET_SIZE(bound.get()) >= 1 && PyTuple_GET_ITEM(bound.get(), 0) == capsule;
}

Ref install(const Arguments& a) {
    PyObject* session = a[0];
    const double max_wait = seconds_argument(a[1], "max_wait");
    const double first_wait = seconds_argument(a[2], "first_wait");
    if (first_wait == 0) interp::raise_error(PyExc_ValueError, "install(): first_wait must be more than 0 seconds");
    const double slow_down_at = interp::double_of(a[3]);
    if (!(slow_down_at > 0 && slow_down_at <= 100)) {
        interp::raise_format(PyExc_ValueError,
                             "install(): slow_down_at must be a percentage above 0, up to 100, not %R", a[3]);
    }
    Ref capsule = capsule_of(session);
    if (!capsule) {
        auto* made = new Pacer;
        capsule = Ref::steal(PyCapsule_New(made, capsule_name, delete_pacer));
        if (!capsule) {
            delete made;
            throw interp::PythonError{};
        }
        interp::setattr(session, names::pacer_attribute, capsule.get());
    }
    // Installed again over a send that is not the pacer's (taken away or replaced since):
    // the send now in place is wrapped, with the same pacer and figures.
    if (!sends_through(session, capsule.get())) {
        Ref original_send = getattr(session, names::send);
        Ref functools = interp::Module::import_module("functools");
        Ref paced = call_method(functools.get(), names::partial, paced_send_function.get(), capsule.get(),
                                original_send.get());
        interp::setattr(session, names::send, paced.get());
    }
    leave_429_to_the_pacer(session);
    auto* pacer = static_cast<Pacer*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (pacer == nullptr) throw interp::PythonError{};
    pacer->max_wait = max_wait;
    pacer->first_wait = first_wait;
    pacer->slow_down_at = slow_down_at;
    pacer->woken = false;
    return Ref::share(session);
}

const Definition install_definition{
    .name = "install",
    .positional = {"session"},
    .keyword_only = {"max_wait", "first_wait", "slow_down_at"},
    .body = install,
    .doc = "Adds pacing to a requests session and returns the session.\n\n"
           "Each credential (access_token, else key, else the X-Subscription-Token header) has\n"
           "one schedule that all its requests follow; other credentials go on. A throttling\n"
           "reply (see is_throttling) holds the credential for the time the service gives (the\n"
           "estimated time to regain access, else Retry-After, in seconds or as an HTTP-date,\n"
           "and for a 429 the longer of it and the X-RateLimit-Reset of the window whose\n"
           "X-RateLimit-Remaining is 0, the longest of those, else the shortest reset; a window\n"
           "whose X-RateLimit-Limit or X-RateLimit-Policy quota is 0 has no quota and counts\n"
           "for neither), a day at most, and at least a backoff that starts at first_wait seconds and doubles with each\n"
           "throttling reply in a row; then one request goes alone, and the others follow once\n"
           "its reply is not throttling. The throttled request is sent again, so the caller gets\n"
           "the data. A request whose waits would pass max_wait seconds gets the throttling\n"
           "reply as it is; once a credential is throttled for longer than max_wait in a row,\n"
           "its requests are sent at once and a throttling reply comes back as it is, until a\n"
           "reply that is not throttling. Above slow_down_at percent of the reported usage, the\n"
           "credential's requests go one at a time (100: never). The session's adapters stop\n"
           "retrying 429 and sleeping Retry-After themselves, so that the pacer waits them out.\n"
           "Installing again changes the settings and keeps the pacer and its figures; a send\n"
           "taken away or replaced since is paced again. A redirect that a paced request follows\n"
           "to plain http goes without credential headers, and not at all (requests' InvalidURL)\n"
           "when its URL carries a credential.",
};

Pacer& require_pacer(PyObject* session, const char* function) {
    Pacer* pacer = pacer_of(session);
    if (pacer == nullptr) {
        interp::raise_format(PyExc_ValueError, "%s(): the session has no pacing (see install())", function);
    }
    return *pacer;
}

Ref figures(const Arguments& a) {
    const Pacer& pacer = require_pacer(a[0], "figures");
    // Copied first: making the hidden forms runs Python code, during which other calls may
    // add records.
    struct Figures {
        std::int64_t calls, throttled;
        double waited, usage, until;
    };
    std::map<std::string, Figures> copied;
    for (const auto& [credential, record] : pacer.records) {
        copied.emplace(credential, Figures{record.calls, record.throttled, record.waited, record.usage, record.until});
    }
    static const interp::DictOf figure{"calls", "throttled", "waited", "usage", "waiting"};
    Ref result = interp::new_dict();
    const double at = now();
    for (const auto& [credential, record] : copied) {
        Ref calls = interp::int_of(record.calls);
        Ref throttled = interp::int_of(record.throttled);
        Ref waited = interp::float_of(record.waited);
        Ref usage = record.usage < 0 ? Ref::share(Py_None) : interp::float_of(record.usage);
        Ref waiting = interp::float_of(std::max(0.0, record.until - at));
        interp::set_item(result.get(), hidden_form(credential).get(),
                         figure({calls.get(), throttled.get(), waited.get(), usage.get(), waiting.get()}).get());
    }
    return result;
}

const Definition figures_definition{
    .name = "figures",
    .positional = {"session"},
    .body = figures,
    .doc = "The figures of each credential of a paced session, keyed by its hidden form:\n"
           "calls, throttled replies, seconds waited, the last reported usage (percent, or\n"
           "None) and the seconds it still has to wait.",
};

Ref wake(const Arguments& a) {
    require_pacer(a[0], "wake").woken = true;
    return Ref::share(Py_None);
}

const Definition wake_definition{
    .name = "wake",
    .positional = {"session"},
    .body = wake,
    .doc = "Ends every wait of a paced session, now and until it is installed again (for a\n"
           "job that stops: its requests then get what they have at once).",
};

Ref hidden(const Arguments& a) {
    PyObject* credential = a[0];
    if (!PyUnicode_Check(credential)) {
        interp::raise_format(PyExc_TypeError, "hidden(): credential must be str, not %.100s",
                             Py_TYPE(credential)->tp_name);
    }
    return hidden_form(interp::utf8_view(credential));
}

const Definition hidden_definition{
    .name = "hidden",
    .positional = {"credential"},
    .body = hidden,
    .doc = "The short form under which logs and figures name a credential: 'token#' and\n"
           "8 hex digits of its BLAKE2b keyed with a random key made once per process. The\n"
           "same credential has the same form throughout a process, another one in another.",
};

Ref is_throttling(const Arguments& a) {
    bool throttling = false;
    (void)interp::catch_exception([&] {
        const double status = status_of(a[0]);
        if (status >= 0) throttling = throttling_of(a[0], status).throttled;
    });
    return Ref::share(throttling ? Py_True : Py_False);
}

const Definition is_throttling_definition{
    .name = "is_throttling",
    .positional = {"response"},
    .body = is_throttling,
    .doc = "Whether a reply is one the pacer treats as throttling: HTTP 429 (Graph's, Custom\n"
           "Search's and the Brave Search API's rate limits); a 400 or 403 whose JSON body is\n"
           "a Graph error of code 4, 17, 32, 613 or 80001-80009, or a Custom Search error of\n"
           "reason rateLimitExceeded, userRateLimitExceeded or dailyLimitExceeded. False for\n"
           "anything else, odd replies included.",
};

Ref masked(const Arguments& a) { return trelvo::credentials::masked_by(a[0], a[1]); }

const Definition masked_definition{
    .name = "masked",
    .positional = {"text", "credentials"},
    .body = masked,
    .doc = "text with every credential masked as trelvo masks what it prints and logs, '***' in\n"
           "its place: the value of each credential query parameter (access_token, key, ...),\n"
           "and each of credentials (str or bytes) wherever it stands, raw or percent-encoded\n"
           "once or twice. For lines of a program's own that may quote a failure.",
};

void initialise(interp::Module& m) {
    paced_send_function.keep(m.function(paced_send_definition));
    sending_for.make("trelvo.pace.sending_for");
    Ref os = interp::Module::import_module("os");
    hiding_key.keep(call_method(os.get(), names::urandom, interp::int_of(32).get()));
    static const interp::DictOf install_kwdefaults{"max_wait", "first_wait", "slow_down_at"};
    Ref max_wait = interp::float_of(3600);
    Ref first_wait = interp::float_of(1);
    Ref slow_down_at = interp::float_of(90);
    m.define(install_definition, nullptr,
             install_kwdefaults({max_wait.get(), first_wait.get(), slow_down_at.get()}).get());
    m.define(figures_definition);
    m.define(wake_definition);
    m.define(hidden_definition);
    m.define(is_throttling_definition);
    m.define(masked_definition);
}

}  // namespace

PyMODINIT_FUNC PyInit_pace() { return interp::module_init("trelvo.pace", initialise); }
