// The authoritative description of a collection: which modalities it has and their settings.
// Field order is also the order of the stored encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "distance/metric.hpp"

namespace tavrin::catalog {

enum class DenseQuantization : std::uint8_t { None = 0, Sq8 = 1 };

struct DenseSchema {
    std::uint32_t dim = 0;
    DenseQuantization quantization = DenseQuantization::None;
    // Index kinds have a single value each ("hnsw"); kept so the stored form stays explicit.
    std::string mutable_index = "hnsw";
    std::string frozen_index = "hnsw";
};

struct SparseSchema {
    std::string index_kind = "inverted_exact";
    std::optional<std::uint32_t> max_nonzero;
};

struct MultiVectorSchema {
    std::uint32_t token_dim = 0;
    std::string encoder = "muvera";
    std::uint8_t repetitions = 8;
    std::uint8_t partition_bits = 4;
    std::optional<std::uint8_t> d_proj;
    std::uint64_t seed = 42;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint8_t> pool_factor;
};

enum class TokenizerPreset : std::uint8_t { Default = 0, Code = 1, Raw = 2 };

struct TextSchema {
    TokenizerPreset tokenizer = TokenizerPreset::Default;
    std::uint32_t writer_buffer_mb = 50;
};

enum class TemporalMode : std::uint8_t { None = 0, ValidAt = 1, BiTemporal = 2 };

struct GraphSchema {
    bool enabled = true;
    TemporalMode temporal = TemporalMode::None;
    bool provenance = false;
};

struct CollectionSchema {
    std::string name;
    distance::Metric metric = distance::Metric::L2;
    std::optional<DenseSchema> dense;
    std::optional<SparseSchema> sparse;
    std::optional<MultiVectorSchema> multi;
    std::optional<TextSchema> text;
    std::optional<GraphSchema> graph;
};

// "default", "code", "raw".
const char* tokenizer_preset_name(TokenizerPreset preset);
// Throws "unknown tokenizer preset '{}'; expected default, code, or raw".
TokenizerPreset parse_tokenizer_preset(const std::string& name);
// "none", "valid_at", "bi_temporal".
const char* temporal_mode_name(TemporalMode mode);

}  // namespace tavrin::catalog
