// trelvo.pace: a requests session that waits out the services' rate limits.
//
// `install(session)` puts a pacer in front of the session's `send`. Requests are known by
// their credential (the `access_token` query parameter, else Custom Search's `key`), and
// each credential has a record: its calls, its throttled replies, the time its requests
// waited, the usage the service last reported, and until when it must not be called.
//
// On a throttling reply (a Graph error whose code says throttling, HTTP 429, Custom
// Search's rate and daily limits) the request waits and is sent again: for the time the
// service gives (the business use case header's estimated time to regain access, else
// Retry-After), and at least a backoff that starts at `first_wait` and doubles with each
// throttling reply the request gets. Other requests with the same credential
// wait until then too, since calls made while throttled prolong the throttle; other
// credentials go on. A request whose waits would pass `max_wait` gets the throttling
// reply as it is. When the reported usage passes `slow_down_at` percent, the credential's
// requests are spaced out so that the rest of the budget lasts.
//
// Waits sleep through `time.sleep` in short slices (looked up at each use, so gevent's
// patched one is used, and Ctrl-C reaches a waiting main thread at once); `wake` ends every
// wait of a session. No credential is stored where Python can read it, and logs and
// figures name a credential only by a short hash (`hidden`).
#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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
const Name url{"url"};
const Name status_code{"status_code"};
const Name headers{"headers"};
const Name json{"json"};
const Name close{"close"};
const Name error{"error"};
const Name errors{"errors"};
const Name code{"code"};
const Name reason{"reason"};
const Name app_usage{"X-App-Usage"};
const Name business_usage{"X-Business-Use-Case-Usage"};
const Name retry_after{"Retry-After"};
const Name call_count{"call_count"};
const Name total_cputime{"total_cputime"};
const Name total_time{"total_time"};
const Name regain_access{"estimated_time_to_regain_access"};
const Name loads{"loads"};
const Name sleep{"sleep"};
const Name info{"info"};
const Name getLogger{"getLogger"};
const Name sha256{"sha256"};
const Name hexdigest{"hexdigest"};
const Name partial{"partial"};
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

struct Record {
    std::int64_t calls = 0;
    std::int64_t throttled = 0;
    double waited = 0;
    double usage = -1;  // the highest percentage the service last reported; -1: none yet
    double until = 0;   // not called before this time (steady clock, seconds)
    double next_at = 0; // the spacing when the usage nears the budget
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

/// The pacer that `install` gave `session`, or null.
Pacer* pacer_of(PyObject* session) {
    Ref capsule = interp::getattr_or_null(session, names::pacer_attribute);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), capsule_name)) return nullptr;
    return static_cast<Pacer*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
}

// --- Reading requests and replies ------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

/// The credential of a prepared request: its URL's `access_token`, else its `key`; empty
/// when it has neither.
std::string credential_of(PyObject* request) {
    Ref url = getattr(request, names::url);
    if (!PyUnicode_Check(url.get())) return {};
    std::string_view text = interp::utf8_view(url.get());
    const std::size_t query = text.find('?');
    if (query == std::string_view::npos) return {};
    text = text.substr(query + 1);
    text = text.substr(0, text.find('#'));
    std::string key;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            const std::string name = percent_decoded(pair.substr(0, equals));
            if (name == "access_token") return percent_decoded(pair.substr(equals + 1));
            if (name == "key" && key.empty()) key = percent_decoded(pair.substr(equals + 1));
        }
        text = text.substr(std::min(end + 1, text.size()));
    }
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

/// What a throttling reply asks for: no wait (not throttling), a wait the reply names,
/// or a wait it leaves to the backoff.
struct Throttle {
    bool throttled = false;
    double seconds = -1;  // -1: the reply names none
    const char* kind = "HTTP";  // what `code` is: "HTTP" (a status) or "code" (a Graph error code)
    double code = 0;
};

Throttle throttle_of(PyObject* response, const Usage& usage, double status) {
    Throttle throttle;
    if (status == 429) {
        throttle = {true, -1, "HTTP", 429};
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
        if (PyList_Check(reasons.get())) {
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
        }
    }
    if (!throttle.throttled) return throttle;
    if (usage.regain_seconds > 0) {
        throttle.seconds = std::max(throttle.seconds, usage.regain_seconds);
    } else if (throttle.seconds < 0) {
        Ref after = header_json(response, names::retry_after);  // seconds are a JSON number
        if (after) throttle.seconds = std::max(throttle.seconds, finite_number(after.get()));
    }
    return throttle;
}

