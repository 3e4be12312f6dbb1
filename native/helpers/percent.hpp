// Percent-encoded URL text ("%XX" for a byte, and "+" for a space as forms write it), read
// the same way wherever trelvo reads a credential back out of a URL: the pacer, to know a
// request's credential, and the hiding of credentials in what is printed and logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace percent {

/// The value of a hex digit, either case, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/// The byte written as two hex digits at `at`, if there are two.
inline bool hex_pair(std::string_view text, std::size_t at, unsigned char& byte) {
    if (at + 2 > text.size()) return false;
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<unsigned char>(high * 16 + low);
    return true;
}

/// `text` decoded once: "%XX" is a byte, "+" a space, anything else itself.
inline std::string decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = 0;
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && hex_pair(text, i + 1, byte)) {
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace percent
