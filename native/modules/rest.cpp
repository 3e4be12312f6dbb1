// trelvo.rest: the HTTP layer: pooled, self-retrying `requests` sessions, a request call
// that returns the decoded JSON of the reply or prints the failure, and a fan-out of a
// function over batches on a thread pool.
#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/context_var.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/numbers.hpp"
#include "interp/text.hpp"
#include "interp/with_block.hpp"
#include "helpers/credentials.hpp"
#include "helpers/masking.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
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
namespace credentials = trelvo::credentials;
namespace masking = trelvo::masking;

// Every module global is looked up by name at each use, so rebinding an attribute of the
// module changes later calls. No credential reaches what the module prints, nor what
// urllib3 logs for its requests (see masking.hpp).
interp::Module& rest = interp::this_module();

namespace names {
// Module globals.
const Name requests{"requests"};
const Name HTTPAdapter{"HTTPAdapter"};
const Name Retry{"Retry"};
const Name ThreadPoolExecutor{"ThreadPoolExecutor"};
const Name as_completed{"as_completed"};
const Name RETRY_TOTAL{"RETRY_TOTAL"};
const Name ALLOWED_METHODS{"ALLOWED_METHODS"};
const Name FORCE_LIST{"FORCE_LIST"};
const Name BACKOFF_FACTOR{"BACKOFF_FACTOR"};
const Name MAX_WORKERS{"MAX_WORKERS"};
const Name TIMEOUT{"TIMEOUT"};
const Name _session{"_session"};
const Name create_session{"create_session"};
const Name get_session{"get_session"};
// Attributes and keywords of the objects the layer works with.
const Name Session{"Session"};
const Name RequestException{"RequestException"};
const Name mount{"mount"};
const Name request{"request"};
const Name raise_for_status{"raise_for_status"};
const Name json{"json"};
const Name timeout{"timeout"};
const Name submit{"submit"};
const Name result{"result"};
const Name extend{"extend"};
const Name cancel{"cancel"};
const Name params{"params"};
const Name headers{"headers"};
const Name auth{"auth"};
// Texts.
const Name http_prefix{"http://"};
const Name https_prefix{"https://"};
}  // namespace names

// --- Sessions ------------------------------------------------------------------------

Ref create_session(const Arguments& a) {
    masking::mask_in_logs(rest);
    Ref session = call(getattr(rest.global(names::requests).get(), names::Session).get());
    static const interp::KwNames retry_keywords{"total", "allowed_methods", "status_forcelist", "backoff_factor"};
    Ref retry = interp::call_kw(rest.global(names::Retry).get(), {}, retry_keywords, {a[0], a[1], a[2], a[3]});
    Ref adapter_class = rest.global(names::HTTPAdapter);
    Ref pool_connections = rest.global(names::MAX_WORKERS);
    Ref pool_maxsize = rest.global(names::MAX_WORKERS);
    static const interp::KwNames adapter_keywords{"max_retries", "pool_connections", "pool_maxsize", "pool_block"};
    Ref adapter = interp::call_kw(adapter_class.get(), {}, adapter_keywords,
                                  {retry.get(), pool_connections.get(), pool_maxsize.get(), Py_True});
    (void)call_method(session.get(), names::mount, names::http_prefix.get(), adapter.get());
    (void)call_method(session.get(), names::mount, names::https_prefix.get(), adapter.get());
    return session;
}

const Definition create_session_definition{
    .name = "create_session",
    .positional = {"total", "allowed_methods", "status_forcelist", "backoff_factor"},
    .body = create_session,
};

// The shared sessions that get_session has bound: in all threads (read and written under
// the GIL only), and in this logical flow (a context variable, which each thread and each
// greenlet has its own of, and which a create_session called from get_session shares). A
// first call compares both before and after its create_session to tell whether another
// flow bound a session meanwhile.
std::uint64_t sessions_bound = 0;
interp::ContextVar sessions_bound_here;  // an int

std::uint64_t bound_here() {
    Ref count = sessions_bound_here.get();
    return count ? interp::uint64_of(count.get()) : 0;
}

