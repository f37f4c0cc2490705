/*
 * Builds each HNSWError variant from its code, a message made of a fixed prefix plus the given
 * details, and the general ErrorKind it falls under. Several codes share one kind, so code() is
 * the only way to tell them apart.
 */
#include "vector/hnsw/error.hpp"

namespace tavrin::vector::hnsw {

using Code = HNSWErrorCode;

// Faults in the caller's input map to InvalidArgument, as do invalid params, invalid search params
// and invalid batch size.
HNSWError HNSWError::dimension_mismatch(std::size_t expected, std::size_t actual) {
    return {Code::DimensionMismatch, format("Dimension mismatch: expected {}, actual {}", expected, actual),
            ErrorKind::InvalidArgument};
}
HNSWError HNSWError::serialization(const std::string& detail) {
    return {Code::Serialization, format("Serialization error: {}", detail), ErrorKind::Serialization};
}
// Takes no detail, so the message is always the same text.
HNSWError HNSWError::invalid_vector() {
    return {Code::InvalidVector, "Invalid vector: contains NaN or Inf", ErrorKind::InvalidVector};
}
HNSWError HNSWError::io(const std::string& detail) {
    return {Code::Io, format("IO error: {}", detail), ErrorKind::Io};
}
HNSWError HNSWError::invalid_params(const std::string& detail) {
    return {Code::InvalidParams, format("Invalid parameters: {}", detail), ErrorKind::InvalidArgument};
}
// Internal, empty index and invalid level all map to ErrorKind::Index.
HNSWError HNSWError::internal(const std::string& detail) {
    return {Code::Internal, format("Internal error: {}", detail), ErrorKind::Index};
}
HNSWError HNSWError::storage(const std::string& detail) {
    return {Code::Storage, format("Storage error: {}", detail), ErrorKind::Storage};
}
// For example, k=10 and ef=5 give "Invalid search parameters: k=10, ef=5".
HNSWError HNSWError::invalid_search_params(std::size_t k, std::size_t ef) {
    return {Code::InvalidSearchParams, format("Invalid search parameters: k={}, ef={}", k, ef),
            ErrorKind::InvalidArgument};
}
// Node and vector lookups both map to NotFound, and their messages differ only in the prefix.
HNSWError HNSWError::node_not_found(std::uint32_t node) {
    return {Code::NodeNotFound, format("Node not found: {}", node), ErrorKind::NotFound};
}
HNSWError HNSWError::vector_not_found(std::uint32_t node) {
    return {Code::VectorNotFound, format("Vector not found: {}", node), ErrorKind::NotFound};
}
HNSWError HNSWError::empty_index() { return {Code::EmptyIndex, "Index is empty", ErrorKind::Index}; }
HNSWError HNSWError::invalid_level(std::size_t level, std::size_t max_levels) {
    return {Code::InvalidLevel, format("Invalid level: {} exceeds max_levels {}", level, max_levels),
            ErrorKind::Index};
}
HNSWError HNSWError::invalid_batch_size(std::size_t count) {
    return {Code::InvalidBatchSize, format("Invalid batch size: {}", count), ErrorKind::InvalidArgument};
}

}  // namespace tavrin::vector::hnsw
