// Payloads of the four log record kinds. All integers are little-endian; a string is a u32 byte
// length and its UTF-8 bytes; floats are binary32.
//
//   upsert       id | u8 flags | u32 n, n floats (dense; n = 0: none)
//                | u32 n, n u32 indices, u32 m (= n), m floats (sparse; n = 0: none, nothing more)
//                | u32 count, u32 d, count x d floats (token vectors; count = 0: none, nothing more)
//                | u32 length, compact JSON (metadata; length 0: none)
//   delete       id
//   insert edge  source | target | edge type | f32 weight | u32 length, bytes (edge metadata)
//   delete edge  source | target | edge type
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sparse_vector.hpp"
#include "core/token_matrix.hpp"

namespace tavrin::kest {

// Decoding limits; a record beyond them is refused (and skipped by recovery). Encoding refuses
// the same, so nothing is logged that recovery would drop.
inline constexpr std::uint32_t kMaxLoggedString = 65536;
inline constexpr std::uint32_t kMaxLoggedDimension = 1048576;
inline constexpr std::uint32_t kMaxLoggedMetadata = 16777216;

// A record payload that breaks the format or its limits.
class WalDecodeError : public Error {
public:
    explicit WalDecodeError(std::string message) : Error(std::move(message), ErrorKind::Serialization) {}
};

// The fields of an upsert as the caller holds them; nothing is copied. Empty spans and a null
// metadata pointer mean "none".
struct UpsertView {
    std::string_view id;
    std::span<const float> vector;
    std::span<const std::uint32_t> sparse_indices;
    std::span<const float> sparse_values;
    const TokenMatrix* tokens = nullptr;  // null or empty: none
    const Json* metadata = nullptr;
    std::uint8_t flags = 0;
};

// Upsert flag: the write indexed the record's metadata "text" for full-text search, so a replay
// indexes it again.
inline constexpr std::uint8_t kUpsertIndexesText = 1;

struct LoggedUpsert {
    std::string id;
    std::uint8_t flags = 0;
    std::optional<std::vector<float>> vector;
    std::optional<SparseVector> sparse;
    std::optional<TokenMatrix> tokens;
    // Absent for a zero length and for text that is not valid JSON.
    std::optional<Json> metadata;
};

struct LoggedEdge {
    std::string source;
    std::string target;
    std::string edge_type;
    float weight = 0.0f;                                 // insert only
    std::optional<std::vector<std::uint8_t>> metadata;  // insert only; absent for length 0
};

// Encoders replace the contents of `out` with the payload. They throw tavrin::Error
// (ErrorKind::InvalidArgument) for a value the decoder would refuse.
void encode_upsert(std::vector<std::uint8_t>& out, const UpsertView& record);
// Throws the error encode_upsert would throw for this record, without encoding it: what a store
// checks before a write that is not logged (batches, in-memory stores) changes anything.
void check_upsert_limits(const UpsertView& record);
void encode_delete(std::vector<std::uint8_t>& out, std::string_view id);
// Throws the error encode_insert_edge would throw for this edge (an id or type longer than the
// log holds, metadata text past its limit), without encoding it.
void check_edge_limits(std::string_view source, std::string_view target, std::string_view edge_type,
                       std::size_t metadata_length);
void encode_insert_edge(std::vector<std::uint8_t>& out, std::string_view source, std::string_view target,
                        std::string_view edge_type, float weight, std::span<const std::uint8_t> metadata);
void encode_delete_edge(std::vector<std::uint8_t>& out, std::string_view source, std::string_view target,
                        std::string_view edge_type);

// Decoders throw WalDecodeError. Bytes after the last field are ignored.
LoggedUpsert decode_upsert(std::span<const std::uint8_t> payload);
std::string decode_delete(std::span<const std::uint8_t> payload);
LoggedEdge decode_insert_edge(std::span<const std::uint8_t> payload);
LoggedEdge decode_delete_edge(std::span<const std::uint8_t> payload);

}  // namespace tavrin::kest