/// The shared session, created on first use. Nothing here waits for another thread:
/// concurrent first calls may each create a session, the first to finish binds it and
/// prints the line, and the others drop theirs (closing nothing) and return it. A
/// create_session that calls get_session in its own flow binds as it would alone.
Ref get_session(const Arguments&) {
    if (rest.global(names::_session).get() == Py_None) {
        const std::uint64_t bound_before = sessions_bound;
        const std::uint64_t bound_here_before = bound_here();
        Ref session = call(rest.global(names::create_session).get());
        Ref next_here = interp::int_of_uint64(bound_here() + 1);
        // From here to the bind no Python code runs, so no other flow can come between.
        const bool bound_elsewhere = sessions_bound - bound_before != (bound_here() - bound_here_before);
        if (!bound_elsewhere || rest.global(names::_session).get() == Py_None) {
            Ref token = sessions_bound_here.set(next_here.get());
            ++sessions_bound;
            rest.bind(names::_session, session.get());
            rest.print(names::create_session.get());
        }
    }
    return rest.global(names::_session);
}

const Definition get_session_definition{
    .name = "get_session",
    .body = get_session,
};

// --- Requests ------------------------------------------------------------------------

/// The failure result after `session.request`, `raise_for_status` or `json` raised: a new
/// empty dict for a `requests.RequestException` (printed first, the request's credentials
/// masked); any other error goes on.
Ref absorb_request_failure(const credentials::Request& request) {
    Ref error = interp::take_error();
    bool absorbed = false;
    Ref handling_error = interp::error_from([&] {
        Ref request_exception = getattr(rest.global(names::requests).get(), names::RequestException);
        interp::require_except_target(request_exception.get());
        absorbed = interp::matches(error.get(), request_exception.get());
        if (absorbed) {
            masking::print_failure(rest, error.get(), masking::ValueMatcher(credentials::values_of(request)));
        }
    });
    if (handling_error) interp::raise_with_context(std::move(handling_error), std::move(error));
    if (!absorbed) interp::raise(std::move(error));
    return interp::new_dict();
}

/// `session.request(...)`, `raise_for_status()` and `json()`: the decoded reply, or null
/// with the error set. Failing requests are an expected outcome here, so these calls
/// report failure by a null result rather than by throwing.
Ref send(const interp::CallBuilder& request) {
    Ref response = request.call_method_or_null(names::request);
    if (!response) return {};
    if (Ref ignored = interp::call_method_or_null(response.get(), names::raise_for_status); !ignored) return {};
    return interp::call_method_or_null(response.get(), names::json);
}

Ref request_with_retry(const Arguments& a) {
    PyObject* method = a[0];
    PyObject* url = a[1];
    PyObject* given_session = a[2];
    const interp::KeywordRest& kwargs = a.var_keyword();

    Ref session = interp::is_true(given_session) ? Ref::share(given_session)
                                                 : call(rest.global(names::get_session).get());
    masking::mask_in_logs(rest);
    interp::CallBuilder request;
    request.positional(session.get());
    request.positional(method);
    request.positional(url);
    request.keywords(kwargs);
    Ref timeout;  // a caller's own timeout, None included, goes on unchanged
    if (!kwargs.contains(names::timeout)) {
        timeout = rest.global(names::TIMEOUT);
        request.keyword(names::timeout.get(), timeout.get());
    }
    const credentials::Request carried{kwargs.find(names::params), kwargs.find(names::headers),
                                       kwargs.find(names::auth), session.get()};
    credentials::RunningRequest running(carried);
    Ref reply = send(request);
    running.end();
    if (reply) return reply;
    return absorb_request_failure(carried);
}

const Definition request_with_retry_definition{
    .name = "request_with_retry",
    .positional = {"method", "url", "session"},
    .var_keyword = "kwargs",
    .body = request_with_retry,
};

// --- Parallel fetch ------------------------------------------------------------------

