// The rules for the settings a caller gives a new store (the arguments of open()), in one place:
// the binding checks its arguments with them, in the order it documents, and
// VectorStoreOptions::build applies the ones that guard the store itself. Each rule throws
// tavrin::Error (ErrorKind::InvalidArgument) with the message the caller sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "distance/metric.hpp"

namespace tavrin::vector::store {

// Neighbours per graph node a caller may ask for. The graph itself accepts a wider range, for
// its own tests and for files written by other builds; a store built from options stays here.
inline constexpr std::size_t kMinM = 4;
inline constexpr std::size_t kMaxM = 64;

// "m must be between 4 and 64, got {}".
void check_m(std::size_t m);
// "ef_construction ({}) must be >= m ({})": a build width below the neighbour count could not
// fill a node's neighbour list.
void check_ef_construction(std::size_t ef_construction, std::size_t m);

// A quantization mode given by name: "sq8" or "scalar" in any letter case, both SQ8.
// "Unknown quantization mode: '{}'. Valid: True, 'sq8'" with the name as given.
void check_quantization_mode(std::string_view mode);

// The metric of a new store by name, in any letter case: "l2" or "euclidean", "cosine", "dot"
// or "ip". Narrower than distance::parse_metric, which also reads stored and schema names
// ("cos", "inner_product"). "Unknown metric: '{}'. Valid: l2, euclidean, cosine, dot, ip".
distance::Metric parse_metric_option(std::string_view name);

// SQ8 rescoring is defined for Euclidean distance only: `metric_name` ("l2" when not given)
// must name it. "Quantization only supports L2 distance, got metric='{}'".
void check_quantization_metric(std::string_view metric_name);

// A multi-vector store needs its token dimension up front and has no quantization:
// "dimensions must be greater than 0 for multi-vector stores", then
// "Multi-vector stores don't support quantization yet".
void check_multi_vector_options(std::uint32_t dimensions, bool quantization);

}  // namespace tavrin::vector::store
