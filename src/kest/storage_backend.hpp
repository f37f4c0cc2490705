// The persistence interface a VectorStore talks to. KestFile is its only implementation; the
// store keeps it behind a reader-writer lock (state changes under the write side, the plain
// getters under the read side).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/schema.hpp"
#include "distance/metric.hpp"
#include "kest/wal_records.hpp"

namespace tavrin::kest {

class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    virtual std::uint32_t dimensions() const = 0;
    virtual distance::Metric metric() const = 0;
    virtual void set_dimensions(std::uint32_t dimensions) = 0;
    virtual void set_metric(distance::Metric metric) = 0;
    virtual std::optional<catalog::CollectionSchema> schema() const = 0;
    virtual void set_schema(catalog::CollectionSchema schema) = 0;
    virtual void set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction, std::uint16_t ef_search) = 0;

    // Logging appends one record each and forces nothing to disk: a store operation logs all
    // its records, then calls sync() once.
    virtual void log_upsert_record(const UpsertView& record) = 0;
    virtual void log_delete(std::string_view id) = 0;
    // Runs `append`, which logs records through this backend, then syncs; all or none: when an
    // append or the sync fails, the log is cut back to where it stood, so that nothing the
    // caller reports as failed comes back from the log at the next open.
    virtual void append_durably(const std::function<void()>& append) = 0;
    // `metadata` empty: the edge has none.
    virtual void log_insert_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                                 float weight, std::span<const std::uint8_t> metadata) = 0;
    virtual void log_delete_edge(std::string_view source, std::string_view target, std::string_view edge_type) = 0;

    virtual void sync() = 0;
    // Starts writing the logged records to disk without waiting; a later sync() has less to do.
    virtual void start_writeback() = 0;
    virtual void put_config(const std::string& key, std::uint64_t value) = 0;
    // Records in the write-ahead log.
    virtual std::uint64_t wal_len() const = 0;
    virtual bool has_vec_file() const = 0;
};

}  // namespace tavrin::kest
