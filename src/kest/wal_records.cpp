/*
 * Builds and reads the payloads of the write-ahead log's four record kinds. Each encoder checks
 * the record against the logged limits first, throwing an InvalidArgument error before a bad value
 * reaches the log, then writes the fields in a fixed order into a reused byte vector. Each decoder
 * reads the same fields back through a ByteReader in that order, applies the same limits, and
 * turns any read or limit failure into a WalDecodeError. The field order is also what
 * payload_is_of_kind in wal.cpp relies on when it checks that a payload decodes with no bytes left
 * over.
 */
#include "kest/wal_records.hpp"

#include "core/byte_codec.hpp"
#include "core/json_text.hpp"

namespace tavrin::kest {

namespace {

// Passed to every ByteReader as its message for a field that runs past the payload's end, and
// thrown directly where a count is checked against the remaining bytes.
constexpr const char* kTruncatedField = "WAL record ends inside a field";

std::string string_id_too_long(std::size_t length) {
    return format("String ID length {} exceeds maximum {}", length, kMaxLoggedString);
}

std::string vector_too_long(std::size_t n) {
    return format("Vector dimension {} exceeds maximum {}", n, kMaxLoggedDimension);
}

std::string edge_metadata_too_long(std::size_t length) {
    return format("Edge metadata length {} exceeds maximum {}", length, kMaxLoggedMetadata);
}

// Encoding refusals are InvalidArgument errors about the caller's values, kept apart from the
// WalDecodeError raised for bytes read back from a log.
[[noreturn]] void refuse_to_log(const std::string& message) { throw Error(message, ErrorKind::InvalidArgument); }

// A string is a u32 length and its bytes, so "ab" takes 6 bytes, the 4 + size that
// string_field_size counts.
void put_string(ByteWriter& out, std::string_view text) {
    if (text.size() > kMaxLoggedString) refuse_to_log(string_id_too_long(text.size()));
    out.u32(static_cast<std::uint32_t>(text.size()));
    out.raw(text);
}

// The length is checked against the limit before take(), so an oversized length fails without
// touching the bytes it claims.
std::string read_string(ByteReader& in) {
    std::uint32_t length = in.u32();
    if (length > kMaxLoggedString) throw WalDecodeError(string_id_too_long(length));
    auto bytes = in.take(length);
    if (!is_valid_utf8(bytes)) throw WalDecodeError("WAL string is not valid UTF-8");
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every decoder goes through this, so callers need to catch only WalDecodeError, as
// payload_is_of_kind does.
template <typename Decode>
auto decode_with(std::span<const std::uint8_t> payload, Decode decode) {
    ByteReader in(payload, kTruncatedField);
    try {
        return decode(in);
    } catch (const ByteReadError& e) {
        throw WalDecodeError(e.what());
    }
}

}  // namespace

namespace {

// Every rule of an upsert's fields but the metadata text's length, which needs the text.
void check_upsert_fields(const UpsertView& record) {
    if (record.id.size() > kMaxLoggedString) refuse_to_log(string_id_too_long(record.id.size()));
    if (record.vector.size() > kMaxLoggedDimension) refuse_to_log(vector_too_long(record.vector.size()));
    const std::size_t nnz = record.sparse_indices.size();
    if (nnz != record.sparse_values.size()) refuse_to_log("Sparse indices/values mismatch");
    if (nnz > kMaxLoggedDimension) refuse_to_log("Sparse length exceeds maximum");
    if (record.tokens != nullptr && !record.tokens->empty()) {
        if (record.tokens->count() > UINT32_MAX) refuse_to_log("Token count exceeds maximum");
        const std::size_t dim = record.tokens->dim();
        // A zero dimension is refused because decode_upsert rejects it and divides by it.
        if (dim == 0 || dim > kMaxLoggedDimension) refuse_to_log("Token dimension exceeds maximum");
    }
}

// The logged text of `metadata`, checked against the log's limit. It lives in a buffer of the
// calling thread, reused by its next call, so that logging a batch allocates no text per record.
std::string_view checked_metadata_text(const Json& metadata) {
    // The returned view stays valid only until this thread's next call, so callers write it out
    // before encoding another record.
    thread_local std::string text;
    text.clear();
    append_json_text(metadata, text);
    if (text.size() > kMaxLoggedMetadata) refuse_to_log("Metadata length exceeds maximum");
    return text;
}

}  // namespace

void check_upsert_limits(const UpsertView& record) {
    check_upsert_fields(record);
    // The text is rendered only to check its length and then discarded.
    if (record.metadata != nullptr) checked_metadata_text(*record.metadata);
}

void encode_upsert(std::vector<std::uint8_t>& bytes, const UpsertView& record) {
    check_upsert_fields(record);
    bytes.clear();
    ByteWriter out(bytes);
    put_string(out, record.id);
    out.u8(record.flags);

    // A count of 0 stands for no vector; decoding leaves the optional empty.
    out.u32(static_cast<std::uint32_t>(record.vector.size()));
    out.f32s(record.vector);

    const std::size_t nnz = record.sparse_indices.size();
    out.u32(static_cast<std::uint32_t>(nnz));
    if (nnz > 0) {
        for (std::uint32_t index : record.sparse_indices) out.u32(index);
        // The count is written again ahead of the values, and decode_upsert refuses a payload
        // where the two differ.
        out.u32(static_cast<std::uint32_t>(nnz));
        out.f32s(record.sparse_values);
    }

    const bool has_tokens = record.tokens != nullptr && !record.tokens->empty();
    // Absent or empty tokens both encode as count 0 with no dimension after it.
    out.u32(has_tokens ? static_cast<std::uint32_t>(record.tokens->count()) : 0);
    if (has_tokens) {
        out.u32(record.tokens->dim());
        out.f32s(record.tokens->values());
    }

    if (record.metadata == nullptr) {
        // Absent metadata is length 0, which decodes back to no metadata.
        out.u32(0);
    } else {
        const std::string_view text = checked_metadata_text(*record.metadata);
        out.u32(static_cast<std::uint32_t>(text.size()));
        out.raw(text);
    }
}

// A delete payload is the id alone, nothing before or after it.
void encode_delete(std::vector<std::uint8_t>& bytes, std::string_view id) {
    bytes.clear();
    ByteWriter out(bytes);
    put_string(out, id);
}

void check_edge_limits(std::string_view source, std::string_view target, std::string_view edge_type,
                       std::size_t metadata_length) {
    for (std::string_view text : {source, target, edge_type}) {
        if (text.size() > kMaxLoggedString) refuse_to_log(string_id_too_long(text.size()));
    }
    if (metadata_length > kMaxLoggedMetadata) refuse_to_log(edge_metadata_too_long(metadata_length));
}

void encode_insert_edge(std::vector<std::uint8_t>& bytes, std::string_view source, std::string_view target,
                        std::string_view edge_type, float weight, std::span<const std::uint8_t> metadata) {
    check_edge_limits(source, target, edge_type, metadata.size());
    bytes.clear();
    ByteWriter out(bytes);
    put_string(out, source);
    put_string(out, target);
    put_string(out, edge_type);
    out.f32(weight);
    out.u32(static_cast<std::uint32_t>(metadata.size()));
    out.raw(metadata);
}

void encode_delete_edge(std::vector<std::uint8_t>& bytes, std::string_view source, std::string_view target,
                        std::string_view edge_type) {
    bytes.clear();
    ByteWriter out(bytes);
    put_string(out, source);
    put_string(out, target);
    put_string(out, edge_type);
}

LoggedUpsert decode_upsert(std::span<const std::uint8_t> payload) {
    return decode_with(payload, [](ByteReader& in) {
        LoggedUpsert record;
        record.id = read_string(in);
        record.flags = in.u8();

        std::uint32_t n = in.u32();
        if (n > kMaxLoggedDimension) throw WalDecodeError(vector_too_long(n));
        if (n > 0) in.f32s(n, record.vector.emplace());

        std::uint32_t nnz = in.u32();
        if (nnz > 0) {
            if (nnz > kMaxLoggedDimension) throw WalDecodeError("Sparse length exceeds maximum");
            auto& sparse = record.sparse.emplace();
            // Checked before resizing, so a huge count in a short payload cannot allocate:
            // 1,000,000 indices with 40 bytes left fails here.
            if (nnz > in.remaining() / 4) throw WalDecodeError(kTruncatedField);
            sparse.indices.resize(nnz);
            for (std::uint32_t& index : sparse.indices) index = in.u32();
            if (in.u32() != nnz) throw WalDecodeError("Sparse indices/values mismatch");
            in.f32s(nnz, sparse.values);
        }

        std::uint32_t token_count = in.u32();
        if (token_count > 0) {
            std::uint32_t dim = in.u32();
            if (dim > kMaxLoggedDimension) throw WalDecodeError("Token dimension exceeds maximum");
            // Also guards the division below. Worked case: 3 tokens of dimension 2 need 24 bytes;
            // with 20 left, 20 / 8 = 2 < 3, so it fails as truncated.
            if (dim == 0) throw WalDecodeError("Token dimension is zero");
            // Check the whole block fits before allocating it.
            if (token_count > in.remaining() / (std::size_t{dim} * 4)) throw WalDecodeError(kTruncatedField);
            std::vector<float> values;
            in.f32s(std::size_t{token_count} * dim, values);
            record.tokens.emplace(dim, std::move(values));
        }

        std::uint32_t metadata_length = in.u32();
        if (metadata_length > kMaxLoggedMetadata) throw WalDecodeError("Metadata length exceeds maximum");
        // The bytes are taken even when empty so the field is consumed; text that fails to parse
        // as JSON leaves the metadata absent instead of failing the decode.
        auto text = in.take(metadata_length);
        if (metadata_length > 0) {
            Json metadata = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
            if (!metadata.is_discarded()) record.metadata = std::move(metadata);
        }
        return record;
    });
}

std::string decode_delete(std::span<const std::uint8_t> payload) {
    return decode_with(payload, [](ByteReader& in) { return read_string(in); });
}

LoggedEdge decode_insert_edge(std::span<const std::uint8_t> payload) {
    return decode_with(payload, [](ByteReader& in) {
        LoggedEdge edge;
        edge.source = read_string(in);
        edge.target = read_string(in);
        edge.edge_type = read_string(in);
        // Edge metadata stays raw bytes, never parsed, and a length of 0 leaves it absent.
        edge.weight = in.f32();
        std::uint32_t length = in.u32();
        if (length > kMaxLoggedMetadata) throw WalDecodeError(edge_metadata_too_long(length));
        auto bytes = in.take(length);
        if (length > 0) edge.metadata.emplace(bytes.begin(), bytes.end());
        return edge;
    });
}

// A delete-edge payload is only the three strings, with no weight or metadata.
LoggedEdge decode_delete_edge(std::span<const std::uint8_t> payload) {
    return decode_with(payload, [](ByteReader& in) {
        LoggedEdge edge;
        edge.source = read_string(in);
        edge.target = read_string(in);
        edge.edge_type = read_string(in);
        return edge;
    });
}

}  // namespace tavrin::kest
