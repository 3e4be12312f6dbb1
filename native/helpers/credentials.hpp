// Credentials: which query parameters carry them, and which values of a request, of its
// session, of the requests running in a logical flow and of a fan-out's tokens are ones.
#pragma once

#include "interp/module.hpp"
#include "helpers/masking.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trelvo::credentials {

/// The query parameters that carry credentials in the Graph API (its token exchange and
/// token debugging among them), Custom Search and OAuth 2.0.
inline constexpr std::array<std::string_view, 8> parameter_names = {
    "access_token", "key",           "client_secret",   "fb_exchange_token",
    "input_token",  "refresh_token", "appsecret_proof", "code",
};

/// Whether a (decoded) query parameter name is one of `parameter_names`.
inline bool is_parameter_name(std::string_view name) {
    return std::find(parameter_names.begin(), parameter_names.end(), name) != parameter_names.end();
}

/// What one request carries that may hold credentials (borrowed; any may be null).
struct Request {
    PyObject* params = nullptr;   // query parameters, in any form requests takes
    PyObject* headers = nullptr;  // a mapping of header names to values
    PyObject* auth = nullptr;     // a (user, password) pair, or an auth object
    PyObject* session = nullptr;  // whose own params, headers and auth join the request's
};

/// The credential values of a request, as the bytes requests sends: those of its
/// credential parameters, its Authorization and Proxy-Authorization header values (and the
/// credential after their scheme), its X-Subscription-Token header value (the Brave Search
/// API's key), the password and Basic credentials of its auth, and the same of its
/// session. What cannot be read again without changing it (a one-shot iterator requests
/// has consumed) or raises an `Exception` is left to the rule by name; no such failure
/// replaces the one the values are masked for.
[[nodiscard]] std::vector<std::string> values_of(const Request& request);

/// Marks a request as running in this logical flow (this thread, or this greenlet of it)
/// for as long as the call makes it, so that what urllib3 and requests log for it masks
/// its values. The mark lives in a context variable, which each thread and each greenlet
/// has its own of: interleaved calls on one thread do not see each other's.
class RunningRequest {
public:
    explicit RunningRequest(const Request& request);
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;
    RunningRequest(RunningRequest&&) = delete;
    RunningRequest& operator=(RunningRequest&&) = delete;
    ~RunningRequest() = default;

    /// Ends the mark, keeping the error indicator as it is.
    void end();

private:
    interp::Ref token_;
};

/// The credential values of every request running in this logical flow (see
/// RunningRequest), the innermost first.
[[nodiscard]] std::vector<std::string> running_values();

/// The tokens a fan-out has handed to its batches, remembered as they are handed out, so
/// that its failure lines mask them even if the caller's token list changes meanwhile.
class HandedOutTokens {
public:
    /// Remembers `token` if it is a `str` or `bytes` (other objects are the caller's own
    /// kind of token, which has no text of its own to mask).
    void add(PyObject* token);
    /// The matcher of every token handed out, made at its first use (a job hands out all
    /// its tokens before it collects any failure).
    [[nodiscard]] const masking::ValueMatcher& matcher();

private:
    std::vector<interp::Ref> tokens_;
    std::unordered_set<PyObject*> seen_;
    std::optional<masking::ValueMatcher> matcher_;
};

/// `text` (a str) with credentials masked by both rules (masking::mask), the values being
/// the str or bytes items of the iterable `values` (a str or bytes itself is refused: each
/// character would be a value); TypeError for other arguments. What `trelvo.pace.masked`
/// calls.
[[nodiscard]] interp::Ref masked_by(PyObject* text, PyObject* values);

/// Makes what the running requests are kept in; runs at trelvo.rest's import.
void initialise();

}  // namespace trelvo::credentials
