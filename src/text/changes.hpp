// The uncommitted changes of a text index, in the form a log frame stores them: per change a
// byte (0 a deletion, 1 an addition), the id (varint length, then its bytes) and, for an
// addition, the text the same way. A commit applies them in order by re-tokenizing the texts,
// which is also how an open replays them: the result is the same index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/inverted_index.hpp"

namespace tavrin::text {

enum class ChangeKind : std::uint8_t { Delete = 0, Add = 1 };

inline void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void append_change(std::string& out, ChangeKind kind, std::string_view id, std::string_view text) {
    out.push_back(static_cast<char>(kind));
    append_varint(out, id.size());
    out.append(id);
    if (kind == ChangeKind::Add) {
        append_varint(out, text.size());
        out.append(text);
    }
}

// Calls apply(kind, id, text) for each change of `bytes`, in order. Throws SnapshotDecodeError
// at the first malformed change; the changes before it have been applied.
template <class Apply>
void for_each_change(std::span<const std::uint8_t> bytes, Apply&& apply) {
    std::size_t at = 0;
    const auto varint = [&] {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at == bytes.size()) throw SnapshotDecodeError("truncated change");
            const std::uint8_t byte = bytes[at++];
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        throw SnapshotDecodeError("malformed number in a change");
    };
    const auto string = [&] {
        const std::uint64_t length = varint();
        if (length > bytes.size() - at) throw SnapshotDecodeError("truncated change");
        const std::string_view out(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        return out;
    };
    while (at < bytes.size()) {
        const std::uint8_t kind = bytes[at++];
        if (kind > static_cast<std::uint8_t>(ChangeKind::Add)) throw SnapshotDecodeError("unknown change kind");
        const std::string_view id = string();
        const std::string_view text =
            kind == static_cast<std::uint8_t>(ChangeKind::Add) ? string() : std::string_view();
        apply(static_cast<ChangeKind>(kind), id, text);
    }
}

}  // namespace tavrin::text
