// The token embeddings of one multi-vector document or query: `count()` tokens of `dim` floats
// each, stored contiguously row after row, so a document is one allocation and a scoring
// kernel streams it without chasing pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin {

class TokenMatrix {
public:
    TokenMatrix() = default;
    TokenMatrix(std::uint32_t dim, std::vector<float> values) : dim_(dim), values_(std::move(values)) {}

    std::uint32_t dim() const { return dim_; }
    std::size_t count() const { return dim_ == 0 ? 0 : values_.size() / dim_; }
    bool empty() const { return values_.empty(); }
    std::span<const float> token(std::size_t i) const { return {values_.data() + i * dim_, dim_}; }
    std::span<const float> values() const { return values_; }
    const float* data() const { return values_.data(); }
    bool operator==(const TokenMatrix&) const = default;

private:
    std::uint32_t dim_ = 0;
    std::vector<float> values_;
};

}  // namespace tavrin
