// Credentials on redirects: which redirect targets would carry one, and taking trelvo's
// credential headers off a redirected request. Shared by trelvo.search and trelvo.pace.
#pragma once

#include "interp/calls.hpp"
#include "interp/errors.hpp"
#include "interp/module.hpp"
#include "interp/names.hpp"
#include "interp/text.hpp"
#include "helpers/credentials.hpp"
#include "helpers/percent.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace trelvo::redirects {

/// The credential headers that trelvo sends. requests follows a redirect with a copy of the
/// request before it and takes only Authorization off when the target is another origin
/// (Session.should_strip_auth); every other header would reach whatever host a service
/// redirects to, plain http included.
inline constexpr std::array<std::string_view, 1> credential_headers = {"X-Subscription-Token"};

/// Whether URL text is of plain http (its scheme in either case).
inline bool plain_http(std::string_view url) {
    constexpr std::string_view scheme = "http:";
    if (url.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

/// Whether the query of URL text names a credential parameter (credentials::parameter_names),
/// its name raw or percent-encoded. A credential in the query of the request before does
/// not travel (the target's own URL replaces it), but a target may name one itself.
inline bool carries_credential(std::string_view url) {
    return percent::find_pair(percent::query_of(url), "&;", [](std::string_view pair) {
        const std::string name = percent::decoded(pair.substr(0, std::min(pair.find('='), pair.size())));
        return credentials::is_parameter_name(name);
    });
}

/// Takes the credential headers off a prepared request (`request.headers.pop(name, None)`).
inline void strip_credential_headers(PyObject* request) {
    static const interp::Name headers_name{"headers"};
    static const interp::Name pop{"pop"};
    interp::Ref headers = interp::getattr_or_null(request, headers_name);
    if (!headers || headers.get() == Py_None) return;
    for (const std::string_view header : credential_headers) {
        interp::Ref name = interp::str_from(std::string(header).c_str());
        (void)interp::call_method(headers.get(), pop, name.get(), Py_None);
    }
}

/// Raises requests' InvalidURL (a RequestException, so a failed request of
/// request_with_retry: one printed line) for a redirect to plain http whose URL carries a
/// credential. The message names no URL.
[[noreturn]] inline void refuse_plain_http(PyObject* request, PyObject* response) {
    static const interp::Name invalid_url{"InvalidURL"};
    static const interp::KwNames<2> keywords{"request", "response"};
    interp::Ref exceptions = interp::Module::import_module("requests.exceptions");
    interp::Ref message = interp::str_from("redirect refused: its plain http URL would carry a credential in the clear");
    interp::Ref error = interp::call_kw(interp::getattr(exceptions.get(), invalid_url).get(), {message.get()},
                                        keywords, {request, response});
    interp::raise(std::move(error));
}

}  // namespace trelvo::redirects