/// Submits every batch to the pool, in order: `func(batch, [token,] *args, **kwargs)`,
/// batch `i` getting `tokens[i % len(tokens)]` when `tokens` tests true.
void submit_all(PyObject* executor, PyObject* func, PyObject* batches, PyObject* tokens, PyObject* args,
                const interp::KeywordRest& kwargs, PyObject* futures, credentials::HandedOutTokens& handed_out) {
    Py_ssize_t i = 0;
    interp::for_each(batches, [&](PyObject* batch) {
        interp::CallBuilder submit;
        submit.positional(executor);
        submit.positional(func);
        submit.positional(batch);
        Ref token;
        if (interp::is_true(tokens)) {
            token = interp::item_at_wrapped(tokens, i);
            handed_out.add(token.get());
            submit.positional(token.get());
        }
        submit.positionals(args);
        submit.keywords(kwargs);  // the pool gives each call its own dict of them
        Ref future = submit.call_method(names::submit);
        interp::append(futures, future.get());
        ++i;
    });
}

/// Collects the results in order of completion, extending `results` item by item; a batch
/// whose call raised an `Exception` is printed (the tokens handed out masked) and skipped.
void collect_all(PyObject* futures, PyObject* results, credentials::HandedOutTokens& handed_out) {
    Ref completed = call(rest.global(names::as_completed).get(), futures);
    interp::for_each(completed.get(), [&](PyObject* future) {
        Ref error = interp::catch_exception([&] {
            Ref result = call_method(future, names::result);
            if (interp::is_true(result.get())) (void)call_method(results, names::extend, result.get());
        });
        if (!error) return;
        Ref printing_error =
            interp::error_from([&] { masking::print_failure(rest, error.get(), handed_out.matcher()); });
        if (printing_error) interp::raise_with_context(std::move(printing_error), std::move(error));
    });
}

/// Whether `error` stops the job: it is, or was raised while handling, an exception that is
/// not an `Exception` (Ctrl-C, SystemExit). Ctrl-C that lands in the pool's own locking
/// comes out as the latter: threading's Condition.wait is left before it takes its lock
/// back, and the `with` block around the wait raises RuntimeError ("release unlocked lock")
/// while the KeyboardInterrupt is handled. The error itself is what leaves, unchanged.
bool stops_the_job(const Ref& error) {
    std::vector<PyObject*> seen;  // a chain of contexts can be made to loop
    for (Ref at = error; at && std::find(seen.begin(), seen.end(), at.get()) == seen.end();) {
        if (!interp::matches(at.get(), PyExc_Exception)) return true;
        if (reinterpret_cast<PyBaseExceptionObject*>(at.get())->suppress_context != 0) return false;
        seen.push_back(at.get());
        at = Ref::steal(PyException_GetContext(at.get()));
    }
    return false;
}

/// Cancels the futures that have not started, so that a job stopped by an escaping
/// exception (Ctrl-C, say) does not first run every batch still queued. Returns the error
/// to leave the pool with: `error`, or what cancelling raised, with `error` as its context.
Ref cancel_pending(PyObject* futures, Ref error) {
    Ref cancelling_error = interp::error_from([&] {
        interp::for_each(futures, [](PyObject* future) { (void)call_method(future, names::cancel); });
    });
    if (cancelling_error) return interp::with_context(std::move(cancelling_error), std::move(error));
    return error;
}

/// A pool size that is neither greater than 0 nor 0 or less (nan) would be accepted by
/// the pool, which would then never start a thread: the job would wait for ever. A size of
/// 0 or less is left to the pool, which refuses it.
void refuse_unordered_size(PyObject* max_workers) {
    Ref zero = interp::int_of(0);
    if (interp::less_than(zero.get(), max_workers) || interp::less_or_equal(max_workers, zero.get())) return;
    interp::raise_format(PyExc_ValueError, "parallel_fetch(): max_workers must be a number greater than 0, not %.100R",
                         max_workers);
}

