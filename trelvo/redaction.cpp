#include "trelvo/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace trelvo {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view mask = "***";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/// The byte written as two hex digits at `at`, if there are two.
bool hex_pair(std::string_view text, std::size_t at, unsigned char& byte) {
    if (at + 2 > text.size()) return false;
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<unsigned char>(high * 16 + low);
    return true;
}

/// One byte of URL text as it reads decoded: raw (level 0), "%XX" (level 1) or "%25XX"
/// (level 2, encoded twice), and how many characters it takes.
struct Unit {
    unsigned char byte;
    std::size_t length;
    int level;
};

Unit read_unit(std::string_view text, std::size_t at) {
    unsigned char byte = 0;
    if (text[at] == '%' && hex_pair(text, at + 1, byte)) {
        unsigned char inner = 0;
        if (byte == '%' && hex_pair(text, at + 3, inner)) return {inner, 5, 2};
        return {byte, 3, 1};
    }
    return {static_cast<unsigned char>(text[at]), 1, 0};
}

/// Where `value` ends if it is written at `at` in any of its encodings; npos if it is not.
std::size_t match_value(std::string_view text, std::size_t at, std::string_view value) {
    for (const char wanted_char : value) {
        if (at >= text.size()) return npos;
        const auto wanted = static_cast<unsigned char>(wanted_char);
        const Unit unit = read_unit(text, at);
        if (unit.byte == wanted || (wanted == ' ' && unit.byte == '+')) {
            at += unit.length;
        } else if (unit.level > 0 && wanted == '%') {
            at += 1;  // a "%" of the value itself, written raw
        } else {
            return npos;
        }
    }
    return at;
}

/// Builds the hidden text piece by piece: what stays is copied from `text` only when the
/// first piece is hidden, so that a text without credentials costs no copy.
class Masker {
public:
    explicit Masker(std::string_view text) : text_(text) {}
    /// Hides `text[begin, end)`.
    void hide(std::size_t begin, std::size_t end) {
        out_.append(text_.substr(copied_, begin - copied_));
        out_.append(mask);
        copied_ = end;
        any_ = true;
    }
    /// True, with the result in `hidden`, when anything was hidden.
    bool finish(std::string& hidden) {
        if (!any_) return false;
        out_.append(text_.substr(copied_));
        hidden = std::move(out_);
        return true;
    }

private:
    std::string_view text_;
    std::string out_;
    std::size_t copied_ = 0;
    bool any_ = false;
};

bool hide_values(std::string_view text, const std::vector<const std::string*>& values, std::string& hidden) {
    Masker masker(text);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = npos;
        for (const std::string* value : values) {
            end = match_value(text, at, *value);
            if (end != npos) break;
        }
        if (end == npos) {
            ++at;
        } else {
            masker.hide(at, end);
            at = end;
        }
    }
    return masker.finish(hidden);
}

constexpr std::array<std::string_view, 2> parameter_names = {"access_token", "key"};

bool is_separator(unsigned char c) { return c == '?' || c == '&' || c == ';'; }

bool ends_value(unsigned char c) {
    return c == '&' || c == '#' || c == '"' || c == '\'' || c == ' ' || (c >= '\t' && c <= '\r');
}

/// Whether a query separator, raw or percent-encoded once or twice, ends just before `at`.
bool separator_before(std::string_view text, std::size_t at) {
    unsigned char byte = 0;
    if (at >= 1 && is_separator(static_cast<unsigned char>(text[at - 1]))) return true;
    if (at >= 3 && text[at - 3] == '%' && hex_pair(text, at - 2, byte) && is_separator(byte)) return true;
    return at >= 5 && text[at - 5] == '%' && text[at - 4] == '2' && text[at - 3] == '5' &&
           hex_pair(text, at - 2, byte) && is_separator(byte);
}

/// Where the value of a credential parameter whose name starts at `at` begins and ends;
/// false when no such parameter starts there.
bool parameter_value(std::string_view text, std::size_t at, std::size_t& begin, std::size_t& end) {
    for (const std::string_view name : parameter_names) {
        if (text.compare(at, name.size(), name) != 0 || !separator_before(text, at)) continue;
        std::size_t position = at + name.size();
        if (position >= text.size()) return false;
        const Unit equals = read_unit(text, position);
        if (equals.byte != '=') return false;
        begin = position += equals.length;
        while (position < text.size()) {
            const Unit unit = read_unit(text, position);
            if (unit.level <= equals.level && ends_value(unit.byte)) break;
            position += unit.length;
        }
        end = position;
        return true;
    }
    return false;
}

bool hide_parameters(std::string_view text, std::string& hidden) {
    Masker masker(text);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t begin = 0;
        std::size_t end = 0;
        if ((text[at] == 'a' || text[at] == 'k') && parameter_value(text, at, begin, end)) {
            masker.hide(begin, end);
            at = end;
        } else {
            ++at;
        }
    }
    return masker.finish(hidden);
}

}  // namespace

bool hide_credentials(std::string_view text, const std::vector<std::string>& values, std::string& hidden) {
    // Longer values first, so that a value that begins another is not hidden only in part.
    std::vector<const std::string*> by_length;
    for (const std::string& value : values) {
        if (!value.empty()) by_length.push_back(&value);
    }
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    std::string without_values;
    const bool values_hidden = hide_values(text, by_length, without_values);
    if (values_hidden) text = without_values;
    if (hide_parameters(text, hidden)) return true;
    if (values_hidden) hidden = std::move(without_values);
    return values_hidden;
}

}  // namespace trelvo
