// The error type of the graph index. Each variant has a fixed text; the store wraps them in its
// own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace tavrin::vector::hnsw {

// Each code has an explicit value that fits in one byte, so reordering the entries cannot change a
// code's number.
enum class HNSWErrorCode : std::uint8_t {
    DimensionMismatch = 0,
    Serialization = 1,
    InvalidVector = 2,
    Io = 3,
    InvalidParams = 4,
    Internal = 5,
    Storage = 6,
    InvalidSearchParams = 7,
    NodeNotFound = 8,
    VectorNotFound = 9,
    EmptyIndex = 10,
    InvalidLevel = 11,
    InvalidBatchSize = 12,
};

// Derives from Error, so a handler for Error also catches it; the base carries the ErrorKind,
// while code() gives the specific variant.
class HNSWError : public Error {
public:
    HNSWErrorCode code() const noexcept { return code_; }

    static HNSWError dimension_mismatch(std::size_t expected, std::size_t actual);
    static HNSWError serialization(const std::string& detail);
    static HNSWError invalid_vector();
    static HNSWError io(const std::string& detail);
    static HNSWError invalid_params(const std::string& detail);
    static HNSWError internal(const std::string& detail);
    static HNSWError storage(const std::string& detail);
    static HNSWError invalid_search_params(std::size_t k, std::size_t ef);
    static HNSWError node_not_found(std::uint32_t node);
    static HNSWError vector_not_found(std::uint32_t node);
    static HNSWError empty_index();
    static HNSWError invalid_level(std::size_t level, std::size_t max_levels);
    static HNSWError invalid_batch_size(std::size_t count);

private:
    // Private, so every HNSWError comes from one of the static factories, which pair each code
    // with its message and ErrorKind.
    HNSWError(HNSWErrorCode code, std::string message, ErrorKind kind)
        : Error(std::move(message), kind), code_(code) {}
    HNSWErrorCode code_;
};

}  // namespace tavrin::vector::hnsw
