/*
 * Turns a filter dict into a MetadataFilter tree, stamps it with a cache key made from the dict's
 * packed bytes, and evaluates the tree either against one record's packed metadata or through
 * MetadataIndex as a bitmap. Parsing recurses through parse_filter_node and parse_filter_list, so
 * $and, $or and $not nest to any depth. Operands are normalised the way stored metadata was, with
 * non-finite floats becoming null, so equality checks compare like with like.
 */
#include "vector/metadata/filter.hpp"

#include <cmath>
#include <string_view>

#include "core/overloaded.hpp"
#include "vector/metadata/metadata_index.hpp"

namespace tavrin::vector::metadata {

namespace {

// The Python type a Json value came from, for messages about a wrong operand type.
std::string_view python_type_name(const Json& value) {
    // Binary and discarded values fall to the default and are named "object".
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "object";
    }
}

// Operands compare against metadata, where NaN and infinities were stored as null.
Json metadata_value(const Json& value) {
    // NaN or an infinity becomes null, so {"x": {"$eq": NaN}} matches a record whose x was stored
    // as null.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
    // Arrays and objects are copied, and each element is normalised recursively.
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto& element : out) element = metadata_value(element);
    return out;
}

// Range operands are Python ints or floats (bool being an int, as in Python).
double number_operand(const std::string& op, const Json& operand) {
    if (operand.is_number()) return operand.get<double>();
    // A bool is accepted as a number: {"$gt": true} compares against 1.0.
    if (operand.is_boolean()) return operand.get<bool>() ? 1.0 : 0.0;
    throw FilterTypeError(format("{} value must be an int or float, got {}", op, python_type_name(operand)));
}

MetadataFilter parse_operator(const std::string& field, const std::string& op, const Json& operand) {
    using F = MetadataFilter;
    if (op == "$eq") return {F::Eq{field, metadata_value(operand)}};
    if (op == "$ne") return {F::Ne{field, metadata_value(operand)}};
    if (op == "$gt") return {F::Gt{field, number_operand(op, operand)}};
    if (op == "$gte") return {F::Gte{field, number_operand(op, operand)}};
    if (op == "$lt") return {F::Lt{field, number_operand(op, operand)}};
    if (op == "$lte") return {F::Lte{field, number_operand(op, operand)}};
    if (op == "$in") {
        if (!operand.is_array()) {
            throw FilterTypeError(format("$in value must be a list, got {}", python_type_name(operand)));
        }
        std::vector<Json> values;
        values.reserve(operand.size());
        for (const Json& element : operand) values.push_back(metadata_value(element));
        return {F::In{field, std::move(values)}};
    }
    if (op == "$contains") {
        if (!operand.is_string()) {
            throw FilterTypeError(format("$contains value must be a str, got {}", python_type_name(operand)));
        }
        return {F::Contains{field, operand.get<std::string>()}};
    }
    // Any other operator name, including a misspelt one, is an InvalidArgument error rather than a
    // type error.
    throw Error(format("Unknown filter operator: {}", op), ErrorKind::InvalidArgument);
}

MetadataFilter parse_filter_node(const Json& d);

std::vector<MetadataFilter> parse_filter_list(const Json& list, std::string_view op) {
    if (!list.is_array()) throw Error(format("{} must be an array of filters", op), ErrorKind::InvalidArgument);
    std::vector<MetadataFilter> filters;
    filters.reserve(list.size());
    for (const Json& element : list) {
        // Each element is parsed as a full filter dict, so lists may nest $and, $or and field
        // conditions.
        if (!element.is_object()) throw Error(format("Each {} element must be a dict", op), ErrorKind::InvalidArgument);
        filters.push_back(parse_filter_node(element));
    }
    return filters;
}

