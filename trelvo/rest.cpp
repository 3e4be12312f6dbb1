// trelvo.rest: the HTTP layer.
//
// Pooled, self-retrying `requests` sessions, one shared session created on first use, a
// request call that returns the decoded JSON of the reply, or prints the failure and
// returns an empty dict, and a fan-out of a function over batches on a thread pool. Every
// module global is looked up by name at each use, so rebinding an attribute of the module
// changes later calls. No credential reaches what the module prints, nor what urllib3
// logs for its requests (see redaction.hpp).
#include "interp/module.hpp"
#include "trelvo/redaction.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using interp::Arguments;
using interp::Definition;
using interp::Name;
using interp::Ref;
using interp::call;
using interp::call_method;
using interp::getattr;
using interp::raise_in_handler;
using interp::require;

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
const Name items{"items"};
const Name getMessage{"getMessage"};
const Name msg{"msg"};
const Name args{"args"};
const Name addFilter{"addFilter"};
const Name getLogger{"getLogger"};
const Name manager{"manager"};
const Name loggerDict{"loggerDict"};
const Name Logger{"Logger"};
// Texts.
const Name http_prefix{"http://"};
const Name https_prefix{"https://"};
const Name urllib3_prefix{"urllib3."};
}  // namespace names

// --- Credentials in what is printed and logged ---------------------------------------

/// The UTF-8 bytes of a `str`; lone surrogates are kept as they are ("surrogatepass").
std::string utf8_bytes(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return {utf8, static_cast<std::size_t>(size)};
    PyErr_Clear();
    Ref encoded = require(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    return {PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
}

/// Adds the bytes that `value` becomes in a URL before percent-encoding: a `str` as UTF-8,
/// `bytes` as they are, any other object as its `str` (as requests encodes parameters).
void add_credential(std::vector<std::string>& values, PyObject* value) {
    if (value == Py_None) return;
    if (PyBytes_Check(value)) {
        values.emplace_back(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    } else if (PyUnicode_Check(value)) {
        values.push_back(utf8_bytes(value));
    } else {
        values.push_back(utf8_bytes(require(PyObject_Str(value)).get()));
    }
}

/// Whether a query parameter's name (`str` or `bytes`, as requests takes them) is that of
/// a credential.
bool is_credential_name(PyObject* name) {
    std::string_view text;
    if (PyBytes_Check(name)) {
        text = {PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name))};
    } else if (PyUnicode_Check(name) && PyUnicode_IS_ASCII(name)) {
        text = {static_cast<const char*>(PyUnicode_DATA(name)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(name))};
    }
    return text == "access_token" || text == "key";
}

/// Adds the value of one query parameter if it is a credential (a list or tuple of values
/// counts each, as requests sends each).
void add_if_credential(std::vector<std::string>& values, PyObject* name, PyObject* value) {
    if (!is_credential_name(name)) return;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        interp::for_each(value, [&](PyObject* each) { add_credential(values, each); });
    } else {
        add_credential(values, value);
    }
}

