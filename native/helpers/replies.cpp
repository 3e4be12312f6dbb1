// Reading what requests and replies say to trelvo.pace: credentials, usage, throttling.
#include "helpers/replies.hpp"

#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/module.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "helpers/percent.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

namespace trelvo::replies {

using interp::Name;
using interp::Ref;
using interp::call_method;
using interp::getattr;

namespace {

namespace names {
const Name url{"url"};
const Name status_code{"status_code"};
const Name headers{"headers"};
const Name json{"json"};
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
const Name values{"values"};
const Name parsedate_to_datetime{"parsedate_to_datetime"};
const Name tzinfo{"tzinfo"};
const Name replace{"replace"};
const Name timestamp{"timestamp"};
const Name timezone{"timezone"};
const Name utc{"utc"};
}  // namespace names

/// `json.loads(text)`, or null when `text` is not JSON.
Ref json_of(PyObject* text) {
    Ref result;
    (void)interp::catch_exception([&] {
        Ref json = interp::Module::import_module("json");
        result = call_method(json.get(), names::loads, text);
    });
    return result;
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

/// Seconds since the epoch, as `time.time()` gives them.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// Seconds from now to the next midnight Pacific Time, when Custom Search's daily quota
/// starts again (standard time; during daylight saving time it is an hour later, and a
/// request sent an hour early meets the limit once more and waits again).
double until_next_pacific_midnight() {
    const double pacific = wall_clock() - 8 * 3600;
    return 86400 - std::fmod(pacific, 86400.0);
}

/// The codes of Graph errors that say throttling: application, user, page, custom, and
/// the business use case limits.
bool is_throttling_code(double code) {
    return code == 4 || code == 17 || code == 32 || code == 613 || (code >= 80001 && code <= 80009);
}

// --- The reasons of a JSON error ---------------------------------------------------------

/// What a reply's JSON error (`{"error": {...}}`) says, read from its body once.
struct Reasons {
    double code = -1;  // its Graph code; -1: none
    /// It names a daily quota, as Custom Search's 429 for its queries per day does: its
    /// message says "per day" (in any case), or, the message readable, one of its `errors`
    /// has the reason dailyLimitExceeded.
    bool per_day = false;
    /// The last of its `errors` whose reason is a rate or daily limit, up to the first
    /// reason that does not read (not UTF-8: a lone surrogate).
    enum class Limit { none, rate, daily } last = Limit::none;
};

/// Whether a message says "per day", in any case; throws for text that is not UTF-8.
bool says_per_day(PyObject* message) {
    std::string text{interp::utf8_view(message)};
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("per day") != std::string::npos;
}

/// Reads the limits of an error's `errors` into `reasons`; returns whether one of them is
/// the daily limit.
bool read_limits(PyObject* entries, Reasons& reasons) {
    bool daily = false;
    (void)interp::catch_exception([&] {  // a reason that is not UTF-8 ends the reading
        interp::for_each(entries, [&](PyObject* entry) {
            if (!PyDict_Check(entry)) return;
            Ref reason = interp::get_item(entry, names::reason);
            if (!PyUnicode_Check(reason.get())) return;
            const std::string_view text = interp::utf8_view(reason.get());
            if (text == "dailyLimitExceeded") {
                reasons.last = Reasons::Limit::daily;
                daily = true;
            } else if (text == "rateLimitExceeded" || text == "userRateLimitExceeded") {
                reasons.last = Reasons::Limit::rate;
            }
        });
    });
    return daily;
}

/// The reasons of a reply's JSON error; none for a body that is not JSON, or not an error.
Reasons reasons_of(PyObject* response) {
    Reasons reasons;
    Ref body;
    (void)interp::catch_exception([&] { body = call_method(response, names::json); });
    if (!body || !PyDict_Check(body.get())) return reasons;
    Ref error = interp::get_item(body.get(), names::error);
    if (!PyDict_Check(error.get())) return reasons;
    reasons.code = number_in(error.get(), names::code);
    bool message_reads = true;
    if (Ref message = interp::get_item(error.get(), names::message); PyUnicode_Check(message.get())) {
        message_reads = !interp::catch_exception([&] { reasons.per_day = says_per_day(message.get()); });
    }
    Ref entries = interp::get_item(error.get(), names::errors);
    if (!PyList_Check(entries.get())) return reasons;
    const bool daily = read_limits(entries.get(), reasons);
    reasons.per_day = reasons.per_day || (message_reads && daily);
    return reasons;
}

// --- Rate-limit windows and Retry-After -------------------------------------------------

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
/// month's); empty when there is no such header or one of its figures does not read.
/// `parameters`: each figure may be followed by parameters, as X-RateLimit-Policy writes
/// its quotas ("50;w=1, 0;w=2592000").
std::vector<double> window_figures(const Headers& headers, const Name& header, bool parameters = false) {
    std::vector<double> figures;
    Ref text = headers.text(header);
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
double rate_limit_reset_of(const Headers& headers) {
    const std::vector<double> resets = window_figures(headers, names::rate_limit_reset);
    if (resets.empty()) return -1;
    const std::vector<double> remaining = window_figures(headers, names::rate_limit_remaining);
    const std::vector<double> limits = window_figures(headers, names::rate_limit_limit);
    const std::vector<double> quotas = window_figures(headers, names::rate_limit_policy, true);
    double spent = -1;
    double shortest = -1;
    for (std::size_t i = 0; i < resets.size(); ++i) {
        if ((i < limits.size() && limits[i] == 0) || (i < quotas.size() && quotas[i] == 0)) continue;
        shortest = shortest < 0 ? resets[i] : std::min(shortest, resets[i]);
        if (i < remaining.size() && remaining[i] == 0) spent = std::max(spent, resets[i]);
    }
    return spent >= 0 ? spent : shortest;
}

/// The seconds from now to an HTTP-date (0 for one in the past), or -1 when `text` is none.
double seconds_to_date(PyObject* text) {
    double seconds = -1;
    (void)interp::catch_exception([&] {
        Ref utils = interp::Module::import_module("email.utils");
        Ref date = call_method(utils.get(), names::parsedate_to_datetime, text);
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

/// The seconds a Retry-After header asks for, or -1 when there is none that reads: a
/// number of seconds, or an HTTP-date (RFC 9110 section 10.2.3).
double retry_after_of(const Headers& headers) {
    Ref text = headers.text(names::retry_after);
    if (!text) return -1;
    if (Ref after = json_of(text.get())) return finite_number(after.get());
    return seconds_to_date(text.get());
}

}  // namespace

// --- Headers ----------------------------------------------------------------------------

Headers::Headers(PyObject* message) {
    (void)interp::catch_exception([&] { headers_ = interp::getattr_or_null(message, names::headers); });
    if (headers_.get() == Py_None) headers_ = Ref();
}

Ref Headers::value(const Name& name) const {
    Ref value;
    if (!headers_) return value;
    (void)interp::catch_exception([&] { value = interp::get_item(headers_.get(), name); });
    return value;
}

Ref Headers::text(const Name& name) const {
    Ref found = value(name);
    if (!found || !PyUnicode_Check(found.get())) return {};
    return found;
}

Ref Headers::json(const Name& name) const {
    Ref found = text(name);
    if (!found) return {};
    return json_of(found.get());
}

// --- Requests and replies ---------------------------------------------------------------

namespace {

/// The value of a request's X-Subscription-Token header, as sent (str or bytes); empty
/// when it has none that reads.
std::string subscription_token_of(PyObject* request) {
    std::string token;
    Ref value = Headers(request).value(names::subscription_token);
    if (!value) return token;
    (void)interp::catch_exception([&] {  // text that is not UTF-8 is no credential this pacer knows
        if (PyUnicode_Check(value.get())) {
            token = interp::utf8_view(value.get());
        } else if (PyBytes_Check(value.get())) {
            token = interp::bytes_view(value.get());
        }
    });
    return token;
}

}  // namespace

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

double status_of(PyObject* response) {
    Ref status_code = interp::getattr_or_null(response, names::status_code);
    if (!status_code || !PyLong_Check(status_code.get())) return -1;
    double status = -1;
    (void)interp::catch_exception([&] { status = static_cast<double>(interp::long_long_of(status_code.get())); });
    return status;
}

Usage usage_of(const Headers& headers) {
    Usage usage;
    auto take = [&](PyObject* counts) {
        for (const Name* kind : {&names::call_count, &names::total_cputime, &names::total_time}) {
            usage.percent = std::max(usage.percent, number_in(counts, *kind));
        }
        const double minutes = number_in(counts, names::regain_access);
        if (minutes > 0) usage.regain_seconds = std::max(usage.regain_seconds, minutes * 60);
    };
    if (Ref app = headers.json(names::app_usage)) take(app.get());
    if (Ref business = headers.json(names::business_usage); business && PyDict_Check(business.get())) {
        Ref entries = call_method(business.get(), names::values);
        interp::for_each(entries.get(), [&](PyObject* list) {
            if (PyList_Check(list)) interp::for_each(list, take);
        });
    }
    return usage;
}

Throttle throttling_of(PyObject* response, const Headers& headers, double status) {
    if (status != 429 && status != 400 && status != 403) return {};
    const Reasons reasons = reasons_of(response);
    if (status == 429) {
        // Graph's, Custom Search's and the Brave Search API's, whose headers name the wait;
        // Custom Search's daily quota comes back only at the next midnight Pacific time.
        const double wait = reasons.per_day ? until_next_pacific_midnight() : rate_limit_reset_of(headers);
        return {true, wait, "HTTP", 429};
    }
    Throttle throttle;
    if (is_throttling_code(reasons.code)) throttle = {true, -1, "code", reasons.code};
    if (reasons.last == Reasons::Limit::daily) throttle = {true, until_next_pacific_midnight(), "HTTP", status};
    if (reasons.last == Reasons::Limit::rate) throttle = {true, -1, "HTTP", status};
    return throttle;
}

Throttle throttle_of(PyObject* response, const Headers& headers, const Usage& usage, double status) {
    Throttle throttle = throttling_of(response, headers, status);
    if (!throttle.throttled) return throttle;
    if (usage.regain_seconds > 0) {
        throttle.seconds = std::max(throttle.seconds, usage.regain_seconds);
    } else if (throttle.seconds < 0 || status == 429) {
        throttle.seconds = std::max(throttle.seconds, retry_after_of(headers));
    }
    if (throttle.seconds > longest_wait) throttle.seconds = longest_wait;
    return throttle;
}

}  // namespace trelvo::replies
