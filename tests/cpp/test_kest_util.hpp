// Helpers shared by the persistence tests: a scratch directory under /tmp and whole-file I/O.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::kest::testing {

using Bytes = std::vector<std::uint8_t>;

// Creates a unique directory when constructed and removes it, with everything inside, when
// destroyed. Files named through `file()` vanish with it.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/tavrin_kest_XXXXXX";
        // `mkdtemp` rewrites the trailing XXXXXX in place, so the pattern must be a writable
        // buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector.
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads `width` bytes at `offset` as a little-endian unsigned value. `at()` throws if the range
// runs past the end.
inline std::uint64_t le(const Bytes& bytes, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i);
    return value;
}

// The message of the tavrin::Error that `fn` throws, or "no error".
template <typename Fn>
std::string error_of(Fn&& fn) {
    // Any `std::exception` is caught, so the text returned is the `what()` of whatever was thrown.
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace tavrin::kest::testing
