// trelvo.rest: the HTTP layer.
//
// Pooled, self-retrying `requests` sessions, one shared session created on first use, and
// a request call that returns the decoded JSON of the reply, or prints the failure and
// returns an empty dict. Every module global is looked up by name at each use, so
// rebinding an attribute of the module changes later calls.
#include "interp/module.hpp"

#include <string>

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
// Texts.
const Name http_prefix{"http://"};
const Name https_prefix{"https://"};
const Name access_token_parameter{"access_token="};
const Name key_parameter{"key="};
}  // namespace names

// --- Printing absorbed failures ------------------------------------------------------

/// Whether the credential value that started before `c` ends at `c`.
bool ends_parameter_value(Py_UCS4 c) {
    return c == '&' || c == '#' || c == '"' || c == '\'' || Py_UNICODE_ISSPACE(c);
}

/// Whether `text` holds the ASCII `word` at `position`.
bool holds_at(int kind, const void* data, Py_ssize_t length, Py_ssize_t position, const char* word) {
    for (Py_ssize_t i = 0; word[i] != '\0'; ++i) {
        if (position + i >= length || PyUnicode_READ(kind, data, position + i) != static_cast<Py_UCS4>(word[i])) {
            return false;
        }
    }
    return true;
}

/// `text` with the value of every `access_token` or `key` query parameter replaced by
/// "***": `requests` writes whole URLs, query strings included, into its error texts.
Ref redact_credentials(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    bool any = false;
    for (const Name* parameter : {&names::access_token_parameter, &names::key_parameter}) {
        const Py_ssize_t found = PyUnicode_Find(text, parameter->get(), 0, length, 1);
        if (found == -2) throw interp::PythonError{};
        any = any || found >= 0;
    }
    if (!any) return Ref::share(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::u32string redacted;
    redacted.reserve(static_cast<std::size_t>(length));
    Py_ssize_t i = 0;
    while (i < length) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i++);
        redacted.push_back(static_cast<char32_t>(c));
        if (c != '?' && c != '&' && c != ';') continue;
        for (const Name* parameter : {&names::access_token_parameter, &names::key_parameter}) {
            const char* word = parameter->text();
            if (!holds_at(kind, data, length, i, word)) continue;
            for (const char* w = word; *w != '\0'; ++w) redacted.push_back(static_cast<char32_t>(*w));
            i += static_cast<Py_ssize_t>(std::char_traits<char>::length(word));
            redacted.append(U"***");
            while (i < length && !ends_parameter_value(PyUnicode_READ(kind, data, i))) ++i;
            break;
        }
    }
    return require(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, redacted.data(), static_cast<Py_ssize_t>(redacted.size())));
}

/// Reports an absorbed failure: one line, the exception's text with credentials hidden.
void print_failure(PyObject* exception) {
    Ref text = require(PyObject_Str(exception));
    rest.print(redact_credentials(text.get()).get());
}

// --- Sessions ------------------------------------------------------------------------

Ref create_session(const Arguments& a) {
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

/// Serialises the first creation of the shared session across threads. Waiting for the
/// lock detaches the thread from the interpreter, so the creating thread can go on running
/// Python code; the owner is noted so that a `create_session` that calls `get_session`
/// on the same thread goes on without waiting for itself.
class FirstCreation {
public:
    FirstCreation() noexcept {
        PyMutex_Lock(&lock_);
        owner_ = PyThread_get_thread_ident();
        held_ = true;
    }
    ~FirstCreation() {
        held_ = false;
        PyMutex_Unlock(&lock_);
    }
    FirstCreation(const FirstCreation&) = delete;
    FirstCreation& operator=(const FirstCreation&) = delete;
    FirstCreation(FirstCreation&&) = delete;
    FirstCreation& operator=(FirstCreation&&) = delete;

    /// Read and written under the GIL only.
    static bool held_by_this_thread() noexcept { return held_ && owner_ == PyThread_get_thread_ident(); }

private:
    static inline PyMutex lock_{};
    static inline unsigned long owner_ = 0;
    static inline bool held_ = false;
};

void create_shared_session() {
    Ref session = call(rest.global(names::create_session).get());
    rest.bind(names::_session, session.get());
    rest.print(names::create_session.get());
}

Ref get_session(const Arguments&) {
    if (rest.global(names::_session).get() == Py_None) {
        if (FirstCreation::held_by_this_thread()) {
            create_shared_session();
        } else {
            FirstCreation first;
            // Another thread may have created it while this one waited.
            if (rest.global(names::_session).get() == Py_None) create_shared_session();
        }
    }
    return rest.global(names::_session);
}

// --- Requests ------------------------------------------------------------------------

/// The failure result after `session.request`, `raise_for_status` or `json` raised: a new
/// empty dict for a `requests.RequestException` (printed first); any other error goes on.
Ref absorb_request_failure() {
    Ref error = interp::take_error();
    Ref request_exception;
    try {
        request_exception = getattr(rest.global(names::requests).get(), names::RequestException);
    } catch (const interp::PythonError&) {
        raise_in_handler(error);
    }
    if (!PyExceptionClass_Check(request_exception.get()) && !PyTuple_Check(request_exception.get())) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        raise_in_handler(error);
    }
    if (!PyErr_GivenExceptionMatches(error.get(), request_exception.get())) {
        PyErr_SetRaisedException(error.release());
        throw interp::PythonError{};
    }
    try {
        print_failure(error.get());
    } catch (const interp::PythonError&) {
        raise_in_handler(error);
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

/// Collects the results in order of completion, extending `results` item by item; a batch
/// whose call raised an `Exception` is printed and skipped.
void collect_all(PyObject* futures, PyObject* results) {
    Ref completed = call(rest.global(names::as_completed).get(), futures);
    interp::for_each(completed.get(), [&](PyObject* future) {
        try {
            Ref result = call_method(future, names::result);
            if (interp::is_true(result.get())) (void)call_method(results, names::extend, result.get());
        } catch (const interp::PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            Ref error = interp::take_error();
            try {
                print_failure(error.get());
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
        collect_all(futures.get(), results.get());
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
