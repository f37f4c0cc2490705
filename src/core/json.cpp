/*
 * Implements same-kind equality for metadata values and their compact text form. json_same
 * recurses through arrays and objects, and json_dump hands the writing to append_json_text.
 */
#include "core/json.hpp"

#include "core/json_text.hpp"

namespace tavrin {

namespace {
// A non-negative integer is one kind whichever way it was produced: nlohmann gives a parsed
// "5" the unsigned type and an int64_t 5 the signed one.
bool is_integer(const Json& v) { return v.is_number_integer(); }
}  // namespace

bool json_same(const Json& a, const Json& b) {
    // An unsigned and a signed integer are the same only when the signed one is non-negative and
    // equal in value. A parsed 5 matches int64_t 5; int64_t -1 matches no unsigned value.
    if (is_integer(a) && is_integer(b) && a.type() != b.type()) {
        const Json& s = a.is_number_unsigned() ? b : a;
        const Json& u = a.is_number_unsigned() ? a : b;
        auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Json::value_t::number_integer:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Json::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_same(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Both objects are ordered maps, so walking them in step pairs equal keys. A key
            // mismatch at any position means the key sets differ.
            auto ia = a.begin();
            auto ib = b.begin();
            for (; ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !json_same(ia.value(), ib.value())) return false;
            }
            return true;
        }
        default:
            // Binary and discarded values fall back to nlohmann's own comparison.
            return a == b;
    }
}

std::string json_dump(const Json& value) {
    std::string text;
    append_json_text(value, text);
    return text;
}

}  // namespace tavrin