// --- Waiting and telling ---------------------------------------------------------------

/// Sleeps `seconds` in short slices through `time.sleep`, or less when the pacer is woken;
/// returns the seconds slept.
double wait_for(const Pacer& pacer, double seconds) {
    const double started = now();
    const double deadline = started + seconds;
    Ref time_module = interp::Module::import_module("time");
    for (double left = seconds; left > 0 && !pacer.woken; left = deadline - now()) {
        (void)call_method(time_module.get(), names::sleep, interp::float_of(std::min(left, 0.25)).get());
    }
    return std::min(seconds, now() - started);
}

/// "token#" and the first 8 hex digits of the credential's SHA-256: enough to tell the
/// credentials of a job apart, nothing to rebuild one from.
Ref hidden_form(std::string_view credential) {
    Ref hashlib = interp::Module::import_module("hashlib");
    Ref bytes = interp::bytes_from(credential);
    Ref digest = call_method(call_method(hashlib.get(), names::sha256, bytes.get()).get(), names::hexdigest);
    Ref prefix = interp::prefix_of(digest.get(), 8);
    return interp::concat(interp::str_from("token#").get(), prefix.get());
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

// --- Sending ---------------------------------------------------------------------------

/// `send(pacer, original_send, request, **kwargs)`, what `install` puts in place of the
/// session's `send` (with the first two bound).
Ref paced_send(const Arguments& a) {
    PyObject* capsule = a[0];
    PyObject* original_send = a[1];
    PyObject* request = a[2];
    const interp::KeywordRest& kwargs = a.var_keyword();
    auto* pacer = static_cast<Pacer*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (pacer == nullptr) throw interp::PythonError{};

    auto send = [&] {
        interp::CallBuilder builder;
        builder.positional(request);
        builder.keywords(kwargs);
        return builder.call(original_send);
    };
    const std::string credential = credential_of(request);
    if (credential.empty()) return send();
    Record& record = pacer->records[credential];
    double waited = 0;
    int throttles = 0;   // this request's throttling replies, for the backoff
    Ref throttled;       // its last throttling reply, and what it said
    Throttle last_throttle;
    while (true) {
        const double delay = std::max(record.until, record.next_at) - now();
        if (delay > 0 && !pacer->woken) {
            if (waited + delay > pacer->max_wait) {
                // Too long to wait: the throttling reply as it is, or, for a request not
                // sent yet (its credential throttled by another), the reply it gets now.
                if (throttled) return throttled;
            } else {
                if (throttled) log_wait(credential, last_throttle, delay);
                const double slept = wait_for(*pacer, delay);
                waited += slept;
                record.waited += slept;
            }
        }
        if (throttled) {
            (void)call_method(throttled.get(), names::close);
            if (pacer->woken) return throttled;  // the job is stopping: no more sending
            throttled = Ref();
        }
        ++record.calls;
        Ref response = send();
        Ref status_code = getattr(response.get(), names::status_code);
        if (!PyLong_Check(status_code.get())) return response;  // not a reply this pacer knows
        double status = 0;
        (void)interp::catch_exception([&] { status = static_cast<double>(interp::long_long_of(status_code.get())); });
        const Usage usage = usage_of(response.get());
        if (usage.percent >= 0) record.usage = usage.percent;
        record.next_at = 0;
        if (record.usage > pacer->slow_down_at && pacer->slow_down_at < 100) {
            // The nearer the wall, the wider apart: from nothing at slow_down_at to
            // first_wait at 100%.
            const double share = std::min(1.0, (record.usage - pacer->slow_down_at) / (100 - pacer->slow_down_at));
            record.next_at = now() + pacer->first_wait * share;
        }
        const Throttle throttle = throttle_of(response.get(), usage, status);
        if (!throttle.throttled) return response;
        ++record.throttled;
        // At least the backoff, which doubles with each throttling reply this request gets:
        // a service that says "0" (or nothing) is not asked again at once, and the waits of
        // one request grow until they pass max_wait.
        const double backoff = pacer->first_wait * std::ldexp(1.0, std::min(throttles++, 40));
        const double seconds = std::max(throttle.seconds, backoff);
        record.until = std::max(record.until, now() + seconds);
        if (pacer->woken || waited + seconds > pacer->max_wait) return response;
        throttled = std::move(response);
        last_throttle = throttle;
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
    Pacer* pacer = pacer_of(session);
    if (pacer == nullptr) {
        Ref original_send = getattr(session, names::send);
        auto* made = new Pacer;
        Ref capsule = Ref::steal(PyCapsule_New(made, capsule_name, delete_pacer));
        if (!capsule) {
            delete made;
            throw interp::PythonError{};
        }
        Ref functools = interp::Module::import_module("functools");
        Ref paced = call_method(functools.get(), names::partial, paced_send_function.get(), capsule.get(),
                                original_send.get());
        leave_429_to_the_pacer(session);
        interp::setattr(session, names::pacer_attribute, capsule.get());
        interp::setattr(session, names::send, paced.get());
        pacer = made;
    }
    pacer->max_wait = max_wait;
    pacer->first_wait = first_wait;
    pacer->slow_down_at = slow_down_at;
    pacer->woken = false;
    return Ref::share(session);
}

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
    const std::map<std::string, Record> records = pacer.records;
    static const interp::DictOf figure{"calls", "throttled", "waited", "usage", "waiting"};
    Ref result = interp::new_dict();
    const double at = now();
    for (const auto& [credential, record] : records) {
        Ref calls = interp::int_of(record.calls);
        Ref throttled = interp::int_of(record.throttled);
        Ref waited = interp::float_of(record.waited);
        Ref usage = record.usage < 0 ? Ref::share(Py_None) : interp::float_of(record.usage);
        Ref waiting = interp::float_of(std::max(0.0, std::max(record.until, record.next_at) - at));
        interp::set_item(result.get(), hidden_form(credential).get(),
                         figure({calls.get(), throttled.get(), waited.get(), usage.get(), waiting.get()}).get());
    }
    return result;
}

Ref wake(const Arguments& a) {
    require_pacer(a[0], "wake").woken = true;
    return Ref::share(Py_None);
}

Ref hidden(const Arguments& a) {
    PyObject* credential = a[0];
    if (!PyUnicode_Check(credential)) {
        interp::raise_format(PyExc_TypeError, "hidden(): credential must be str, not %.100s",
                             Py_TYPE(credential)->tp_name);
    }
    return hidden_form(interp::utf8_view(credential));
}

const Definition install_definition{
    .name = "install",
    .positional = {"session"},
    .keyword_only = {"max_wait", "first_wait", "slow_down_at"},
    .body = install,
    .doc = "Adds pacing to a requests session and returns the session.\n\n"
           "A throttling reply (a Graph error code 4, 17, 32, 613 or 80001-80009, HTTP 429,\n"
           "Custom Search's rate or daily limit) is waited out and the request sent again:\n"
           "for the estimated time to regain access, else Retry-After, and at least a backoff\n"
           "that starts at first_wait seconds and doubles with each throttling reply the\n"
           "request gets. Requests with the same credential (access_token,\n"
           "else key) wait too; others go on. A request whose waits would pass max_wait\n"
           "seconds gets the throttling reply as it is. Above slow_down_at percent of the\n"
           "reported usage, the credential's requests are spaced up to first_wait apart.\n"
           "The session's adapters stop retrying 429 and sleeping Retry-After themselves,\n"
           "so that the pacer waits them out. Installing again changes the settings and keeps the figures.",
};
const Definition figures_definition{
    .name = "figures",
    .positional = {"session"},
    .body = figures,
    .doc = "The figures of each credential of a paced session, keyed by its hidden form:\n"
           "calls, throttled replies, seconds waited, the last reported usage (percent, or\n"
           "None) and the seconds it still has to wait.",
};
const Definition wake_definition{
    .name = "wake",
    .positional = {"session"},
    .body = wake,
    .doc = "Ends every wait of a paced session, now and until it is installed again (for a\n"
           "job that stops: its requests then get what they have at once).",
};
const Definition hidden_definition{
    .name = "hidden",
    .positional = {"credential"},
    .body = hidden,
    .doc = "The short form under which logs and figures name a credential: 'token#' and\n"
           "the first 8 hex digits of its SHA-256.",
};

void initialise(interp::Module& m) {
    paced_send_function.keep(m.function(paced_send_definition));
    static const interp::DictOf install_kwdefaults{"max_wait", "first_wait", "slow_down_at"};
    Ref max_wait = interp::float_of(3600);
    Ref first_wait = interp::float_of(1);
    Ref slow_down_at = interp::float_of(90);
    m.define(install_definition, nullptr,
             install_kwdefaults({max_wait.get(), first_wait.get(), slow_down_at.get()}).get());
    m.define(figures_definition);
    m.define(wake_definition);
    m.define(hidden_definition);
}

}  // namespace

PyMODINIT_FUNC PyInit_pace() { return interp::module_init("trelvo.pace", initialise); }
