// trelvo.pace: a requests session that waits out the services' rate limits, one schedule
// per credential; what requests and replies say is read in helpers/replies.hpp.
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
#include "helpers/redirects.hpp"
#include "helpers/replies.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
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
using trelvo::replies::Headers;
using trelvo::replies::longest_wait;
using trelvo::replies::Throttle;
using trelvo::replies::Usage;

interp::Module& pace = interp::this_module();

namespace names {
const Name send{"send"};
const Name copy{"copy"};
const Name url{"url"};
const Name close{"close"};
const Name sleep{"sleep"};
const Name info{"info"};
const Name getLogger{"getLogger"};
const Name blake2b{"blake2b"};
const Name hexdigest{"hexdigest"};
const Name urandom{"urandom"};
const Name partial{"partial"};
const Name func{"func"};
const Name args{"args"};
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

/// A credential's figures and its one schedule, which every request of the credential
/// follows, whatever thread or greenlet it runs on.
///
/// A throttling reply sets `until`, the "not before": the wait the reply names, at least a
/// backoff that starts at `first_wait` and doubles with each throttling reply in a row,
/// at most a day. Then the first request in line goes alone, as the probe; the others
/// follow once its reply is not throttling. A reply to a request sent before the last
/// throttle was taken (an older `epoch`) can only make that throttle longer. Throttled
/// for longer than `max_wait` in a row, the credential is given up: its requests go at
/// once and their throttling replies come back as they are, until one is not throttling.
/// Above `slow_down_at` percent of the reported usage, its requests go one at a time.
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
    std::uint64_t epoch = 0;     // counts the throttles taken
    bool probing = false;        // throttled: the next request goes alone
    bool probe_out = false;      // that probe is on its way
    bool given_up = false;       // throttled past max_wait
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

// --- Waiting and telling ---------------------------------------------------------------

/// Sleeps one slice of `seconds` through `time.sleep`, looked up at each use (gevent's
/// patched one, when it is), which lets the GIL go and Ctrl-C reach a waiting main thread.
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
    /// The position once the place is taken: a new ticket comes last in line.
    [[nodiscard]] int position_once_taken() const noexcept {
        if (held_) return position();
        return static_cast<int>(std::min<std::size_t>(record_.line.size(), 2));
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
    // At least the backoff: a service that says "0" (or nothing) is not asked again at
    // once, and a credential that stays throttled comes to max_wait.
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

// --- One request: what it has been through, and what it does next ----------------------

/// What one paced request has been through: its waits and its last reply.
struct Attempt {
    double waited = 0;
    /// When the part of the wait not counted yet began (steady clock); -1: not waiting. A
    /// wait counts the whole time the request is held, from its throttling reply (or its
    /// first nap) until it is sent (or its last nap, when it is given back), the Python
    /// code run around the naps included.
    double held_since = -1;
    double turn_slice = 0.001;  // the next slice of a wait for another request's reply
    Ref reply;                  // the last reply; while throttling, held to be given back
    bool throttling = false;    // that reply throttles
    bool fresh = false;         // that reply has just come
    Throttle throttle;          // what it said
    bool told = false;          // the wait after it is logged

    /// Adds the time held since `held_since` to the request's and the credential's waits.
    void count_wait(Record& record) {
        if (held_since < 0) return;
        const double at = now();
        waited += at - held_since;
        record.waited += at - held_since;
        held_since = at;
    }
};

/// What a paced request does next.
struct Step {
    enum class Kind { send, sleep, give_back };
    Kind kind = Kind::send;
    double seconds = 0;  // sleep: for how long
    double tell = -1;    // sleep: the wait to log first; -1: nothing to log
    bool turn = false;   // sleep: for another request's reply, not for the "not before"
    bool probe = false;  // send: alone, as the probe of a throttle
};

/// Whether a request that may be sent waits for another one's reply: the probe's, or, one at
/// a time, the one on its way or the one before it in line.
bool waits_its_turn(const Pacer& pacer, const Record& record, const Place& place) {
    if (record.probing) return record.probe_out || place.position() != 0;
    return one_at_a_time(pacer, record) && (record.in_flight > 0 || place.position() != 0);
}

/// The step of a request that may wait: until the "not before", then for its turn; then
/// it is sent. A wait that would pass max_wait is not made.
Step wait_or_send(const Pacer& pacer, const Record& record, const Place& place, const Attempt& attempt, double at) {
    using Kind = Step::Kind;
    const bool held = static_cast<bool>(attempt.reply);
    const double delay = record.until - at;
    if (delay > 0) {
        if (attempt.waited + delay <= pacer.max_wait) {
            return {.kind = Kind::sleep, .seconds = std::min(delay, 0.25), .tell = held && !attempt.told ? delay : -1};
        }
        // Too long to wait: the throttling reply as it is, or the reply it gets now.
        return {.kind = held ? Kind::give_back : Kind::send};
    }
    if (!waits_its_turn(pacer, record, place)) return {.kind = Kind::send, .probe = record.probing};
    if (attempt.waited >= pacer.max_wait) return {.kind = Kind::send};
    // Its turn comes with another request's reply: soon, when it is next (and for every
    // request when that reply is the probe's).
    const double slice = record.probing || place.position_once_taken() <= 1 ? attempt.turn_slice : 0.05;
    return {.kind = Kind::sleep, .seconds = std::min(slice, pacer.max_wait - attempt.waited), .turn = true};
}

/// The one decision of a paced request, from its credential's schedule and the request's
/// own last reply, at `at` (steady clock). A reply that is not throttling goes back; so
/// does a throttling one when the pacer is woken, the credential given up, or its wait
/// would pass max_wait; else the request waits or is sent (`wait_or_send`).
Step next_step(const Pacer& pacer, const Record& record, const Place& place, const Attempt& attempt, double at) {
    using Kind = Step::Kind;
    if (attempt.reply && !attempt.throttling) return {.kind = Kind::give_back};
    const bool held = static_cast<bool>(attempt.reply);
    if (pacer.woken || record.given_up) return {.kind = held ? Kind::give_back : Kind::send};
    if (held && attempt.fresh && attempt.waited + (record.until - at) > pacer.max_wait) {
        return {.kind = Kind::give_back};
    }
    return wait_or_send(pacer, record, place, attempt, at);
}

// --- Sending ---------------------------------------------------------------------------

/// One call of the paced send: the session's own send, and the request with its keywords.
struct Sending {
    Ref capsule;
    PyObject* original_send;
    PyObject* request;
    const interp::KeywordRest& kwargs;

    /// `original_send(prepared, **kwargs)`.
    [[nodiscard]] Ref send(PyObject* prepared) const {
        interp::CallBuilder builder;
        builder.positional(prepared);
        builder.keywords(kwargs);
        return builder.call(original_send);
    }

    /// Sends a copy of the request, marked as this pacer's for the redirects it follows. A
    /// copy for each sending: a redirect guard may take the credential header off the
    /// request a redirect is copied from, and a throttled request goes again whole.
    [[nodiscard]] Ref send_marked() const {
        Ref copy_method = interp::getattr_or_null(request, names::copy);
        Ref sent = copy_method ? call(copy_method.get()) : Ref::share(request);
        Ref token = sending_for.set(capsule.get());
        Ref response;
        Ref error = interp::error_from([&] { response = send(sent.get()); });
        (void)interp::error_from([&] { sending_for.reset(token.get()); });  // refused only in a replaced context
        if (error) interp::raise(std::move(error));
        return response;
    }

    /// A redirect, sent by requests from inside the paced send, is part of that request. To
    /// plain http it carries no credential: not in its URL (refused), nor in a header (taken
    /// off this hop, which requests made afresh). trelvo.search's redirect guard keeps its
    /// key off other hosts as well, in any session.
    [[nodiscard]] Ref redirect_hop() const {
        Ref url = getattr(request, names::url);
        if (PyUnicode_Check(url.get()) && trelvo::redirects::plain_http(interp::utf8_view(url.get()))) {
            if (trelvo::redirects::carries_credential(interp::utf8_view(url.get()))) {
                trelvo::redirects::refuse_plain_http(request, Py_None);
            }
            trelvo::redirects::strip_credential_headers(request);
        }
        return send(request);
    }
};

/// Sleeps one step of a request's wait, in its credential's line.
void sleep_step(Record& record, Place& place, Attempt& attempt, double seconds) {
    place.take();
    if (attempt.held_since < 0) attempt.held_since = now();
    nap(seconds);
    attempt.count_wait(record);
}

/// Sends the request once and takes its reply into the schedule; `attempt` then holds the
/// reply and whether it throttles. The request stays on its way until then: reading the
/// reply runs Python code, and a request waiting its turn must not slip out meanwhile.
void send_step(const Sending& sending, Pacer& pacer, Record& record, Place& place, Attempt& attempt, bool probe) {
    if (attempt.reply) (void)call_method(attempt.reply.get(), names::close);
    attempt.reply = Ref();
    place.leave();
    attempt.count_wait(record);
    attempt.held_since = -1;
    ++record.calls;
    const std::uint64_t epoch = record.epoch;
    const OnItsWay on_its_way(record, probe);
    attempt.reply = sending.send_marked();
    attempt.fresh = true;
    attempt.throttling = false;
    const double status = trelvo::replies::status_of(attempt.reply.get());
    if (status < 0) return;  // not a reply this pacer knows
    const Headers headers(attempt.reply.get());
    const Usage usage = trelvo::replies::usage_of(headers);
    if (usage.percent >= 0) record.usage = usage.percent;
    const Throttle throttle = trelvo::replies::throttle_of(attempt.reply.get(), headers, usage, status);
    const bool news = epoch == record.epoch;
    if (!throttle.throttled) {
        take_answer(record, news);
        return;
    }
    ++record.throttled;
    attempt.held_since = now();
    take_throttle(pacer, record, throttle, news, attempt.held_since);
    attempt.throttling = true;
    attempt.throttle = throttle;
    attempt.told = false;
}

/// `send(pacer, original_send, request, **kwargs)`, what `install` puts in place of the
/// session's `send` (with the first two bound): the decision of `next_step`, acted on
/// until it gives a reply back.
Ref paced_send(const Arguments& a) {
    const Sending sending{Ref::share(a[0]), a[1], a[2], a.var_keyword()};
    auto* pacer = static_cast<Pacer*>(PyCapsule_GetPointer(sending.capsule.get(), capsule_name));
    if (pacer == nullptr) throw interp::PythonError{};
    if (Ref outer = sending_for.get(); outer.get() == sending.capsule.get()) return sending.redirect_hop();
    const std::string credential = trelvo::replies::credential_of(sending.request);
    if (credential.empty()) return sending.send(sending.request);

    Record& record = pacer->records[credential];
    Place place(record);
    Attempt attempt;
    while (true) {
        const Step step = next_step(*pacer, record, place, attempt, now());
        attempt.fresh = false;
        switch (step.kind) {
        case Step::Kind::give_back:
            return std::move(attempt.reply);
        case Step::Kind::sleep:
            if (step.turn) {
                attempt.turn_slice = std::min(2 * attempt.turn_slice, 0.01);
            } else {
                if (step.tell >= 0) log_wait(credential, attempt.throttle, step.tell);
                attempt.told = true;
            }
            sleep_step(record, place, attempt, step.seconds);
            break;
        case Step::Kind::send:
            send_step(sending, *pacer, record, place, attempt, step.probe);
            break;
        }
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
        const double status = trelvo::replies::status_of(a[0]);
        if (status >= 0) throttling = trelvo::replies::throttling_of(a[0], Headers(a[0]), status).throttled;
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
