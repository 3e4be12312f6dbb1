// Masking credentials in text: the rule by name, the value matcher, masked `str` and
// failure lines, and the logging filter on urllib3's and requests' loggers.
#include "helpers/masking.hpp"

#include "interp/calls.hpp"
#include "interp/containers.hpp"
#include "interp/errors.hpp"
#include "interp/kept.hpp"
#include "interp/names.hpp"
#include "interp/text.hpp"
#include "helpers/credentials.hpp"
#include "helpers/percent.hpp"

#include <algorithm>
#include <optional>

namespace trelvo::masking {

using interp::Arguments;
using interp::Name;
using interp::Ref;
using interp::require;

// --- Spans and the rule by name ------------------------------------------------------

namespace {

constexpr std::string_view stars = "***";

using percent::encoded_before;
using percent::LeveledUnit;
using percent::read_leveled;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Sorts `spans` and joins those that overlap.
void merge(std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t kept = 0;
    for (const Span& span : spans) {
        if (kept > 0 && span.begin < spans[kept - 1].end) {
            spans[kept - 1].end = std::max(spans[kept - 1].end, span.end);
        } else {
            spans[kept++] = span;
        }
    }
    spans.resize(kept);
}

/// `text` with every span replaced by the stars.
std::string masked(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    std::size_t copied = 0;
    for (const Span& span : spans) {
        out.append(text.substr(copied, span.begin - copied));
        out.append(stars);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

bool is_separator(unsigned char c) { return c == '?' || c == '&' || c == ';' || c == '#'; }

bool ends_value(unsigned char c) {
    return c == '&' || c == '#' || c == '"' || c == '\'' || c == ' ' || (c >= '\t' && c <= '\r');
}

/// The span of the value of a credential parameter whose name starts at `at`, if one does.
std::optional<Span> parameter_value(std::string_view text, std::size_t at) {
    for (const std::string_view name : credentials::parameter_names) {
        if (name.front() != text[at] || text.compare(at, name.size(), name) != 0 ||
            !encoded_before(text, at, is_separator)) {
            continue;
        }
        std::size_t position = at + name.size();
        if (position >= text.size()) return std::nullopt;
        const LeveledUnit equals = read_leveled(text, position);
        if (equals.byte != '=') continue;  // another name may start the same way
        const std::size_t begin = position += equals.length;
        while (position < text.size()) {
            const LeveledUnit unit = read_leveled(text, position);
            if (unit.level <= equals.level && ends_value(unit.byte)) break;
            position += unit.length;
        }
        return Span{begin, position};
    }
    return std::nullopt;
}

/// Whether a credential parameter's name may start with each byte.
constexpr std::array<bool, 256> name_starts = [] {
    std::array<bool, 256> starts{};
    for (const std::string_view name : credentials::parameter_names) {
        starts[static_cast<unsigned char>(name.front())] = true;
    }
    return starts;
}();

bool may_start_name(char c) { return name_starts[static_cast<unsigned char>(c)]; }

/// The spans of the values of credential parameters, in order.
std::vector<Span> parameter_values(std::string_view text) {
    std::vector<Span> spans;
    std::size_t at = 0;
    while (at < text.size()) {
        std::optional<Span> value;
        if (may_start_name(text[at])) value = parameter_value(text, at);
        if (value) {
            spans.push_back(*value);
            at = std::max(value->end, at + 1);
        } else {
            ++at;
        }
    }
    return spans;
}

}  // namespace

// --- The value matcher ---------------------------------------------------------------

ValueMatcher::ValueMatcher(const std::vector<std::string>& values) {
    root_.fill(none);
    nodes_.emplace_back();
    for (const std::string& value : values) {
        insert(value);
        if (value.find('+') != std::string::npos) {  // as the decoded readers see it
            std::string spaced = value;
            std::replace(spaced.begin(), spaced.end(), '+', ' ');
            insert(spaced);
        }
    }
    link();
}

std::size_t ValueMatcher::child(std::size_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    for (std::size_t edge = nodes_[node].first_edge; edge != none; edge = edges_[edge].next) {
        if (edges_[edge].byte == byte) return edges_[edge].target;
    }
    return none;
}

void ValueMatcher::insert(std::string_view value) {
    if (value.empty()) return;
    std::size_t node = 0;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        std::size_t next = child(node, byte);
        if (next == none) {
            next = nodes_.size();
            nodes_.emplace_back();
            if (node == 0) {
                root_[byte] = next;
            } else {
                edges_.push_back({byte, next, nodes_[node].first_edge});
                nodes_[node].first_edge = edges_.size() - 1;
            }
        }
        node = next;
    }
    nodes_[node].longest = value.size();
    longest_value_ = std::max(longest_value_, value.size());
}

std::size_t ValueMatcher::step(std::size_t state, unsigned char byte) const {
    while (true) {
        const std::size_t next = child(state, byte);
        if (next != none) return next;
        if (state == 0) return 0;
        state = nodes_[state].fail;
    }
}

/// Sets the failure links breadth first, so that a node's links are set before its
/// children's, and with them the longest value that ends at each node.
void ValueMatcher::link() {
    std::vector<std::size_t> order;
    order.reserve(nodes_.size());
    for (const std::size_t next : root_) {
        if (next != none) order.push_back(next);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t node = order[i];
        for (std::size_t edge = nodes_[node].first_edge; edge != none; edge = edges_[edge].next) {
            const std::size_t target = edges_[edge].target;
            const std::size_t fail = step(nodes_[node].fail, edges_[edge].byte);
            nodes_[target].fail = fail;
            nodes_[target].longest = std::max(nodes_[target].longest, nodes_[fail].longest);
            order.push_back(target);
        }
    }
}

/// Runs the automaton over `text` as `read` decodes it. The start of a match lies up to
/// the longest value's length of decoded bytes back, so the text positions of that many
/// are kept in a ring (of a power of two, so that `& last` finds the place).
template <class Reader>
void ValueMatcher::scan(std::string_view text, Reader read, std::vector<Span>& spans) const {
    std::size_t ring = 1;
    while (ring < longest_value_) ring *= 2;
    const std::size_t last = ring - 1;
    std::vector<std::size_t> starts(ring);
    std::size_t state = 0;
    std::size_t decoded = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const percent::Unit unit = read(text, at);
        starts[decoded & last] = at;
        at += unit.length;
        ++decoded;
        state = step(state, unit.byte);
        const std::size_t length = nodes_[state].longest;
        if (length == 0) continue;
        const std::size_t begin = starts[(decoded - length) & last];
        if (!spans.empty() && spans.back().end > begin && spans.back().begin <= begin) {
            spans.back().end = at;  // a longer run of the same value, or one overlapping it
        } else {
            spans.push_back({begin, at});
        }
    }
}

void ValueMatcher::find(std::string_view text, std::vector<Span>& spans) const {
    if (longest_value_ == 0) return;
    scan(text, percent::ReadRaw{}, spans);
    if (text.find_first_of("%+") != std::string_view::npos) scan(text, percent::ReadDecodedOnce{}, spans);
    if (text.find("%25") != std::string_view::npos) scan(text, percent::ReadDecodedTwice{}, spans);
}

// --- Both rules ----------------------------------------------------------------------

namespace {

/// Widens every span to whole UTF-8 characters: a bytes value may end inside one.
void widen_to_characters(std::string_view text, std::vector<Span>& spans) {
    for (Span& span : spans) {
        while (span.begin > 0 && is_utf8_continuation(text[span.begin])) --span.begin;
        while (span.end < text.size() && is_utf8_continuation(text[span.end])) ++span.end;
    }
}

}  // namespace

bool mask(std::string_view text, const ValueMatcher& values, std::string& masked_text) {
    std::vector<Span> spans;
    values.find(text, spans);
    std::string without_values;
    if (!spans.empty()) {
        widen_to_characters(text, spans);
        merge(spans);
        without_values = masked(text, spans);
        text = without_values;
    }
    const std::vector<Span> parameters = parameter_values(text);
    if (!parameters.empty()) {
        masked_text = masked(text, parameters);
        return true;
    }
    if (spans.empty()) return false;
    masked_text = std::move(without_values);
    return true;
}

// --- Python text ---------------------------------------------------------------------

std::string utf8_bytes(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return {utf8, static_cast<std::size_t>(size)};
    PyErr_Clear();
    Ref encoded = require(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    return std::string(interp::bytes_view(encoded.get()));
}

Ref masked_str(PyObject* text, const ValueMatcher& values) {
    const std::string bytes = utf8_bytes(text);
    std::string shown;
    if (!mask(bytes, values, shown)) return Ref::share(text);
    if (shown.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {  // "***" for short values, many times
        interp::raise_error(PyExc_OverflowError, "text too long for a Python string");
    }
    return require(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "surrogatepass"));
}

void print_failure(const interp::Module& module, PyObject* exception, const ValueMatcher& values) {
    Ref text = interp::str_of(exception);
    module.print(masked_str(text.get(), values).get());
}

// --- Log records ---------------------------------------------------------------------

namespace {

namespace names {
const Name getMessage{"getMessage"};
const Name msg{"msg"};
const Name args{"args"};
const Name addFilter{"addFilter"};
const Name getLogger{"getLogger"};
const Name manager{"manager"};
const Name loggerDict{"loggerDict"};
const Name Logger{"Logger"};
const Name urllib3_prefix{"urllib3."};
}  // namespace names

/// What `%` raises for arguments that do not fit the message.
bool is_formatting_error(PyObject* error) {
    return interp::matches(error, PyExc_TypeError) || interp::matches(error, PyExc_ValueError) ||
           interp::matches(error, PyExc_KeyError);
}

/// What a record whose arguments do not fit its message shows: the message and the
/// arguments side by side (masked afterwards like any message), or a fixed text.
Ref unformattable_message(PyObject* record) {
    Ref text;
    Ref error = interp::catch_exception([&] {
        Ref message = interp::str_of(interp::getattr(record, names::msg).get());
        Ref arguments = interp::repr_of(interp::getattr(record, names::args).get());
        text = interp::str_format("%U (arguments that do not fit the message: %U)", message.get(), arguments.get());
    });
    if (!error) return text;
    return interp::str_from("log record withheld: its message could not be formatted");
}

/// The record's message, formatted with its arguments, or what stands for it when they
/// do not fit. Any other exception (a signal handler's) goes on, as from a filter in Python.
Ref message_of(PyObject* record, bool& unformattable) {
    Ref message;
    Ref error = interp::error_from([&] { message = interp::call_method(record, names::getMessage); });
    if (error) {
        if (!is_formatting_error(error.get())) interp::raise(std::move(error));
        unformattable = true;
        return unformattable_message(record);
    }
    if (PyUnicode_Check(message.get())) return message;
    return interp::str_of(message.get());
}

/// A logging filter (a callable, as logging takes them) that masks credentials in the
/// message of a record: a record with any is rewritten to its masked message with no
/// arguments. It fails closed: a record whose message cannot be formatted leaves with a
/// masked stand-in, and one that cannot be rewritten is dropped.
Ref filter_record(const Arguments& a) {
    PyObject* record = a[0];
    bool unformattable = false;
    Ref message = message_of(record, unformattable);
    std::vector<std::string> values;
    (void)interp::catch_exception([&] { values = credentials::running_values(); });
    Ref shown = masked_str(message.get(), ValueMatcher(values));
    if (shown.get() == message.get() && !unformattable) return Ref::share(Py_True);
    bool rewritten = false;
    (void)interp::catch_exception([&] {
        interp::setattr(record, names::msg, shown.get());
        interp::setattr(record, names::args, interp::new_tuple().get());
        rewritten = true;
    });
    return Ref::share(rewritten ? Py_True : Py_False);
}

const interp::Definition filter_definition{
    .name = "mask_credentials",
    .positional = {"record"},
    .body = filter_record,
};

/// The loggers of urllib3 and requests that write request URLs; every other logger that
/// exists under "urllib3." when the filter is installed gets it too.
constexpr const char* request_loggers[] = {
    "urllib3",          "urllib3.connection",  "urllib3.connectionpool",           "urllib3.poolmanager",
    "urllib3.response", "urllib3.util.retry",  "urllib3.contrib.pyopenssl",        "urllib3.http2.connection",
    "requests",         "urllib3.contrib.emscripten.response",
};

interp::Kept log_filter;  // the filter, once installed on the loggers

void install_filter(PyObject* filter) {
    Ref logging = interp::Module::import_module("logging");
    Ref get_logger = interp::getattr(logging.get(), names::getLogger);
    auto add_filter = [&](PyObject* name) {
        Ref logger = interp::call(get_logger.get(), name);
        (void)interp::call_method(logger.get(), names::addFilter, filter);
    };
    for (const char* name : request_loggers) add_filter(interp::str_from(name).get());
    Ref logger_class = interp::getattr(logging.get(), names::Logger);
    Ref known = interp::getattr(interp::getattr(logger_class.get(), names::manager).get(), names::loggerDict);
    Ref known_names = interp::list_from(known.get());
    interp::for_each(known_names.get(), [&](PyObject* name) {
        const bool under_urllib3 =
            PyUnicode_Check(name) && PyUnicode_Tailmatch(name, names::urllib3_prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
        if (under_urllib3) add_filter(name);
    });
}

}  // namespace

void mask_in_logs(const interp::Module& module) {
    if (log_filter) return;
    Ref filter = module.function(filter_definition);
    log_filter.keep(filter);
    if (Ref error = interp::error_from([&] { install_filter(filter.get()); })) {
        log_filter.drop();  // tried again at the next request
        interp::raise(std::move(error));
    }
}

}  // namespace trelvo::masking
