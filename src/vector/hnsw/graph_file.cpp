#include "vector/hnsw/graph_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "core/buffered_writer.hpp"
#include "core/byte_codec.hpp"
#include "core/mmap.hpp"
#include "core/thread_pool.hpp"

namespace tavrin::vector::hnsw {

namespace {

constexpr std::uint8_t kMagic[8] = {'H', 'N', 'S', 'W', 'I', 'D', 'X', 0};
constexpr std::size_t kBufferSize = 8192;
constexpr std::uint32_t kMetricCount = 3;

std::size_t varint_size(std::uint64_t value) {
    std::size_t bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

void write_graph(const HNSWIndex& index, BufferedWriter& out) {
    const HNSWStorage& storage = index.storage();
    const NeighborMatrix& neighbors = storage.neighbors();
    const HNSWParams& params = index.params();
    const std::uint64_t n = index.len();
    const std::size_t dim = storage.dimensions();
    const std::size_t stride = neighbors.stride();

    ByteWriter fixed(out.buffer());
    CompactWriter w(out.buffer());
    fixed.raw(kMagic);
    fixed.u32(kGraphFileVersion);
    fixed.u8(index.entry_point() ? 1 : 0);
    if (index.entry_point()) fixed.u32(*index.entry_point());

    std::vector<std::uint8_t> section;
    CompactWriter(section).enumeration(static_cast<std::uint32_t>(index.metric()));
    fixed.u32(static_cast<std::uint32_t>(section.size()));
    fixed.raw(section);

    section.clear();
    CompactWriter params_writer(section);
    params_writer.size(params.m);
    params_writer.size(params.ef_construction);
    params_writer.f32(params.ml);
    params_writer.u64(params.seed);
    params_writer.u8(params.max_level);
    params_writer.boolean(params.reserved);
    fixed.u32(static_cast<std::uint32_t>(section.size()));
    fixed.raw(section);
    fixed.u64(index.rng_state());

    // The storage section's length comes first, so its cells are measured in a first pass.
    std::vector<std::uint32_t> region(stride);
    std::uint64_t cell_bytes = 0;
    for (std::uint64_t node = 0; node < n; ++node) {
        neighbors.export_region(static_cast<NodeId>(node), region.data());
        for (std::uint32_t cell : region) cell_bytes += varint_size(cell);
    }
    const std::uint64_t storage_bytes = varint_size(n * dim) + 4 * n * dim + varint_size(dim) +
                                        varint_size(n * stride) + cell_bytes + varint_size(stride) +
                                        varint_size(neighbors.m()) + varint_size(neighbors.m0()) +
                                        varint_size(neighbors.max_levels()) + varint_size(n) + n;
    fixed.u64(storage_bytes);

    w.size(n * dim);
    // A placeholder's row of a shared arena may hold a deleted record's vector: the file keeps
    // zeros for it.
    const std::vector<float> zeros(dim);
    for (std::uint64_t node = 0; node < n; ++node) {
        const auto id = static_cast<NodeId>(node);
        out.write(storage.is_placeholder(id) ? zeros.data() : storage.vector(id), dim * sizeof(float));
    }
    w.size(dim);
    w.size(n * stride);
    for (std::uint64_t node = 0; node < n; ++node) {
        neighbors.export_region(static_cast<NodeId>(node), region.data());
        for (std::uint32_t cell : region) w.u32(cell);
        out.flush_if_full();
    }
    w.size(stride);
    w.size(neighbors.m());
    w.size(neighbors.m0());
    w.size(neighbors.max_levels());
    w.size(n);
    for (std::uint64_t node = 0; node < n; ++node) {
        w.u8(storage.level(static_cast<NodeId>(node)));
        out.flush_if_full();
    }
    out.flush();
}

[[noreturn]] void inconsistent(const std::string& detail) { throw HNSWError::serialization(detail); }

HNSWParams decode_params(std::span<const std::uint8_t> section) {
    CompactReader r(section);
    HNSWParams params;
    params.m = r.size();
    params.ef_construction = r.size();
    params.ml = r.f32();
    params.seed = r.u64();
    params.max_level = r.u8();
    params.reserved = r.boolean();
    return params;
}

// The nodes a reader serves from the vector file instead of copying them from the graph file,
// and the arena nodes appended after the file's read their vectors from.
struct VectorFileNodes {
    const std::shared_ptr<const MemoryMap>& map;
    const Bitmap& nodes;
    std::shared_ptr<VectorArena> arena;
};

// Borrowed nodes must hold this graph's vectors, yet comparing all of them with the graph file
// at every open would bring the whole vector file into memory, which borrowing is meant to
// avoid. A sample suffices because of how a store's slots (= node ids) can come to differ
// between the two files. Slots are appended and never reused; only compaction renumbers them,
// keeping their order (the k-th live slot becomes slot k), and it rewrites the vector file as a
// whole. So a vector file and a graph file of different numberings agree up to some slot and
// differ at every live slot after it, each of which holds another record's vector there (equal
// only where the data repeats a vector exactly at the shifted position). The last borrowed
// nodes are always in that tail: several of them are compared, in case one vector repeats, and
// nodes spread over the whole range catch a graph file of an unrelated store.
// A difference that still went unseen could only cost recall, never a wrong result: borrowed
// nodes are measured with the vector file's floats, the same floats the record store serves.
constexpr std::uint64_t kSpreadSample = 64;
constexpr std::uint64_t kTailSample = 8;

void check_borrowed_sample(const BorrowedVectors& borrowed, const Bitmap& nodes,
                           std::span<const std::uint8_t> vector_bytes, std::uint64_t dim) {
    if (borrowed.count() == 0) return;
    const std::uint64_t in_range = nodes.rank(static_cast<std::uint32_t>(borrowed.count() - 1));
    if (in_range == 0) return;
    std::vector<std::uint64_t> ranks;
    for (std::uint64_t i = 0; i < std::min(kTailSample, in_range); ++i) ranks.push_back(in_range - 1 - i);
    for (std::uint64_t i = 0; i < kSpreadSample; ++i) ranks.push_back(i * (in_range - 1) / (kSpreadSample - 1));
    for (const std::uint64_t rank : ranks) {
        std::uint32_t node = 0;
        nodes.select(static_cast<std::uint32_t>(rank), &node);
        if (std::memcmp(borrowed.vector(node), vector_bytes.data() + node * dim * 4, dim * 4) != 0) {
            throw HNSWError::storage(format("the vector file differs from the graph at node {}", node));
        }
    }
}

std::shared_ptr<HNSWStorage> decode_storage(std::span<const std::uint8_t> section, const HNSWParams& params,
                                            distance::Metric metric, const VectorFileNodes* in_vector_file,
                                            std::uint64_t nodes_per_range) {
    CompactReader r(section);
    const std::uint64_t float_count = r.count(4);
    const auto vector_bytes = section.subspan(r.position(), static_cast<std::size_t>(float_count) * 4);
    const auto rest = section.subspan(r.position() + vector_bytes.size());
    r = CompactReader(rest);

    const std::uint64_t dim = r.size();
    if (dim == 0) inconsistent("dimensions must be greater than 0");
    if (float_count % dim != 0) inconsistent(format("{} vector floats do not divide into dimension {}", float_count, dim));
    const std::uint64_t n = float_count / dim;
    if (n > std::uint64_t{UINT32_MAX} + 1) inconsistent(format("{} nodes exceed the id range", n));
    // With nodes, the dimension is bounded by the vector bytes present; a graph without nodes
    // has none to bound it, and a store's dimension is a 32-bit field.
    if (dim > UINT32_MAX) inconsistent(format("dimension {} exceeds the 32-bit range", dim));

    // The cells are read twice: stepped over here, only to reach the layout fields behind them,
    // and decoded below, so that no buffer of every cell (larger than the graph itself) is held
    // while the graph is built. The step over notes where each range of `nodes_per_range` nodes
    // begins, so that the ranges decode on the pool's threads: a varint ends at its first byte
    // below 128, so the offsets cost no decoding. When the cells do not divide evenly among the
    // nodes there are no ranges to find; the layout check below refuses such a file.
    const std::uint64_t cell_count = r.count(1);
    std::vector<std::size_t> range_starts;
    if (n > 0 && cell_count % n == 0) {
        const std::uint64_t cells_per_node = cell_count / n;
        range_starts.reserve(static_cast<std::size_t>((n + nodes_per_range - 1) / nodes_per_range));
        for (std::uint64_t first = 0; first < n; first += nodes_per_range) {
            range_starts.push_back(r.position());
            r.skip_varints(std::min(nodes_per_range, n - first) * cells_per_node);
        }
    } else {
        r.skip_varints(cell_count);
    }
    const std::uint64_t stride = r.size(), m = r.size(), m0 = r.size(), max_levels = r.size();
    if (m == 0 || m > NeighborMatrix::kMaxM || m0 != 2 * m || max_levels > 255 ||
        stride != (m0 + 1) + max_levels * (m + 1)) {
        inconsistent(format("inconsistent neighbour layout: stride {}, m {}, m0 {}, max_levels {}", stride, m, m0,
                            max_levels));
    }
    if (m != params.m || max_levels != params.max_level) {
        inconsistent(format("neighbour layout (m {}, max_levels {}) disagrees with the parameters (m {}, max_level {})",
                            m, max_levels, params.m, unsigned{params.max_level}));
    }
    if (cell_count != n * stride) inconsistent(format("{} neighbour cells for {} nodes of stride {}", cell_count, n, stride));
    const std::uint64_t level_count = r.count(1);
    if (level_count != n) inconsistent(format("{} levels for {} nodes", level_count, n));
    const auto levels = rest.subspan(r.position(), static_cast<std::size_t>(n));

    std::shared_ptr<VectorArena> arena;
    if (in_vector_file && in_vector_file->arena && in_vector_file->arena->dimensions() == dim) {
        arena = in_vector_file->arena;
    }
    auto storage = std::make_shared<HNSWStorage>(dim, m, max_levels, std::move(arena));
    if (in_vector_file) {
        auto borrowed = std::make_unique<BorrowedVectors>(in_vector_file->map, dim, n, in_vector_file->nodes, vector_bytes);
        check_borrowed_sample(*borrowed, in_vector_file->nodes, vector_bytes, dim);
        storage->borrow(std::move(borrowed));
    }
    storage->reserve(n);
    NeighborMatrix& neighbors = storage->neighbors();
    const bool with_root_norm = metric == distance::Metric::Cosine;

    // Job 0 appends the nodes (levels, vectors, norms) in id order, as the storage requires;
    // job k > 0 decodes range k - 1's cells into the neighbour lists. The two write disjoint
    // parts of the storage, so they run side by side. Every job keeps its failure instead of
    // letting it cut the others short, and the failure of the lowest range is the one reported:
    // every range before it decoded whole, so its start was the one a decoder reading node by
    // node would have reached, and so is its first fault. A bad level stops the appends (the
    // range holding that node reports it).
    const std::size_t ranges = range_starts.size();
    std::vector<std::exception_ptr> failures(ranges + 1);
    const auto append_nodes = [&] {
        std::vector<float> vector(n == 0 ? 0 : dim);
        for (std::uint64_t node = 0; node < n; ++node) {
            if (levels[node] > max_levels) return;
            if (in_vector_file) {
                storage->add_borrowed_node(levels[node], with_root_norm);
            } else {
                std::memcpy(vector.data(), vector_bytes.data() + node * dim * 4, dim * 4);
                storage->add_node(vector.data(), levels[node], with_root_norm);
            }
        }
    };
    const auto decode_range = [&](std::size_t range) {
        CompactReader cells(rest.subspan(range_starts[range]));
        std::vector<std::uint32_t> region(static_cast<std::size_t>(stride));
        const std::uint64_t first = range * nodes_per_range;
        const std::uint64_t last = std::min(n, first + nodes_per_range);
        for (std::uint64_t node = first; node < last; ++node) {
            if (levels[node] > max_levels)
                inconsistent(format("node {} has level {} above {}", node, unsigned{levels[node]}, max_levels));
            // Level 0's cells hold neighbour ids; the upper levels, empty on most nodes, are
            // runs of zero bytes.
            for (std::size_t i = 0; i <= m0; ++i) region[i] = cells.u32();
            for (std::size_t i = m0 + 1; i < region.size();) {
                const std::size_t zeros = cells.zero_run(region.size() - i);
                std::fill_n(region.begin() + static_cast<std::ptrdiff_t>(i), zeros, 0u);
                i += zeros;
                if (i < region.size()) region[i++] = cells.u32();
            }
            for (std::size_t level = 0; level <= max_levels; ++level) {
                const std::size_t offset = level == 0 ? 0 : m0 + 1 + (level - 1) * (m + 1);
                const std::uint32_t count = region[offset];
                if (count > neighbors.capacity(level))
                    inconsistent(format("node {} lists {} neighbours on level {}", node, count, level));
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (region[offset + 1 + i] >= n)
                        inconsistent(format("node {} links to missing node {}", node, region[offset + 1 + i]));
                }
            }
            neighbors.import_region(static_cast<NodeId>(node), region.data());
        }
    };
    parallel_for_each(0, ranges + 1, [&](std::size_t job) {
        try {
            if (job == 0) {
                append_nodes();
            } else {
                decode_range(job - 1);
            }
        } catch (...) {
            failures[job] = std::current_exception();
        }
    });
    for (std::size_t range = 1; range <= ranges; ++range) {
        if (failures[range]) std::rethrow_exception(failures[range]);
    }
    if (failures[0]) std::rethrow_exception(failures[0]);
    return storage;
}

HNSWIndex decode_fields(std::span<const std::uint8_t> bytes, const VectorFileNodes* in_vector_file,
                        std::uint64_t nodes_per_range) {
    ByteReader file(bytes, "failed to fill whole buffer");
    const auto magic = file.take(sizeof kMagic);
    if (std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) {
        std::string shown = "[";
        for (std::size_t i = 0; i < magic.size(); ++i) shown += (i ? ", " : "") + std::to_string(magic[i]);
        shown += "]";
        throw HNSWError::storage(format("Invalid magic: expected HNSWIDX\\0, got {}", shown));
    }
    const auto version = file.u32();
    if (version != kGraphFileVersion) {
        throw HNSWError::storage(format("Unsupported version: expected {}, got {}", kGraphFileVersion, version));
    }
    std::optional<NodeId> entry;
    if (file.u8() == 1) entry = file.u32();

    try {
        const auto metric_section = file.take(file.u32());
        const auto metric = static_cast<distance::Metric>(CompactReader(metric_section).enumeration(kMetricCount, "Metric"));
        const HNSWParams params = decode_params(file.take(file.u32()));
        const auto rng_state = file.u64();
        const auto storage = decode_storage(file.take(file.u64()), params, metric, in_vector_file, nodes_per_range);
        if (params.ef_construction == 0) inconsistent("ef_construction must be greater than 0");
        if (entry && *entry >= storage->size()) inconsistent(format("entry point {} is not a node", *entry));
        return HNSWIndex(storage, params, metric, entry, rng_state);
    } catch (const CompactDecodeError& e) {
        throw HNSWError::serialization(e.what());
    }
}

HNSWIndex decode(std::span<const std::uint8_t> bytes, const VectorFileNodes* in_vector_file,
                 std::uint64_t nodes_per_range = kGraphDecodeRange) {
    try {
        return decode_fields(bytes, in_vector_file, nodes_per_range);
    } catch (const ByteReadError& e) {
        // Running out of bytes in a fixed-width field is a file cut short.
        throw HNSWError::io(e.what());
    }
}

std::shared_ptr<const MemoryMap> map_graph_file(const std::string& path) {
    try {
        return MemoryMap::open_read_only(path);
    } catch (const Error& e) {
        throw HNSWError::io(e.what());
    }
}

}  // namespace

std::vector<std::uint8_t> encode_graph(const HNSWIndex& index) {
    std::vector<std::uint8_t> bytes;
    BufferedWriter out([&](std::span<const std::uint8_t> block) { bytes.insert(bytes.end(), block.begin(), block.end()); },
                       kBufferSize);
    write_graph(index, out);
    return bytes;
}

void write_graph_file(const std::string& path, const HNSWIndex& index) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw HNSWError::io(format("{}: {}", path, std::strerror(errno)));
    try {
        BufferedWriter out([&](std::span<const std::uint8_t> block) {
            std::size_t done = 0;
            while (done < block.size()) {
                const ssize_t written = ::write(fd, block.data() + done, block.size() - done);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    throw HNSWError::io(format("{}: {}", path, std::strerror(errno)));
                }
                done += static_cast<std::size_t>(written);
            }
        }, kBufferSize);
        write_graph(index, out);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw HNSWError::io(format("{}: {}", path, std::strerror(errno)));
}

HNSWIndex decode_graph(std::span<const std::uint8_t> bytes) { return decode(bytes, nullptr); }

HNSWIndex decode_graph(std::span<const std::uint8_t> bytes, std::uint64_t nodes_per_range) {
    if (nodes_per_range == 0) throw Panic("a graph decodes in ranges of at least one node");
    return decode(bytes, nullptr, nodes_per_range);
}

HNSWIndex read_graph_file(const std::string& path) {
    const auto file = map_graph_file(path);
    return decode({file->data(), file->size()}, nullptr);
}

HNSWIndex read_graph_file_borrowing(const std::string& path, const std::shared_ptr<const MemoryMap>& vectors,
                                    const Bitmap& nodes, std::shared_ptr<VectorArena> arena) {
    const auto file = map_graph_file(path);
    const VectorFileNodes in_vector_file{vectors, nodes, std::move(arena)};
    return decode({file->data(), file->size()}, &in_vector_file);
}

}  // namespace tavrin::vector::hnsw
