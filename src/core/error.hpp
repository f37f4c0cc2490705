// Engine errors. An Error carries the exact message a user sees; a Panic marks a broken
// internal invariant and reaches Python as an exception outside the Exception hierarchy.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

enum class ErrorKind {
    Generic,
    InvalidArgument,
    InvalidVector,
    NotFound,
    Io,
    Storage,
    Serialization,
    Index,
};

class Error : public std::runtime_error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
        : std::runtime_error(std::move(message)), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

class Panic : public std::logic_error {
public:
    explicit Panic(const std::string& message) : std::logic_error(message) {}
};

namespace detail {
inline void format_into(std::ostringstream& out, std::string_view tmpl) { out << tmpl; }

template <typename T, typename... Rest>
void format_into(std::ostringstream& out, std::string_view tmpl, const T& value, const Rest&... rest) {
    auto pos = tmpl.find("{}");
    if (pos == std::string_view::npos) {
        out << tmpl;
        return;
    }
    out << tmpl.substr(0, pos) << value;
    format_into(out, tmpl.substr(pos + 2), rest...);
}
}  // namespace detail

// Fills each "{}" of the template with the next argument, in order. Messages are fixed texts
// with placeholders; this keeps their wording visible where they are raised.
template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::ostringstream out;
    out.precision(17);
    detail::format_into(out, tmpl, args...);
    return out.str();
}

}  // namespace tavrin
