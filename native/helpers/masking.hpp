// Masking credentials in text ("***" in their place), by value and by parameter name: in
// UTF-8 text, in a `str`, in a printed failure line and in what urllib3 and requests log.
#pragma once

#include "interp/module.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::masking {

/// A part of a text, [begin, end) in bytes.
struct Span {
    std::size_t begin;
    std::size_t end;
};

/// Finds known credential values in text, raw or percent-encoded once or twice (either
/// case of hex digits, "+" or "%20" for a space), so that a URL quoted inside another URL
/// (a login wall's `return=`) shows them too: an Aho-Corasick automaton over the values'
/// bytes, built once for a set of values, that reads a text in time linear in its length
/// however many values there are.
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

/// Masks credentials in UTF-8 text by two rules, in this order:
///  * by value: every value that `values` finds, widened to whole UTF-8 characters so that
///    the masked text is always text;
///  * by name: the value of every query parameter named in credentials::parameter_names:
///    the name after "?", "&", ";" or "#" and then "=", where the separator and "=" may
///    themselves be percent-encoded once or twice. The value ends where a "&", "#", quote
///    or white space of the same (or an outer) level of encoding begins.
/// Returns false, leaving `masked_text` alone, when there was nothing to mask. (What
/// trelvo calls "hidden" is another thing: a token's short form, `token#...`, in
/// trelvo.pace.)
bool mask(std::string_view text, const ValueMatcher& values, std::string& masked_text);

/// The UTF-8 bytes of a `str`, lone surrogates kept as they are ("surrogatepass"): the
/// form in which text is masked and a `str` value is matched.
[[nodiscard]] std::string utf8_bytes(PyObject* text);

/// `text` (a str) with credentials masked: `text` itself when it has none.
[[nodiscard]] interp::Ref masked_str(PyObject* text, const ValueMatcher& values);

/// Prints an absorbed failure: one line, the exception's text with credentials masked.
void print_failure(const interp::Module& module, PyObject* exception, const ValueMatcher& values);

/// Puts the credential filter on the loggers of urllib3 and requests, once: each record's
/// message is masked by both rules, its values those of the requests running in its
/// logical flow (credentials::running_values). Nothing is configured: a program that does
/// not use logging sees nothing, and one that does sees every record as before, masked.
void mask_in_logs(const interp::Module& module);

}  // namespace trelvo::masking
