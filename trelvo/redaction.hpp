// Hiding credentials in text: what trelvo.rest prints for a failure, and what urllib3 logs
// for a request. Plain C++ on UTF-8 text; the module supplies the text and the values.
//
// Two rules, applied in this order, each hiding what it finds behind "***":
//  * by value: every occurrence of each credential value the caller names (the
//    `access_token` and `key` of the request's parameters, the tokens of a fan-out),
//    raw or percent-encoded once or twice (either case of hex digits, "+" or "%20" for a
//    space), so that a URL quoted inside another URL (a login wall's `return=`) hides it
//    too;
//  * by name: the value of every `access_token` or `key` query parameter, that is the
//    name after "?", "&" or ";" and then "=", where the separator and "=" may themselves
//    be percent-encoded once or twice. The value ends where a "&", "#", quote or white
//    space of the same (or an outer) encoding level begins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

/// Hides credentials in `text` (see the file comment). Returns false, leaving `hidden`
/// alone, when there was nothing to hide; else true, with the new text in `hidden`.
bool hide_credentials(std::string_view text, const std::vector<std::string>& values, std::string& hidden);

}  // namespace trelvo
