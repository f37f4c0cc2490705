// Sequential output through a fixed buffer, for files and byte strings written front to back in
// one go (graph file, records snapshot, vector file). Encoders append straight to the buffer
// (ByteWriter and CompactWriter take it), and the writer hands it to the sink in blocks, so
// nothing is encoded twice and no write is smaller than the buffer except the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavrin {

class BufferedWriter {
public:
    // Receives each block in order; it throws to abort the write.
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    BufferedWriter(Sink sink, std::size_t capacity) : sink_(std::move(sink)), capacity_(capacity) {
        buffer_.reserve(capacity);
    }

    // The bytes not yet handed on. Encoders append to it and call flush_if_full() between records.
    std::vector<std::uint8_t>& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= capacity_) flush();
    }
    // Copies `bytes` behind the buffered ones; a run at least as large as the buffer goes to the
    // sink directly.
    void write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > capacity_) flush();
        if (bytes.size() >= capacity_) {
            sink_(bytes);
            return;
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    void write(const void* data, std::size_t size) { write({static_cast<const std::uint8_t*>(data), size}); }
    void flush() {
        if (buffer_.empty()) return;
        sink_(buffer_);
        buffer_.clear();
    }

private:
    Sink sink_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace tavrin
