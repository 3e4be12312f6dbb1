// Percent-encoded URL text ("%XX" for a byte, "+" for a space as forms write it): decoding
// it, reading it byte by byte at each level of encoding, and splitting a URL's query.
#pragma once

#include <algorithm>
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

// --- Reading byte by byte ------------------------------------------------------------

/// One byte of URL text as it reads decoded, and how many characters of the text it takes.
struct Unit {
    unsigned char byte;
    std::size_t length;
};

/// Reads the text as it stands.
struct ReadRaw {
    Unit operator()(std::string_view text, std::size_t at) const {
        return {static_cast<unsigned char>(text[at]), 1};
    }
};

/// Reads the text decoded once: "%XX" is a byte, and both "+" and "%2B" a space, so that a
/// value whose own "+" is read as a space matches either way of writing it.
struct ReadDecodedOnce {
    Unit operator()(std::string_view text, std::size_t at) const {
        unsigned char byte = 0;
        if (text[at] == '%' && hex_pair(text, at + 1, byte)) {
            return {byte == '+' ? static_cast<unsigned char>(' ') : byte, 3};
        }
        if (text[at] == '+') return {' ', 1};
        return ReadRaw{}(text, at);
    }
};

/// Reads the text decoded twice: "%25XX" is a byte too (and "%252B" a space).
struct ReadDecodedTwice {
    Unit operator()(std::string_view text, std::size_t at) const {
        unsigned char byte = 0;
        unsigned char inner = 0;
        if (text[at] == '%' && hex_pair(text, at + 1, byte) && byte == '%' && hex_pair(text, at + 3, inner)) {
            return {inner == '+' ? static_cast<unsigned char>(' ') : inner, 5};
        }
        return ReadDecodedOnce{}(text, at);
    }
};

/// One byte of URL text as it reads decoded, with its level of encoding: raw (0), "%XX"
/// (1) or "%25XX" (2). A "+" stays a "+".
struct LeveledUnit {
    unsigned char byte;
    std::size_t length;
    int level;
};

inline LeveledUnit read_leveled(std::string_view text, std::size_t at) {
    unsigned char byte = 0;
    if (text[at] == '%' && hex_pair(text, at + 1, byte)) {
        unsigned char inner = 0;
        if (byte == '%' && hex_pair(text, at + 3, inner)) return {inner, 5, 2};
        return {byte, 3, 1};
    }
    return {static_cast<unsigned char>(text[at]), 1, 0};
}

/// Whether a byte for which `is(byte)` holds, raw or percent-encoded once or twice, ends
/// just before `at`.
template <class Predicate>
bool encoded_before(std::string_view text, std::size_t at, Predicate is) {
    unsigned char byte = 0;
    if (at >= 1 && is(static_cast<unsigned char>(text[at - 1]))) return true;
    if (at >= 3 && text[at - 3] == '%' && hex_pair(text, at - 2, byte) && is(byte)) return true;
    return at >= 5 && text[at - 5] == '%' && text[at - 4] == '2' && text[at - 3] == '5' &&
           hex_pair(text, at - 2, byte) && is(byte);
}

// --- A URL's query -------------------------------------------------------------------

/// The query of URL text, still encoded: what follows its first "?", up to a "#"; empty
/// when it has none.
inline std::string_view query_of(std::string_view url) {
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos) return {};
    const std::string_view text = url.substr(query + 1);
    return text.substr(0, text.find('#'));
}

/// Calls `each(pair)` for the pairs of a query (still encoded), split at any byte of
/// `separators`, until one returns true. Returns whether one did.
template <class Each>
bool find_pair(std::string_view query, std::string_view separators, Each each) {
    while (!query.empty()) {
        const std::size_t end = std::min(query.find_first_of(separators), query.size());
        if (each(query.substr(0, end))) return true;
        query = query.substr(std::min(end + 1, query.size()));
    }
    return false;
}

}  // namespace percent
