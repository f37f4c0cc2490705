// Metadata filters: the parsed form of a filter dict and its matching against one record's
// metadata. The metadata index answers a filter as a bitmap where it can (MetadataIndex::evaluate).
//
// A filter dict arrives from the binding already converted to a Json object. Field names
// address top-level keys of a metadata object exactly (no dotted paths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bitmap.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/packed_json.hpp"

namespace tavrin::vector::metadata {

class MetadataIndex;

struct MetadataFilter {
    struct Eq { std::string field; Json value; };
    struct Ne { std::string field; Json value; };
    struct Gte { std::string field; double bound; };
    struct Lt { std::string field; double bound; };
    struct Gt { std::string field; double bound; };
    struct Lte { std::string field; double bound; };
    struct In { std::string field; std::vector<Json> values; };
    struct Contains { std::string field; std::string text; };
    struct And { std::vector<MetadataFilter> filters; };
    struct Or { std::vector<MetadataFilter> filters; };
    struct Not { std::shared_ptr<const MetadataFilter> filter; };

    // The position of each alternative is the filter's variant tag (Eq = 0 ... Not = 10).
    using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;
    Node node;
    // The packed bytes of the filter dict a top-level filter was parsed from (parse_filter sets
    // it): equal keys mean equal filters, so the metadata index may answer a repeated filter
    // from its last answer. Empty for a filter built otherwise, which is always evaluated.
    std::string cache_key;

    std::size_t tag() const { return node.index(); }

    // True when the metadata satisfies the filter. A field is missing when the metadata is not
    // an object or lacks the key. Callers decide what a record without metadata offers: the
    // search paths pass an empty object, count and delete skip such records.
    bool matches(const Json& metadata) const;
    // The same on packed metadata, read in place: only the fields the filter names are looked
    // up, and numbers, booleans and strings compare without an allocation.
    bool matches(PackedJsonView metadata) const;

    // The slots the metadata index proves to match, or nullopt when the index cannot answer
    // exactly and the caller must match records one by one. The bitmap may hold tombstoned
    // slots: combine it with liveness, never with a second matching pass.
    std::optional<Bitmap> evaluate_bitmap(const MetadataIndex& index) const;

    // The form an empty filter dict parses to (And of nothing): it matches every record.
    bool matches_everything() const;
};

// A filter operand of the wrong type ("$gt" given a string, "$in" given something other than
// a list, "$contains" given a non-string, a filter that is not a dict). The binding raises it
// as TypeError; every other error of parse_filter is a ValueError.
class FilterTypeError : public Error {
public:
    explicit FilterTypeError(std::string message) : Error(std::move(message), ErrorKind::InvalidArgument) {}
};

// Parses a filter dict converted to Json. Throws tavrin::Error (ErrorKind::InvalidArgument)
// with the user-facing message, or FilterTypeError.
//
// Operand values ("$eq", "$ne", "$in" elements, plain field values) are normalised the way
// metadata is: a non-finite float becomes null. Range operands keep NaN and infinities, so a
// binding that hands them over as floats gets Python's comparison semantics.
MetadataFilter parse_filter(const Json& filter_dict);

// Refuses a top-level key that reads as an operator ("$" first) and is not given an operator
// dict: {"$nor": [...]} would otherwise be taken for a field that no record has and match
// nothing without a word. A metadata key that starts with "$" is still reachable with an
// explicit operator: {"$x": {"$eq": 5}}. Throws tavrin::Error (ErrorKind::InvalidArgument)
// "Unknown filter operator: {}".
void check_field_name(std::string_view field, bool given_operators);

}  // namespace tavrin::vector::metadata