/// Adds the credential values among query parameters given as requests takes them: a
/// mapping, or a sequence of (name, value) pairs. A query string carries its own names,
/// which the rule by name finds.
void add_credentials_of_params(std::vector<std::string>& values, PyObject* params) {
    if (params == nullptr || params == Py_None || PyUnicode_Check(params) || PyBytes_Check(params)) return;
    if (PyDict_Check(params)) {
        Ref items = require(PyDict_Items(params));
        interp::for_each(items.get(), [&](PyObject* item) {
            add_if_credential(values, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
        });
        return;
    }
    Ref pairs = PyList_Check(params) || PyTuple_Check(params) ? Ref::share(params)
                                                                : call_method(params, names::items);
    interp::for_each(pairs.get(), [&](PyObject* pair) {
        if ((PyTuple_Check(pair) || PyList_Check(pair)) && PySequence_Fast_GET_SIZE(pair) == 2) {
            add_if_credential(values, PySequence_Fast_GET_ITEM(pair, 0), PySequence_Fast_GET_ITEM(pair, 1));
        }
    });
}

/// The query parameters of the requests that request_with_retry is running on this
/// thread, innermost first, so that what urllib3 logs for them can hide their credential
/// values too (urllib3 logs on the thread that makes the request).
class RequestScope {
public:
    explicit RequestScope(PyObject* params) noexcept : params_(params), outer_(innermost_) { innermost_ = this; }
    ~RequestScope() { innermost_ = outer_; }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    RequestScope(RequestScope&&) = delete;
    RequestScope& operator=(RequestScope&&) = delete;

    /// The credential values of every request running on this thread.
    static std::vector<std::string> credentials() {
        std::vector<std::string> values;
        for (const RequestScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
            add_credentials_of_params(values, scope->params_);
        }
        return values;
    }

private:
    static inline thread_local RequestScope* innermost_ = nullptr;
    PyObject* params_;  // borrowed from the call's arguments, which outlive the scope
    RequestScope* outer_;
};

/// `text` with its credentials hidden (see redaction.hpp): `text` itself when it has none.
Ref hide_credentials(PyObject* text, const std::vector<std::string>& values) {
    const std::string bytes = utf8_bytes(text);
    std::string hidden;
    if (!trelvo::hide_credentials(bytes, values, hidden)) return Ref::share(text);
    if (hidden.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {  // "***" for empty values, many times
        PyErr_SetString(PyExc_OverflowError, "text too long for a Python string");
        throw interp::PythonError{};
    }
    return require(PyUnicode_DecodeUTF8(hidden.data(), static_cast<Py_ssize_t>(hidden.size()), "surrogatepass"));
}

/// Reports an absorbed failure: one line, the exception's text with credentials hidden.
void print_failure(PyObject* exception, const std::vector<std::string>& credentials) {
    Ref text = require(PyObject_Str(exception));
    rest.print(hide_credentials(text.get(), credentials).get());
}

/// The credential values of the requests running on this thread, for a log record: none
/// (the rule by name still holds) if the parameters cannot be read again.
std::vector<std::string> credentials_for_record() {
    try {
        return RequestScope::credentials();
    } catch (const interp::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return {};
    }
}

/// A logging filter (a callable, as logging takes them) that hides credentials in the
/// message of a record: the record is rewritten to its hidden message with no arguments,
/// and always passes. A record whose message cannot be formatted is left to its handler.
Ref hide_credentials_in_record(const Arguments& a) {
    PyObject* record = a[0];
    try {
        Ref message = call_method(record, names::getMessage);
        if (PyUnicode_Check(message.get())) {
            Ref hidden = hide_credentials(message.get(), credentials_for_record());
            if (hidden.get() != message.get()) {
                interp::require_status(PyObject_SetAttr(record, names::msg.get(), hidden.get()));
                Ref no_arguments = require(PyTuple_New(0));
                interp::require_status(PyObject_SetAttr(record, names::args.get(), no_arguments.get()));
            }
        }
    } catch (const interp::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
    return Ref::share(Py_True);
}

const Definition hide_credentials_definition{
    .name = "hide_credentials",
    .positional = {"record"},
    .body = hide_credentials_in_record,
};

/// The loggers of urllib3 and requests that write request URLs; every other logger that
/// exists under "urllib3." when the filter is installed gets it too.
constexpr const char* request_loggers[] = {
    "urllib3",          "urllib3.connection",  "urllib3.connectionpool",           "urllib3.poolmanager",
    "urllib3.response", "urllib3.util.retry",  "urllib3.contrib.pyopenssl",        "urllib3.http2.connection",
    "requests",         "urllib3.contrib.emscripten.response",
};

interp::Kept log_filter;  // the filter, once installed on the loggers

/// Puts the credential filter on the loggers of urllib3 and requests, once. Nothing is
/// configured: a program that does not use logging sees nothing, and one that does sees
/// every record as before, its credentials hidden.
void hide_credentials_in_logs() {
    if (log_filter) return;
    Ref filter = rest.function(hide_credentials_definition);
    log_filter.keep(filter);
    try {
        Ref logging = interp::Module::import_module("logging");
        Ref get_logger = getattr(logging.get(), names::getLogger);
        auto add_filter = [&](PyObject* name) {
            Ref logger = call(get_logger.get(), name);
            (void)call_method(logger.get(), names::addFilter, filter.get());
        };
        for (const char* name : request_loggers) add_filter(require(PyUnicode_FromString(name)).get());
        Ref logger_class = getattr(logging.get(), names::Logger);
        Ref known = getattr(getattr(logger_class.get(), names::manager).get(), names::loggerDict);
        Ref known_names = require(PySequence_List(known.get()));
        interp::for_each(known_names.get(), [&](PyObject* name) {
            const bool under_urllib3 =
                PyUnicode_Check(name) && PyUnicode_Tailmatch(name, names::urllib3_prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
            if (under_urllib3) add_filter(name);
        });
    } catch (const interp::PythonError&) {
        log_filter.drop();  // tried again at the next request
        throw;
    }
}

// --- Sessions ------------------------------------------------------------------------

Ref create_session(const Arguments& a) {
    hide_credentials_in_logs();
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

// The shared sessions that get_session has bound, in all threads and in this one. A first
// call compares them before and after its create_session to tell whether another thread
// bound a session meanwhile. Read and written under the GIL only.
std::uint64_t sessions_bound = 0;
thread_local std::uint64_t sessions_bound_here = 0;

/// The shared session, created on first use. Nothing here waits for another thread:
/// concurrent first calls may each create a session, the first to finish binds it and
/// prints the line, and the others drop theirs (closing nothing) and return it. A
/// create_session that calls get_session on its own thread binds as it would alone.
Ref get_session(const Arguments&) {
    if (rest.global(names::_session).get() == Py_None) {
        const std::uint64_t bound_before = sessions_bound;
        const std::uint64_t bound_here_before = sessions_bound_here;
        Ref session = call(rest.global(names::create_session).get());
        // From here to the bind no Python code runs, so no other thread can come between.
        const bool bound_elsewhere = sessions_bound - bound_before != sessions_bound_here - bound_here_before;
        if (!bound_elsewhere || rest.global(names::_session).get() == Py_None) {
            ++sessions_bound;
            ++sessions_bound_here;
            rest.bind(names::_session, session.get());
            rest.print(names::create_session.get());
        }
    }
    return rest.global(names::_session);
}

// --- Requests ------------------------------------------------------------------------

/// Raises TypeError, as `except` does, unless `target` is an exception class or a tuple
/// of exception classes.
void check_except_target(PyObject* target) {
    bool valid = PyExceptionClass_Check(target);
    if (PyTuple_Check(target)) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(target, i));
        }
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        throw interp::PythonError{};
    }
}

/// The failure result after `session.request`, `raise_for_status` or `json` raised: a new
/// empty dict for a `requests.RequestException` (printed first); any other error goes on.
Ref absorb_request_failure() {
    Ref error = interp::take_error();
    bool absorbed = false;
    try {
        Ref request_exception = getattr(rest.global(names::requests).get(), names::RequestException);
        check_except_target(request_exception.get());
        absorbed = PyErr_GivenExceptionMatches(error.get(), request_exception.get()) != 0;
        if (absorbed) print_failure(error.get(), RequestScope::credentials());
    } catch (const interp::PythonError&) {
        raise_in_handler(error);
    }
    if (!absorbed) {
        PyErr_SetRaisedException(error.release());
        throw interp::PythonError{};
    }
    return require(PyDict_New());
}

Ref request_with_retry(const Arguments& a) {
    PyObject* method = a[0];
    PyObject* url = a[1];
    PyObject* given_session = a[2];
    const interp::KeywordRest& kwargs = a.var_keyword();

    Ref session = interp::is_true(given_session) ? Ref::share(given_session)
                                                 : call(rest.global(names::get_session).get());
    hide_credentials_in_logs();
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
    const RequestScope scope(kwargs.find(names::params));
    // Failing requests are an expected outcome here, so these calls report failure by a
    // null result rather than by throwing.
    if (Ref response = request.call_method_or_null(names::request)) {
        if (Ref ignored = interp::call_method_or_null(response.get(), names::raise_for_status)) {
            if (Ref reply = interp::call_method_or_null(response.get(), names::json)) return reply;
        }
    }
    return absorb_request_failure();
}

// --- Parallel fetch ------------------------------------------------------------------

/// Submits every batch to the pool, in order: `func(batch, [token,] *args, **kwargs)`,
/// batch `i` getting `tokens[i % len(tokens)]` when `tokens` tests true.
void submit_all(PyObject* executor, PyObject* func, PyObject* batches, PyObject* tokens, PyObject* args,
                const interp::KeywordRest& kwargs, PyObject* futures) {
    const Py_ssize_t extra = PyTuple_GET_SIZE(args);
    Py_ssize_t i = 0;
    interp::for_each(batches, [&](PyObject* batch) {
        interp::CallBuilder submit;
        submit.positional(executor);
        submit.positional(func);
        submit.positional(batch);
        Ref token;
        if (interp::is_true(tokens)) {
            const Py_ssize_t count = PyObject_Length(tokens);
            if (count < 0) throw interp::PythonError{};
            if (count == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "integer modulo by zero");
                throw interp::PythonError{};
            }
            Ref position = require(PyLong_FromSsize_t(i % count));
            token = require(PyObject_GetItem(tokens, position.get()));
            submit.positional(token.get());
        }
        for (Py_ssize_t j = 0; j < extra; ++j) submit.positional(PyTuple_GET_ITEM(args, j));
        submit.keywords(kwargs);  // the pool gives each call its own dict of them
        Ref future = submit.call_method(names::submit);
        interp::require_status(PyList_Append(futures, future.get()));
        ++i;
    });
}

/// The tokens of a job, as credential values to hide in its failure lines: the `str` and
/// `bytes` ones (other objects are the caller's own kind of token).
std::vector<std::string> credentials_of_tokens(PyObject* tokens) {
    std::vector<std::string> values;
    if (!interp::is_true(tokens)) return values;
    const Py_ssize_t count = PyObject_Length(tokens);
    if (count < 0) throw interp::PythonError{};
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref position = require(PyLong_FromSsize_t(i));
        Ref token = require(PyObject_GetItem(tokens, position.get()));
        if (PyUnicode_Check(token.get()) || PyBytes_Check(token.get())) add_credential(values, token.get());
    }
    return values;
}

