// Credentials in trelvo.rest: which values and query parameters are secret, where a call
// finds them, and how they are masked in what the module prints and in what urllib3 and
// requests log.
//
// Two rules, applied in this order, each masking what it finds with "***":
//  * by value: every occurrence of a credential value that the call knows (the request's
//    credential parameters, Authorization, Proxy-Authorization and X-Subscription-Token
//    headers and auth pair, its session's too; the tokens a fan-out has handed out), raw
//    or percent-encoded once or twice (either case of hex digits, "+" or "%20" for a
//    space), so that a URL quoted inside another URL (a login wall's `return=`) masks it
//    too. One automaton over all the values reads the text in time linear in its length,
//    however many values there are, and a match is widened to whole UTF-8 characters, so
//    that the masked text is always text;
//  * by name: the value of every query parameter named in `parameter_names`: the name
//    after "?", "&", ";" or "#" and then "=", where the separator and "=" may themselves
//    be percent-encoded once or twice. The value ends where a "&", "#", quote or white
//    space of the same (or an outer) encoding level begins.
#pragma once

#include "interp/module.hpp"

#include <array>
#include <cstddef>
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

/// A part of a text, [begin, end) in bytes.
struct Span {
    std::size_t begin;
    std::size_t end;
};

/// Finds known credential values in text, in each of the encodings a URL gives them: an
/// Aho-Corasick automaton over the values' bytes, built once for a set of values.
class ValueMatcher {
public:
    ValueMatcher() = default;
    explicit ValueMatcher(const std::vector<std::string>& values);

    /// Adds the span of every value found in `text` to `spans`, in no order.
    void find(std::string_view text, std::vector<Span>& spans) const;

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Node {
        std::size_t fail = 0;           // the longest proper suffix that is a node
        std::size_t longest = 0;        // the longest value that ends here, 0 for none
        std::size_t first_edge = none;  // children of nodes other than the root
    };
    struct Edge {
        unsigned char byte;
        std::size_t target;
        std::size_t next;
    };

    void insert(std::string_view value);
    void link();
    [[nodiscard]] std::size_t child(std::size_t node, unsigned char byte) const;
    [[nodiscard]] std::size_t step(std::size_t state, unsigned char byte) const;
    template <class Reader>
    void scan(std::string_view text, Reader read, std::vector<Span>& spans) const;

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::array<std::size_t, 256> root_{};  // the root's children, `none` where there is none
    std::size_t longest_value_ = 0;
};

/// Masks credentials in UTF-8 text by both rules (see the file comment). Returns false,
/// leaving `masked_text` alone, when there was nothing to mask. (What trelvo calls
/// "hidden" is another thing: a token's short form, `token#...`, in trelvo.pace.)
bool mask(std::string_view text, const ValueMatcher& values, std::string& masked_text);

// --- Where a call finds credentials, and what it does with them ------------------------

/// What one request carries that may hold credentials (borrowed; any may be null).
struct Request {
    PyObject* params = nullptr;   // query parameters, in any form requests takes
    PyObject* headers = nullptr;  // a mapping of header names to values
    PyObject* auth = nullptr;     // a (user, password) pair, or an auth object
    PyObject* session = nullptr;  // whose own params, headers and auth join the request's
};

/// The credential values of a request: those of its credential parameters, its
/// Authorization and Proxy-Authorization header values (and the credential after their
/// scheme), its X-Subscription-Token header value (the Brave Search API's key), the password and Basic credentials of its auth, and the same of its session.
/// What cannot be read again without changing it (a one-shot iterator requests has
/// consumed) or raises an `Exception` is left to the rule by name; no such failure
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

/// `text` (a str) with credentials masked: `text` itself when it has none.
[[nodiscard]] interp::Ref masked_str(PyObject* text, const ValueMatcher& values);

/// `text` (a str) with credentials masked by both rules, the values being the str or bytes
/// items of the iterable `values` (a str or bytes itself is refused: each character would
/// be a value); TypeError for other arguments. What `trelvo.pace.masked` calls.
[[nodiscard]] interp::Ref masked_by(PyObject* text, PyObject* values);

/// Prints an absorbed failure: one line, the exception's text with credentials masked.
void print_failure(const interp::Module& module, PyObject* exception, const ValueMatcher& values);

/// The tokens a fan-out has handed to its batches, remembered as they are handed out, so
/// that its failure lines mask them even if the caller's token list changes meanwhile.
class HandedOutTokens {
public:
    /// Remembers `token` if it is a `str` or `bytes` (other objects are the caller's own
    /// kind of token, which has no text of its own to mask).
    void add(PyObject* token);
    /// The matcher of every token handed out, made at its first use (a job hands out all
    /// its tokens before it collects any failure).
    [[nodiscard]] const ValueMatcher& matcher();

private:
    std::vector<interp::Ref> tokens_;
    std::unordered_set<PyObject*> seen_;
    std::optional<ValueMatcher> matcher_;
};

/// Puts the credential filter on the loggers of urllib3 and requests, once. Nothing is
/// configured: a program that does not use logging sees nothing, and one that does sees
/// every record as before, its credentials masked.
void mask_in_logs(const interp::Module& module);

/// Makes what the rules keep for the life of the interpreter; runs at the module's import.
void initialise();

}  // namespace trelvo::credentials
