/*
 * Maps tokenizer presets and temporal modes to their stored names, and parses tokenizer names back
 * into presets. Parsing accepts aliases, while naming returns only the canonical name.
 */
#include "catalog/schema.hpp"

#include "core/error.hpp"

namespace tavrin::catalog {

const char* tokenizer_preset_name(TokenizerPreset preset) {
    switch (preset) {
        case TokenizerPreset::Code: return "code";
        case TokenizerPreset::Raw: return "raw";
        case TokenizerPreset::Default: break;
    }
    // Default and any value outside the enum both reach this return.
    return "default";
}

TokenizerPreset parse_tokenizer_preset(const std::string& name) {
    // Matching is case sensitive, so "Code" is refused while the aliases "natural", "standard" and
    // "exact" pass.
    if (name == "default" || name == "natural" || name == "standard") return TokenizerPreset::Default;
    if (name == "code") return TokenizerPreset::Code;
    if (name == "raw" || name == "exact") return TokenizerPreset::Raw;
    throw Error(format("unknown tokenizer preset '{}'; expected default, code, or raw", name),
                ErrorKind::InvalidArgument);
}

const char* temporal_mode_name(TemporalMode mode) {
    switch (mode) {
        case TemporalMode::ValidAt: return "valid_at";
        case TemporalMode::BiTemporal: return "bi_temporal";
        case TemporalMode::None: break;
    }
    return "none";
}

}  // namespace tavrin::catalog