MetadataFilter parse_filter_node(const Json& d) {
    using F = MetadataFilter;
    if (!d.is_object()) throw FilterTypeError(format("filter must be a dict, got {}", python_type_name(d)));
    // The first of $and, $or and $not found in the dict decides the node; once one is found, no
    // other key in that dict is read.
    if (auto it = d.find("$and"); it != d.end()) return {F::And{parse_filter_list(*it, "$and")}};
    if (auto it = d.find("$or"); it != d.end()) return {F::Or{parse_filter_list(*it, "$or")}};
    if (auto it = d.find("$not"); it != d.end()) {
        if (!it->is_object()) throw Error("$not must be a filter dict", ErrorKind::InvalidArgument);
        return {F::Not{std::make_shared<const MetadataFilter>(parse_filter_node(*it))}};
    }
    std::vector<MetadataFilter> conditions;
    for (const auto& [field, value] : d.items()) {
        // A key starting with '$' whose value is not a dict is reported as an unknown operator;
        // with a dict value it is taken as a field name.
        check_field_name(field, value.is_object());
        if (value.is_object()) {
            // Each operator in the dict becomes its own condition, so {"age": {"$gte": 18, "$lt":
            // 65}} yields two conditions; an empty dict adds none.
            for (const auto& [op, operand] : value.items()) conditions.push_back(parse_operator(field, op, operand));
        } else {
            // A bare value is shorthand for $eq: {"city": "Paris"} becomes Eq on city.
            conditions.push_back({F::Eq{field, metadata_value(value)}});
        }
    }
    // A single condition is returned as it is; zero or several are wrapped in And, so {} gives an
    // And with no children.
    if (conditions.size() == 1) return std::move(conditions.front());
    return {F::And{std::move(conditions)}};
}

}  // namespace

MetadataFilter parse_filter(const Json& filter_dict) {
    MetadataFilter filter = parse_filter_node(filter_dict);
    // The packed form keeps every value exactly (float bits included), so two dicts with the
    // same key parse to the same filter.
    std::vector<std::uint8_t> bytes;
    // The key is packed from the input dict, not from the parsed tree.
    pack_json(filter_dict, bytes);
    filter.cache_key.assign(bytes.begin(), bytes.end());
    return filter;
}

void check_field_name(std::string_view field, bool given_operators) {
    if (field.starts_with('$') && !given_operators) throw Error(format("Unknown filter operator: {}", field), ErrorKind::InvalidArgument);
}

bool MetadataFilter::matches(const Json& metadata) const {
    // Stored metadata is matched in its packed form; a tree is packed once to be matched the same way.
    return matches(PackedJson(metadata).view());
}

bool MetadataFilter::matches(PackedJsonView metadata) const {
    auto number = [&](const std::string& field) {
        const std::optional<PackedValue> value = metadata.field(field);
        // A missing or non-numeric field reads as NaN, so every range test on it is false: $gt 5
        // on a record without the field does not match.
        return value && value->is_number() ? value->as_double() : std::nan("");
    };
    return std::visit(Overloaded{
                          [&](const Eq& f) {
                              const std::optional<PackedValue> v = metadata.field(f.field);
                              return v && packed_same(*v, f.value);
                          },
                          [&](const Ne& f) {
                              const std::optional<PackedValue> v = metadata.field(f.field);
                              // A missing field matches $ne, so {"$ne": 3} accepts records that
                              // lack the field.
                              return !v || !packed_same(*v, f.value);
                          },
                          [&](const Gte& f) { return number(f.field) >= f.bound; },
                          [&](const Lt& f) { return number(f.field) < f.bound; },
                          [&](const Gt& f) { return number(f.field) > f.bound; },
                          [&](const Lte& f) { return number(f.field) <= f.bound; },
                          [&](const In& f) {
                              const std::optional<PackedValue> v = metadata.field(f.field);
                              // A missing field never matches $in, and an empty value list matches
                              // nothing.
                              if (!v) return false;
                              for (const Json& candidate : f.values) {
                                  if (packed_same(*v, candidate)) return true;
                              }
                              return false;
                          },
                          [&](const Contains& f) {
                              const std::optional<PackedValue> v = metadata.field(f.field);
                              // Only string values are searched for the substring; a list or
                              // number under the field does not match.
                              return v && v->tag == PackedTag::String && v->text.find(f.text) != std::string_view::npos;
                          },
                          [&](const And& f) {
                              // An And with no children matches every record; the first failing
                              // child stops the loop.
                              for (const MetadataFilter& child : f.filters) {
                                  if (!child.matches(metadata)) return false;
                              }
                              return true;
                          },
                          [&](const Or& f) {
                              for (const MetadataFilter& child : f.filters) {
                                  if (child.matches(metadata)) return true;
                              }
                              // An Or with no children matches nothing.
                              return false;
                          },
                          [&](const Not& f) { return !f.filter->matches(metadata); },
                      },
                      node);
}

std::optional<Bitmap> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
    // The result, including an empty optional, is whatever the index returns for this tree.
    return index.evaluate(*this);
}

bool MetadataFilter::matches_everything() const {
    // Only an And with no children counts as matching everything, as parse_filter gives for {};
    // other filters that always hold are not detected.
    const auto* all = std::get_if<And>(&node);
    return all != nullptr && all->filters.empty();
}

}  // namespace tavrin::vector::metadata
