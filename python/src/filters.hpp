// Metadata filters written as Python dicts: {"field": value}, {"field": {"$op": operand}},
// {"$and": [...]}, {"$or": [...]}, {"$not": {...}}.
#pragma once

#include <nanobind/nanobind.h>

#include "vector/metadata/filter.hpp"

namespace tavrin::python {

namespace nb = nanobind;

// Parses a filter dict argument named `name`. Raises TypeError when it is not a dict or an
// operand has the wrong type, ValueError for every other malformed filter.
vector::metadata::MetadataFilter parse_filter_dict(nb::handle filter, const char* name = "filter");
// None gives no filter.
std::optional<vector::metadata::MetadataFilter> read_filter(nb::handle filter);

}  // namespace tavrin::python
