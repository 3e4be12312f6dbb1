// What a request and its reply say to trelvo.pace: the credential a request carries, the
// usage a reply reports, and whether it throttles and for how long.
#pragma once

#include "interp/names.hpp"

#include <string>

namespace trelvo::replies {

/// The longest "not before" a reply can set: a day. Custom Search's daily quota comes back
/// by the next midnight Pacific time and Graph's throttles last minutes to hours, so a
/// longer figure is a wrong one; a Brave Search key whose monthly quota is used up is then
/// asked again once a day.
inline constexpr double longest_wait = 86400;

/// The headers of a request or reply, read as requests reads them: `headers.get(name)`,
/// case-insensitive in requests' CaseInsensitiveDict. The headers object is looked up once;
/// headers that are missing, None or of another shape have no header.
class Headers {
public:
    explicit Headers(PyObject* message);

    /// The value of a header, or null when there is none.
    [[nodiscard]] interp::Ref value(const interp::Name& name) const;
    /// The value of a header when it is a str, else null.
    [[nodiscard]] interp::Ref text(const interp::Name& name) const;
    /// The JSON value of a header's text, or null when it has none that is JSON.
    [[nodiscard]] interp::Ref json(const interp::Name& name) const;

private:
    interp::Ref headers_;
};

/// The credential of a prepared request: its URL's `access_token`, else its `key`, else its
/// X-Subscription-Token header (the Brave Search API's key); empty when it has none.
[[nodiscard]] std::string credential_of(PyObject* request);

/// The status of a reply, or -1 when it has none this pacer knows (not an int, or one too
/// large).
[[nodiscard]] double status_of(PyObject* response);

/// What a reply says of its credential's budget (Graph's X-App-Usage and
/// X-Business-Use-Case-Usage).
struct Usage {
    double percent = -1;         // the highest share used, of any kind the service counts; -1: none
    double regain_seconds = -1;  // the estimated time to regain access, when throttled; -1: none
};
[[nodiscard]] Usage usage_of(const Headers& headers);

/// What a reply says of throttling: whether it throttles, what it is (for the log), and
/// the wait it names.
struct Throttle {
    bool throttled = false;
    double seconds = -1;        // -1: the reply names no wait
    const char* kind = "HTTP";  // what `code` is: "HTTP" (a status) or "code" (a Graph error code)
    double code = 0;
};

/// Whether a reply of `status` throttles, and what it is: HTTP 429, or a 400 or 403 whose
/// JSON error has a Graph throttling code or a Custom Search rate or daily reason. The
/// wait is only the one its reasons name: the daily quota's, or for a 429 the Brave Search
/// API's rate-limit windows. Reads the JSON body once; a body that is not JSON, or not the
/// shape of an error, is not throttling.
[[nodiscard]] Throttle throttling_of(PyObject* response, const Headers& headers, double status);

/// The same, with every wait the reply names: the longer of the reasons' wait and the
/// estimated time to regain access when it gives one, else Retry-After where the reasons
/// name no wait (for a 429, the longer of the two); never more than `longest_wait`.
[[nodiscard]] Throttle throttle_of(PyObject* response, const Headers& headers, const Usage& usage, double status);

}  // namespace trelvo::replies