/// Collects the results in order of completion, extending `results` item by item; a batch
/// whose call raised an `Exception` is printed (its job's tokens hidden) and skipped.
void collect_all(PyObject* futures, PyObject* results, PyObject* tokens) {
    Ref completed = call(rest.global(names::as_completed).get(), futures);
    std::vector<std::string> credentials;
    bool credentials_known = false;
    interp::for_each(completed.get(), [&](PyObject* future) {
        try {
            Ref result = call_method(future, names::result);
            if (interp::is_true(result.get())) (void)call_method(results, names::extend, result.get());
        } catch (const interp::PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            Ref error = interp::take_error();
            try {
                if (!credentials_known) {
                    credentials = credentials_of_tokens(tokens);
                    credentials_known = true;
                }
                print_failure(error.get(), credentials);
            } catch (const interp::PythonError&) {
                raise_in_handler(std::move(error));
            }
        }
    });
}

/// Cancels the futures that have not started, so that a job stopped by an escaping
/// exception (Ctrl-C, say) does not first run every batch still queued. Returns the error
/// to leave the pool with: `error`, or what cancelling raised, with `error` as its context.
Ref cancel_pending(PyObject* futures, Ref error) {
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(futures); ++i) {
            Ref future = Ref::share(PyList_GET_ITEM(futures, i));
            (void)call_method(future.get(), names::cancel);
        }
    } catch (const interp::PythonError&) {
        return interp::take_error_in_handler(std::move(error));
    }
    return error;
}