Ref parallel_fetch(const Arguments& a) {
    PyObject* func = a[0];
    PyObject* batches = a[1];
    PyObject* max_workers = a[2];
    PyObject* tokens = a[3];

    Ref results = interp::new_list();
    const Py_ssize_t length = interp::length(batches);
    if (length == 0) return results;  // an empty job needs no pool

    Ref length_object = interp::int_of_size(length);
    const bool fewer_batches = interp::less_than(length_object.get(), max_workers);
    if (!fewer_batches) refuse_unordered_size(max_workers);
    static const interp::KwNames pool_keywords{"max_workers"};
    Ref pool = interp::call_kw(rest.global(names::ThreadPoolExecutor).get(), {}, pool_keywords,
                               {fewer_batches ? length_object.get() : max_workers});

    const interp::WithBlock block(pool.get());
    Ref executor = block.enter();
    Ref futures = interp::new_list();
    credentials::HandedOutTokens handed_out;
    if (Ref error = interp::error_from([&] {
            submit_all(executor.get(), func, batches, tokens, a.var_positional(), a.var_keyword(), futures.get(),
                       handed_out);
        })) {
        // The pool finishes what was submitted, unless the job is being stopped (Ctrl-C
        // during a long submission, or SystemExit).
        if (stops_the_job(error)) error = cancel_pending(futures.get(), std::move(error));
        block.exit_with_error(std::move(error));
        return results;
    }
    if (Ref error = interp::error_from([&] { collect_all(futures.get(), results.get(), handed_out); })) {
        block.exit_with_error(cancel_pending(futures.get(), std::move(error)));
        return results;
    }
    block.exit();
    return results;
}

const Definition parallel_fetch_definition{
    .name = "parallel_fetch",
    .positional = {"func", "batches"},
    .keyword_only = {"max_workers", "tokens"},
    .var_positional = "args",
    .var_keyword = "kwargs",
    .body = parallel_fetch,
};

// --- The module ----------------------------------------------------------------------

void initialise(interp::Module& m) {
    credentials::initialise();
    sessions_bound_here.make("trelvo.rest.sessions_bound_here");
    m.bind(names::requests, interp::Module::import_module("requests").get());
    m.bind(names::HTTPAdapter, m.import_name("requests.adapters", "HTTPAdapter").get());
    m.bind(names::Retry, m.import_name("urllib3.util.retry", "Retry").get());
    m.bind(names::ThreadPoolExecutor, m.import_name("concurrent.futures", "ThreadPoolExecutor").get());
    m.bind(names::as_completed, m.import_name("concurrent.futures", "as_completed").get());

    using interp::int_of;
    using interp::str_from;
    m.bind(names::RETRY_TOTAL, int_of(4).get());
    m.bind(names::ALLOWED_METHODS,
           interp::list_of({str_from("GET"), str_from("POST"), str_from("PUT"), str_from("DELETE")}).get());
    m.bind(names::FORCE_LIST,
           interp::tuple_of({int_of(429), int_of(500), int_of(502), int_of(503), int_of(504)}).get());
    m.bind(names::BACKOFF_FACTOR, int_of(4).get());
    m.bind(names::MAX_WORKERS, int_of(44).get());
    // Connect and read seconds for requests whose caller gives no timeout of its own.
    m.bind(names::TIMEOUT, interp::tuple_of({int_of(10), int_of(60)}).get());
    m.bind(names::_session, Py_None);

    // Defaults are the objects the constants hold now, captured once.
    Ref session_defaults = interp::tuple_of({m.global(names::RETRY_TOTAL), m.global(names::ALLOWED_METHODS),
                                             m.global(names::FORCE_LIST), m.global(names::BACKOFF_FACTOR)});
    m.define(create_session_definition, session_defaults.get());
    m.define(get_session_definition);
    m.define(request_with_retry_definition, interp::new_tuple(Py_None).get());
    static const interp::DictOf parallel_fetch_kwdefaults{"max_workers", "tokens"};
    m.define(parallel_fetch_definition, nullptr,
             parallel_fetch_kwdefaults({m.global(names::MAX_WORKERS).get(), Py_None}).get());
}

}  // namespace

PyMODINIT_FUNC PyInit_rest() { return interp::module_init("trelvo.rest", initialise); }
