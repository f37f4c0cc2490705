// Typed edges of a store: graph support, edge writes through the log, and the edge store's part
// in opening. Record deletion (vector_store.cpp) removes a record's edges; checkpoints
// (persistence.cpp) store the whole edge store in the main file.
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

namespace {

std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

VectorStore::EdgeRead VectorStore::edges() const {
    EdgeRead read(edge_lock_, nullptr);
    if (edges_) read.edges_ = &*edges_;
    return read;
}

bool VectorStore::has_edge_store() const {
    std::shared_lock lock(edge_lock_);
    return edges_.has_value();
}

void VectorStore::ensure_edges_enabled_locked() {
    if (!graph_schema_ || !graph_schema_->enabled) {
        throw Error(
            "edge operations require graph.enabled=true in the collection schema or an explicit enable_graph() "
            "call");
    }
    if (!edges_) edges_.emplace();
}

void VectorStore::enable_graph() {
    std::unique_lock maintenance(maintenance_lock_);
    {
        std::unique_lock lock(edge_lock_);
        if (!edges_) edges_.emplace();
        if (graph_schema_ && graph_schema_->enabled) return;
        if (!graph_schema_) graph_schema_.emplace(GraphSchema{true, catalog::TemporalMode::None, false});
        graph_schema_->enabled = true;
    }
    // The setting must not live only in memory: edges written after it are logged, and a store
    // that reopened without it would refuse further edge writes. The checkpoint stores the
    // schema in the main file.
    flush_internal(true);
}

std::size_t VectorStore::add_edges(std::vector<graph::Edge> edges) {
    if (edges.empty()) return 0;
    std::shared_lock maintenance(maintenance_lock_);
    std::unique_lock lock(edge_lock_);
    ensure_edges_enabled_locked();
    // Every edge must be one the log holds and recovery reads back, checked before any is
    // logged: a batch fails whole, and nothing acknowledged is dropped at the next open.
    std::vector<std::string> metadata_text(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const graph::Edge& edge = edges[i];
        if (edge.metadata) metadata_text[i] = json_dump(*edge.metadata);
        kest::check_edge_limits(edge.from_id, edge.to_id, edge.edge_type, metadata_text[i].size());
    }
    bool checkpoint = false;
    if (storage_) {
        std::unique_lock storage(storage_lock_);
        storage_->append_durably([&] {
            for (std::size_t i = 0; i < edges.size(); ++i) {
                const graph::Edge& edge = edges[i];
                storage_->log_insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight,
                                          text_bytes(metadata_text[i]));
            }
        });
        checkpoint = storage_->wal_len() >= wal_checkpoint_threshold_;
    }
    const std::uint64_t before = edges_->edge_count();
    for (graph::Edge& edge : edges) edges_->add_edge(std::move(edge));
    const auto added = static_cast<std::size_t>(edges_->edge_count() - before);
    lock.unlock();
    maintenance.unlock();
    if (checkpoint) checkpoint_wal();
    return added;
}

bool VectorStore::remove_edge(const std::string& from_id, const std::string& to_id, const std::string& edge_type) {
    std::shared_lock maintenance(maintenance_lock_);
    std::unique_lock lock(edge_lock_);
    if (!edges_ || !edges_->contains(from_id, to_id, edge_type)) return false;
    // Logged first: a delete the log refuses leaves the edge in place, as the caller is told.
    bool checkpoint = false;
    if (storage_) {
        std::unique_lock storage(storage_lock_);
        storage_->append_durably([&] { storage_->log_delete_edge(from_id, to_id, edge_type); });
        checkpoint = storage_->wal_len() >= wal_checkpoint_threshold_;
    }
    edges_->remove_edge(from_id, to_id, edge_type);
    lock.unlock();
    maintenance.unlock();
    if (checkpoint) checkpoint_wal();
    return true;
}

void VectorStore::restore_edges(const std::optional<std::vector<std::uint8_t>>& stored) {
    if (!stored) return;
    std::unique_lock lock(edge_lock_);
    edges_.emplace(graph::EdgeStore::from_bytes(*stored));
}

void VectorStore::replay_edge_write(const kest::WalEntry& entry) {
    std::unique_lock lock(edge_lock_);
    if (entry.kind == kest::WalKind::InsertEdge) {
        kest::LoggedEdge logged = kest::decode_insert_edge(entry.payload);
        if (!edges_) edges_.emplace();
        graph::Edge edge{std::move(logged.source), std::move(logged.target), std::move(logged.edge_type), logged.weight,
                         std::nullopt};
        if (logged.metadata) edge.metadata = graph::parse_edge_metadata(*logged.metadata);
        edges_->add_edge(std::move(edge));
    } else {
        kest::LoggedEdge logged = kest::decode_delete_edge(entry.payload);
        if (edges_) edges_->remove_edge(logged.source, logged.target, logged.edge_type);
    }
}

void VectorStore::replay_record_delete_edges(const std::string& id) {
    std::unique_lock lock(edge_lock_);
    if (edges_) edges_->remove_all_for(std::span(&id, 1));
}

}  // namespace tavrin::vector::store