/// A pool size that is neither greater than 0 nor 0 or less (nan) would be accepted by
/// the pool, which would then never start a thread: the job would wait for ever. A size of
/// 0 or less is left to the pool, which refuses it.
void refuse_unordered_size(PyObject* max_workers) {
    Ref zero = require(PyLong_FromLong(0));
    if (interp::require_status(PyObject_RichCompareBool(zero.get(), max_workers, Py_LT)) == 1) return;
    if (interp::require_status(PyObject_RichCompareBool(max_workers, zero.get(), Py_LE)) == 1) return;
    PyErr_Format(PyExc_ValueError, "parallel_fetch(): max_workers must be a number greater than 0, not %.100R",
                 max_workers);
    throw interp::PythonError{};
}

Ref parallel_fetch(const Arguments& a) {
    PyObject* func = a[0];
    PyObject* batches = a[1];
    PyObject* max_workers = a[2];
    PyObject* tokens = a[3];

    Ref results = require(PyList_New(0));
    const Py_ssize_t length = PyObject_Length(batches);
    if (length < 0) throw interp::PythonError{};
    if (length == 0) return results;  // an empty job needs no pool

    Ref length_object = require(PyLong_FromSsize_t(length));
    const bool fewer_batches = interp::require_status(PyObject_RichCompareBool(length_object.get(), max_workers, Py_LT));
    if (!fewer_batches) refuse_unordered_size(max_workers);
    static const interp::KwNames pool_keywords{"max_workers"};
    Ref pool = interp::call_kw(rest.global(names::ThreadPoolExecutor).get(), {}, pool_keywords,
                               {fewer_batches ? length_object.get() : max_workers});

    const interp::WithBlock block(pool.get());
    Ref executor = block.enter();
    Ref futures = require(PyList_New(0));
    try {
        submit_all(executor.get(), func, batches, tokens, a.var_positional(), a.var_keyword(), futures.get());
    } catch (const interp::PythonError&) {
        // The pool finishes what was submitted, unless the job is being stopped (Ctrl-C
        // during a long submission, or SystemExit).
        Ref error = interp::take_error();
        if (!PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
            error = cancel_pending(futures.get(), std::move(error));
        }
        block.exit_with_error(std::move(error));
        return results;
    }
    try {
        collect_all(futures.get(), results.get(), tokens);
    } catch (const interp::PythonError&) {
        block.exit_with_error(cancel_pending(futures.get(), interp::take_error()));
        return results;
    }
    block.exit();
    return results;
}

// --- The module ----------------------------------------------------------------------

const Definition create_session_definition{
    .name = "create_session",
    .positional = {"total", "allowed_methods", "status_forcelist", "backoff_factor"},
    .body = create_session,
};
const Definition get_session_definition{
    .name = "get_session",
    .body = get_session,
};
const Definition request_with_retry_definition{
    .name = "request_with_retry",
    .positional = {"method", "url", "session"},
    .var_keyword = "kwargs",
    .body = request_with_retry,
};
const Definition parallel_fetch_definition{
    .name = "parallel_fetch",
    .positional = {"func", "batches"},
    .keyword_only = {"max_workers", "tokens"},
    .var_positional = "args",
    .var_keyword = "kwargs",
    .body = parallel_fetch,
};

Ref new_list_of_strings(std::initializer_list<const char*> texts) {
    Ref list = require(PyList_New(0));
    for (const char* text : texts) {
        interp::require_status(PyList_Append(list.get(), require(PyUnicode_FromString(text)).get()));
    }
    return list;
}

Ref new_tuple_of_ints(std::initializer_list<long> values) {
    Ref tuple = require(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (long value : values) PyTuple_SET_ITEM(tuple.get(), i++, require(PyLong_FromLong(value)).release());
    return tuple;
}

void initialise(interp::Module& m) {
    m.bind(names::requests, interp::Module::import_module("requests").get());
    m.bind(names::HTTPAdapter, m.import_name("requests.adapters", "HTTPAdapter").get());
    m.bind(names::Retry, m.import_name("urllib3.util.retry", "Retry").get());
    m.bind(names::ThreadPoolExecutor, m.import_name("concurrent.futures", "ThreadPoolExecutor").get());
    m.bind(names::as_completed, m.import_name("concurrent.futures", "as_completed").get());

    m.bind(names::RETRY_TOTAL, require(PyLong_FromLong(4)).get());
    m.bind(names::ALLOWED_METHODS, new_list_of_strings({"GET", "POST", "PUT", "DELETE"}).get());
    m.bind(names::FORCE_LIST, new_tuple_of_ints({429, 500, 502, 503, 504}).get());
    m.bind(names::BACKOFF_FACTOR, require(PyLong_FromLong(4)).get());
    m.bind(names::MAX_WORKERS, require(PyLong_FromLong(44)).get());
    // Connect and read seconds for requests whose caller gives no timeout of its own.
    m.bind(names::TIMEOUT, new_tuple_of_ints({10, 60}).get());
    m.bind(names::_session, Py_None);

    // Defaults are the objects the constants hold now, captured once.
    Ref session_defaults = require(PyTuple_New(4));
    Py_ssize_t i = 0;
    for (const Name* constant : {&names::RETRY_TOTAL, &names::ALLOWED_METHODS, &names::FORCE_LIST,
                                 &names::BACKOFF_FACTOR}) {
        PyTuple_SET_ITEM(session_defaults.get(), i++, m.global(*constant).release());
    }
    m.define(create_session_definition, session_defaults.get());
    m.define(get_session_definition);
    Ref request_defaults = require(PyTuple_Pack(1, Py_None));
    m.define(request_with_retry_definition, request_defaults.get());
    Ref fetch_kwdefaults = require(PyDict_New());
    static const Name max_workers{"max_workers"};
    static const Name tokens{"tokens"};
    interp::require_status(PyDict_SetItem(fetch_kwdefaults.get(), max_workers.get(), m.global(names::MAX_WORKERS).get()));
    interp::require_status(PyDict_SetItem(fetch_kwdefaults.get(), tokens.get(), Py_None));
    m.define(parallel_fetch_definition, nullptr, fetch_kwdefaults.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_rest() { return interp::module_init("trelvo.rest", initialise); }
