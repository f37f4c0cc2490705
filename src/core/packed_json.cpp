/*
 * Converts metadata between Json values, JSON text and a packed byte form, and reads packed bytes
 * in place. A packed value is a tag byte followed by one of three things: a varint payload
 * (zigzagged for the signed kind), a length-prefixed string, or a container count and its
 * elements. Object members are a key string then a value, in ascending key order. encode and
 * decode walk Json trees, while JsonTextReader parses text and feeds PackingHandler, which writes
 * the packed form without building a Json. read_packed_value and PackedJsonView::field skip values
 * by reading heads and recursing. PackedJson owns one packed value and holds an empty object with
 * no allocation.
 */
#include "core/packed_json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace tavrin {

namespace {

// The enumerator's value is the byte written to the output.
constexpr std::uint8_t tag_byte(PackedTag tag) { return static_cast<std::uint8_t>(tag); }

// The two bytes every empty object packs to: its tag and a zero count. assign recognizes them, and
// bytes() hands them back for a PackedJson that holds no allocation.
constexpr std::uint8_t kEmptyObject[2] = {tag_byte(PackedTag::Object), 0};

// Maps signed to unsigned so that small magnitudes stay small varints: 0→0, -1→1, 1→2, -2→3.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    // The inverse of zigzag: 3 gives (3 >> 1) ^ -(1), which is 1 ^ ~0, which is -2.
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

[[noreturn]] void too_deep() {
    throw CompactDecodeError(format("packed JSON nests deeper than {} levels", kMaxPackedDepth));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Reads the tag and whatever directly follows it. A container's elements are left unread, for the
// caller to walk or skip.
PackedValue read_packed_head(CompactReader& in) {
    PackedValue value;
    value.tag = read_packed_tag(in);
    switch (value.tag) {
        case PackedTag::Unsigned: value.unsigned_value = in.u64(); break;
        case PackedTag::Integer: value.integer_value = unzigzag(in.u64()); break;
        case PackedTag::Float: value.float_value = in.f64(); break;
        case PackedTag::String: value.text = as_text(in.bytes_view()); break;
        // Each array element takes at least its tag byte, and each object member at least a
        // one-byte key length and a value tag. These minimums bound the counts by the bytes left.
        case PackedTag::Array: value.unsigned_value = in.count(1); break;
        case PackedTag::Object: value.unsigned_value = in.count(2); break;
        default: break;
    }
    return value;
}

namespace {

// Skips by reading each element through read_packed_value, so skipped bytes still pass the depth
// limit and bounds checks. Object keys are stepped over without a UTF-8 check.
void skip_contents(CompactReader& in, const PackedValue& head, int depth) {
    if (head.tag == PackedTag::Array) {
        for (std::uint64_t i = 0; i < head.unsigned_value; ++i) read_packed_value(in, depth + 1);
    } else if (head.tag == PackedTag::Object) {
        for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
            in.bytes_view();
            read_packed_value(in, depth + 1);
        }
    }
}

Json decode(CompactReader& in, int depth) {
    // Nesting beyond kMaxPackedDepth throws instead of recursing further.
    if (depth > kMaxPackedDepth) too_deep();
    const PackedValue head = read_packed_head(in);
    switch (head.tag) {
        case PackedTag::Null: return Json(nullptr);
        case PackedTag::False: return Json(false);
        case PackedTag::True: return Json(true);
        case PackedTag::Unsigned: return Json(head.unsigned_value);
        case PackedTag::Integer: return Json(head.integer_value);
        case PackedTag::Float: return Json(head.float_value);
        case PackedTag::String: return Json(std::string(head.text));
        case PackedTag::Array: {
            Json array = Json::array();
            auto& elements = array.get_ref<Json::array_t&>();
            // The reservation is bounded: count(1) already refused any count larger than the bytes
            // left.
            elements.reserve(head.unsigned_value);
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) elements.push_back(decode(in, depth + 1));
            return array;
        }
        case PackedTag::Object: {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
                // A repeated key replaces the earlier value through insert_or_assign. Out-of-order
                // keys still land in the right place, because the end hint only speeds insertion.
                std::string key(as_text(in.bytes_view()));
                // Keys arrive in ascending order: each goes in at the end of the map.
                members.insert_or_assign(members.end(), std::move(key), decode(in, depth + 1));
            }
            return object;
        }
    }
    return Json(nullptr);
}

void encode(const Json& value, CompactWriter& out, int depth) {
    // This is the same limit as decoding, so anything encode accepts can be decoded again.
    // Metadata nested too deeply is an argument error here, not a decode fault.
    if (depth > kMaxPackedDepth) {
        throw Error(format("metadata nests deeper than {} levels", kMaxPackedDepth), ErrorKind::InvalidArgument);
    }
    switch (value.type()) {
        case Json::value_t::null: out.u8(tag_byte(PackedTag::Null)); return;
        case Json::value_t::boolean: out.u8(tag_byte(value.get<bool>() ? PackedTag::True : PackedTag::False)); return;
        case Json::value_t::number_unsigned:
            out.u8(tag_byte(PackedTag::Unsigned));
            out.u64(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_integer:
            out.u8(tag_byte(PackedTag::Integer));
            out.u64(zigzag(value.get<std::int64_t>()));
            return;
        case Json::value_t::number_float:
            out.u8(tag_byte(PackedTag::Float));
            out.f64(value.get<double>());
            return;
        case Json::value_t::string:
            out.u8(tag_byte(PackedTag::String));
            out.string(value.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
            out.u8(tag_byte(PackedTag::Array));
            out.size(value.size());
            for (const Json& element : value) encode(element, out, depth + 1);
            return;
        case Json::value_t::object:
            out.u8(tag_byte(PackedTag::Object));
            out.size(value.size());
            // Iterating the std::map writes keys in ascending order, which decode's end hint and
            // field's early exit rely on.
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                out.string(key);
                encode(member, out, depth + 1);
            }
            return;
        // Binary and discarded values have no packed form.
        default: throw Error("metadata holds a value JSON cannot store", ErrorKind::InvalidArgument);
    }
}

// Parse events written straight into the packed form. A container's items are
// appended as they arrive; at its end its tag and count go in front of them, and an object's
// members are put in key order (the last of equal keys kept) as the DOM parser's map would.
// Text this store wrote has its keys in order already, and then the members stay where they
// are. The buffers are kept from one text to the next: a thread parses many at an open.
class PackingHandler {
public:
    // Must be called before the first event of each text. It binds the output and drops any open
    // frames, while frames_ and scratch_ keep their capacity.
    void reset(std::vector<std::uint8_t>& out) {
        out_ = &out;
        depth_ = 0;
        members_.clear();
    }

    bool null() { return scalar(PackedTag::Null); }
    bool boolean(bool value) { return scalar(value ? PackedTag::True : PackedTag::False); }
    bool number_integer(Json::number_integer_t value) {
        // Zigzagged as in encode, so integers from text and from a Json pack to the same bytes.
        scalar(PackedTag::Integer);
        CompactWriter(*out_).u64(zigzag(value));
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        scalar(PackedTag::Unsigned);
        CompactWriter(*out_).u64(value);
        return true;
    }
    bool number_float(double value) {
        scalar(PackedTag::Float);
        CompactWriter(*out_).f64(value);
        return true;
    }
    bool string(std::string_view value) {
        scalar(PackedTag::String);
        CompactWriter(*out_).string(value);
        return true;
    }
    bool start_object() { return open(true); }
    bool key(std::string_view key) {
        // The key counts the member in the object's frame; values inside an object never count
        // themselves.
        Frame& frame = frames_[depth_ - 1];
        ++frame.count;
        // begin is taken before the key is written, so a member's bytes start at its length
        // varint.
        Member member{out_->size(), 0, 0};
        CompactWriter(*out_).string(key);
        // The key's bytes end the buffer, so they start key.size() before its end, right after the
        // varint.
        member.key_begin = out_->size() - key.size();
        member.key_size = key.size();
        members_.push_back(member);
        return true;
    }
    bool end_object() {
        Frame& frame = frames_[depth_ - 1];
        const std::span<Member> members(members_.data() + frame.first_member, members_.size() - frame.first_member);
        auto key = [&](const Member& m) {
            return std::string_view(reinterpret_cast<const char*>(out_->data()) + m.key_begin, m.key_size);
        };
        bool ordered = true;
        // Strictly ascending keys also rule out duplicates, so the members can stay where they
        // were written.
        for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = key(members[i - 1]) < key(members[i]);
        if (ordered) {
            close(frame, PackedTag::Object, frame.count);
        } else {
            // Each member runs from its key to the next member's key.
            const std::size_t end = out_->size();
            // Members were appended one after another and any nested container has already closed.
            // Each member's bytes therefore run to the next member's begin, and the last member's
            // to the end of the buffer.
            std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) of each member
            ranges.reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                ranges.emplace_back(members[i].begin, i + 1 < members.size() ? members[i + 1].begin : end);
            }
            std::vector<std::size_t> order(members.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            // A stable sort keeps equal keys in arrival order, so the last of each run is the
            // latest one.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return key(members[a]) < key(members[b]); });
            std::size_t unique = 0;
            for (std::size_t i = 0; i < order.size(); ++i) {
                // Of equal neighbours only the last survives. Keys b, a, b (members 0, 1, 2) sort
                // to a(1), b(0), b(2) and keep a(1), b(2), a count of 2.
                if (i + 1 < order.size() && key(members[order[i + 1]]) == key(members[order[i]])) continue;
                order[unique++] = order[i];
            }
            scratch_.clear();
            // The head is built first in scratch_ with the deduplicated count, and the members are
            // copied behind it in key order.
            CompactWriter head(scratch_);
            head.u8(tag_byte(PackedTag::Object));
            head.size(unique);
            for (std::size_t i = 0; i < unique; ++i) {
                const auto [begin, stop] = ranges[order[i]];
                scratch_.insert(scratch_.end(), out_->begin() + static_cast<std::ptrdiff_t>(begin),
                                out_->begin() + static_cast<std::ptrdiff_t>(stop));
            }
            // The unsorted members are cut off at the container's start and replaced by the
            // reordered copy.
            out_->resize(frame.start);
            out_->insert(out_->end(), scratch_.begin(), scratch_.end());
        }
        // Drops this object's keys so that an enclosing object's entries are again the last ones
        // in members_.
        members_.resize(frame.first_member);
        --depth_;
        return true;
    }
    bool start_array() { return open(false); }
    bool end_array() {
        // An array's count was raised by each element as it was written or opened.
        close(frames_[depth_ - 1], PackedTag::Array, frames_[depth_ - 1].count);
        --depth_;
        return true;
    }

private:
    // One frame per open container, reused by depth; frames_ grows only when nesting goes deeper
    // than before.
    struct Frame {
        bool object = false;
        std::size_t start = 0;  // where the container's items begin
        std::uint64_t count = 0;
        std::size_t first_member = 0;  // an object's first entry in members_
    };
    // Offsets rather than pointers, because out_ may reallocate as more bytes are written.
    struct Member {
        std::size_t begin;      // where the member's key (its length varint) starts
        std::size_t key_begin;  // the key's bytes
        std::size_t key_size;
    };

    // Counts a value in the enclosing array (an object counts its keys) and writes its tag.
    bool scalar(PackedTag tag) {
        // Inside an object, the key has already counted the member.
        if (depth_ > 0 && !frames_[depth_ - 1].object) ++frames_[depth_ - 1].count;
        out_->push_back(tag_byte(tag));
        return true;
    }
    bool open(bool object) {
        // The container is counted in an enclosing array before the depth check.
        if (depth_ > 0 && !frames_[depth_ - 1].object) ++frames_[depth_ - 1].count;
        // A refused container returns false, which stops the reader: with depth_ already at
        // kMaxPackedDepth, a further '[' or '{' fails the whole text.
        if (depth_ >= static_cast<std::size_t>(kMaxPackedDepth)) return false;
        // A frame slot is added only when this depth was never reached before.
        if (frames_.size() == depth_) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        // first_member marks where this object's keys begin in members_, so nested objects stack
        // theirs after it.
        frame = Frame{object, out_->size(), 0, members_.size()};
        return true;
    }
    // Puts the container's tag and count in front of its items.
    void close(const Frame& frame, PackedTag tag, std::uint64_t count) {
        // One tag byte plus at most ten varint bytes for a 64-bit count.
        std::uint8_t head[11];
        std::size_t size = 0;
        head[size++] = tag_byte(tag);
        do {
            // Uses the same 7-bit groups as CompactWriter's varint: a count of 200 becomes 0xC8,
            // then 0x01.
            head[size++] = static_cast<std::uint8_t>((count & 0x7F) | (count >= 0x80 ? 0x80 : 0));
            count >>= 7;
        } while (count != 0);
        // Inserting shifts the items right, so the finished container reads tag, count, elements.
        out_->insert(out_->begin() + static_cast<std::ptrdiff_t>(frame.start), head, head + size);
    }

    // Bound by reset; every event writes through it.
    std::vector<std::uint8_t>* out_ = nullptr;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::vector<Member> members_;  // the keys of the objects open, innermost last
    std::vector<std::uint8_t> scratch_;
};

// JSON text read by RFC 8259's grammar with nlohmann's parser's rules, handing its values to a
// PackingHandler: strings must be well-formed UTF-8 without raw control characters, \u escapes
// pair their surrogates, an integer that fits is unsigned (no sign) or signed (a minus), any other
// number a double, and nothing but whitespace may follow the value. Strings without escapes are
// handed over in place. Every read is checked against the end of the text.
class JsonTextReader {
public:
    JsonTextReader(std::string_view text, PackingHandler& handler)
        : at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    // Only whitespace may follow the single value, so "1 2" fails.
    bool read_document() {
        if (!read_value()) return false;
        skip_whitespace();
        return at_ == end_;
    }

private:
    void skip_whitespace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Whitespace before structural characters is skipped here.
    bool take(char c) {
        skip_whitespace();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // The bounds check comes before the comparison, so a word cut off by the end of the text fails
    // instead of reading past it.
    bool take_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool read_value() {
        skip_whitespace();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return read_object();
            case '[': return read_array();
            case '"': {
                std::string_view text;
                // The handler copies the text before the next string is read. This matters when
                // the text points into text_.
                return read_string(text) && handler_.string(text);
            }
            case 't': return take_word("true") && handler_.boolean(true);
            case 'f': return take_word("false") && handler_.boolean(false);
            case 'n': return take_word("null") && handler_.null();
            // Anything else, including a stray character, goes to read_number, which refuses a
            // start that is not a digit or '-'.
            default: return read_number();
        }
    }

    bool read_object() {
        // Steps over the '{' that read_value saw.
        ++at_;
        if (!handler_.start_object()) return false;
        if (take('}')) return handler_.end_object();
        do {
            skip_whitespace();
            std::string_view key;
            // A key must be a string, so a '}' right after a comma fails and trailing commas are
            // refused.
            if (at_ == end_ || *at_ != '"' || !read_string(key) || !handler_.key(key)) return false;
            if (!take(':') || !read_value()) return false;
        } while (take(','));
        return take('}') && handler_.end_object();
    }

    bool read_array() {
        ++at_;
        if (!handler_.start_array()) return false;
        if (take(']')) return handler_.end_array();
        do {
            // A ']' after a comma reaches read_number and fails, so "[1,]" is refused.
            if (!read_value()) return false;
        } while (take(','));
        return take(']') && handler_.end_array();
    }

    // A string's contents, at the opening quote. Points into the text when nothing is escaped,
    // into a buffer of this reader otherwise.
    bool read_string(std::string_view& out) {
        const char* begin = ++at_;
        bool escaped = false;
        while (true) {
            if (at_ == end_) return false;
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') break;
            // Raw control characters are not allowed inside strings.
            if (byte < 0x20) return false;
            if (byte == '\\') {
                // Steps over the escape's first character; unescape() checks the rest.
                if (end_ - at_ < 2) return false;
                escaped = true;
                at_ += 2;
                continue;
            }
            if (byte < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t length =
                utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
            if (length == 0) return false;
            at_ += length;
        }
        // stop is the closing quote, and at_ moves past it.
        const char* stop = at_++;
        if (!escaped) {
            out = std::string_view(begin, static_cast<std::size_t>(stop - begin));
            return true;
        }
        // Escapes need decoding into text_, which the next escaped string overwrites.
        return unescape(begin, stop, out);
    }

    // Decodes the escapes of [begin, stop), whose raw bytes read_string has checked.
    bool unescape(const char* begin, const char* stop, std::string_view& out) {
        text_.clear();
        for (const char* p = begin; p < stop;) {
            if (*p != '\\') {
                const char* run = p;
                while (p < stop && *p != '\\') ++p;
                text_.append(run, static_cast<std::size_t>(p - run));
                continue;
            }
            // A backslash must be followed by its kind character before the closing quote.
            if (p + 1 >= stop) return false;
            const char kind = p[1];
            p += 2;
            switch (kind) {
                case '"': text_ += '"'; break;
                case '\\': text_ += '\\'; break;
                case '/': text_ += '/'; break;
                case 'b': text_ += '\b'; break;
                case 'f': text_ += '\f'; break;
                case 'n': text_ += '\n'; break;
                case 'r': text_ += '\r'; break;
                case 't': text_ += '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!read_hex4(p, stop, code)) return false;
                    // A low surrogate cannot start a pair.
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate first
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (stop - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
                        p += 2;
                        if (!read_hex4(p, stop, low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(code);
                    break;
                }
                default: return false;
            }
        }
        out = text_;
        return true;
    }

    // Shifts four hex digits into code, which callers start at zero. Letters match in either case
    // through | 0x20.
    static bool read_hex4(const char*& p, const char* stop, std::uint32_t& code) {
        if (stop - p < 4) return false;
        for (int i = 0; i < 4; ++i, ++p) {
            const char c = *p;
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                digit = static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
            } else {
                return false;
            }
            code = code << 4 | digit;
        }
        return true;
    }

    // Codes that reach here are at most 0x10FFFF, the largest value a surrogate pair yields, so
    // four bytes suffice. For example, 0xE9 becomes C3 A9.
    void append_utf8(std::uint32_t code) {
        if (code < 0x80) {
            text_ += static_cast<char>(code);
        } else if (code < 0x800) {
            text_ += static_cast<char>(0xC0 | code >> 6);
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text_ += static_cast<char>(0xE0 | code >> 12);
            text_ += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text_ += static_cast<char>(0xF0 | code >> 18);
            text_ += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text_ += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool read_number() {
        const char* begin = at_;
        if (at_ != end_ && *at_ == '-') ++at_;
        if (at_ == end_ || !is_digit(*at_)) return false;
        // A leading 0 takes no further digits, so "01" leaves the "1" unread and the document
        // fails.
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        bool integer = true;
        if (at_ != end_ && *at_ == '.') {
            integer = false;
            ++at_;
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integer = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        // Example: "-5" goes to number_integer and "5" to number_unsigned. "18446744073709551616"
        // overflows uint64_t and is read as a double.
        if (integer) {
            if (*begin == '-') {
                std::int64_t value = 0;
                const auto [stop, error] = std::from_chars(begin, at_, value);
                if (error == std::errc() && stop == at_) return handler_.number_integer(value);
            } else {
                std::uint64_t value = 0;
                const auto [stop, error] = std::from_chars(begin, at_, value);
                if (error == std::errc() && stop == at_) return handler_.number_unsigned(value);
            }
        }
        // A fraction, an exponent, or an integer past 64 bits: a double, rounded as strtod rounds
        // it. Past the range of doubles it is refused (JSON text has no infinity); below it, it
        // becomes what strtod makes of it, a subnormal or zero.
        double value = 0.0;
        const auto [stop, error] = std::from_chars(begin, at_, value);
        // from_chars reports overflow and underflow alike as out of range. strtod then gives
        // infinity for overflow, which isfinite refuses below, and a subnormal or zero for
        // underflow.
        if (error == std::errc::result_out_of_range) {
            const std::string token(begin, at_);
            value = std::strtod(token.c_str(), nullptr);
        } else if (error != std::errc() || stop != at_) {
            return false;
        }
        return std::isfinite(value) && handler_.number_float(value);
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    const char* at_;
    const char* end_;
    PackingHandler& handler_;
    std::string text_;  // a string with escapes, decoded
};

}  // namespace

PackedValue read_packed_value(CompactReader& in, int depth) {
    if (depth > kMaxPackedDepth) too_deep();
    // The start position lets `encoded` cover the whole value, head and contents.
    const std::size_t start = in.position();
    PackedValue value = read_packed_head(in);
    skip_contents(in, value, depth);
    value.encoded = in.consumed_since(start);
    return value;
}

// Containers are materialized from the encoded bytes, and unpack_json also refuses any bytes left
// over.
Json PackedValue::json() const { return unpack_json(encoded); }

// Follows json_same's number kinds without unpacking scalars: a packed unsigned 5 matches a signed
// Json 5, and a float never matches an integer. Arrays and objects are decoded and handed to
// json_same.
bool packed_same(const PackedValue& value, const Json& other) {
    switch (value.tag) {
        case PackedTag::Null: return other.is_null();
        case PackedTag::False:
        case PackedTag::True: return other.is_boolean() && other.get<bool>() == (value.tag == PackedTag::True);
        case PackedTag::Unsigned:
            if (other.is_number_unsigned()) return other.get<std::uint64_t>() == value.unsigned_value;
            if (other.is_number_integer()) {
                const auto v = other.get<std::int64_t>();
                return v >= 0 && static_cast<std::uint64_t>(v) == value.unsigned_value;
            }
            return false;
        case PackedTag::Integer:
            if (other.is_number_unsigned()) {
                return value.integer_value >= 0 &&
                       static_cast<std::uint64_t>(value.integer_value) == other.get<std::uint64_t>();
            }
            return other.is_number_integer() && other.get<std::int64_t>() == value.integer_value;
        case PackedTag::Float: return other.is_number_float() && other.get<double>() == value.float_value;
        case PackedTag::String: return other.is_string() && other.get_ref<const std::string&>() == value.text;
        case PackedTag::Array:
        case PackedTag::Object: return json_same(value.json(), other);
    }
    return false;
}

// Appends to out without clearing it.
void pack_json(const Json& value, std::vector<std::uint8_t>& out) {
    CompactWriter writer(out);
    encode(value, writer, 0);
}

// Returns false for any text that is not exactly one JSON value within the depth limit.
bool pack_json_text(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    // One handler per thread keeps its frame and scratch buffers across calls, and reset rebinds
    // it to this out.
    thread_local PackingHandler handler;
    handler.reset(out);
    return JsonTextReader(text, handler).read_document();
}

Json unpack_json(std::span<const std::uint8_t> bytes) {
    CompactReader in(bytes);
    Json value = decode(in, 0);
    // Unlike a plain CompactReader, bytes left after the value are an error here.
    if (in.remaining() != 0) CompactReader::refuse("bytes after the packed JSON value");
    return value;
}

std::optional<PackedValue> PackedJsonView::field(std::string_view key) const {
    // Only objects have fields; other kinds give nullopt.
    if (!is_object()) return std::nullopt;
    CompactReader in(bytes_);
    // Skips the Object tag; the count's bound matches read_packed_head's.
    in.u8();
    const std::size_t count = in.count(2);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = as_text(in.bytes_view());
        const int order = name.compare(key);
        // The value is read at depth 1 because it sits inside the top-level object.
        if (order == 0) return read_packed_value(in, 1);
        if (order > 0) return std::nullopt;  // keys ascend: it is not further on
        // A non-matching member's value must be skipped in full to reach the next key.
        read_packed_value(in, 1);
    }
    return std::nullopt;
}

PackedJson::PackedJson(const Json& value) {
    // An empty object needs no bytes: the state alone stands for it.
    if (value.is_object() && value.empty()) {
        state_ = State::EmptyObject;
        return;
    }
    // One scratch buffer per thread is reused across constructions, and assign copies out exactly
    // the packed size.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.clear();
    pack_json(value, scratch);
    assign(scratch);
}

PackedJson::PackedJson(const std::optional<Json>& value) {
    // A nullopt leaves the default-constructed state.
    if (value) *this = PackedJson(*value);
}

PackedJson PackedJson::from_packed(std::span<const std::uint8_t> bytes) {
    PackedJson out;
    out.assign(bytes);
    return out;
}

PackedJson& PackedJson::operator=(const PackedJson& other) {
    // assign replaces data_ before copying into the new buffer, so on self-assignment it would
    // copy from bytes already released. The guard returns early instead.
    if (this == &other) return *this;
    if (other.state_ == State::Packed) {
        assign(other.bytes());
    } else {
        // States other than Packed own no bytes, so only the state is copied.
        data_.reset();
        size_ = 0;
        state_ = other.state_;
    }
    return *this;
}

void PackedJson::assign(std::span<const std::uint8_t> bytes) {
    // The two-byte empty object is kept as EmptyObject whichever way it arrives, so from_packed
    // and the Json constructor agree.
    if (bytes.size() == sizeof(kEmptyObject) && std::equal(bytes.begin(), bytes.end(), kEmptyObject)) {
        data_.reset();
        size_ = 0;
        state_ = State::EmptyObject;
        return;
    }
    // An empty span is no packed value.
    if (bytes.empty()) throw Panic("a packed JSON value of no bytes");
    // size_ is 32 bits, so larger values are refused.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(format("metadata of {} bytes is larger than a record can hold", bytes.size()),
                    ErrorKind::InvalidArgument);
    }
    data_.reset(new std::uint8_t[bytes.size()]);
    std::memcpy(data_.get(), bytes.data(), bytes.size());
    size_ = static_cast<std::uint32_t>(bytes.size());
    state_ = State::Packed;
}

std::span<const std::uint8_t> PackedJson::bytes() const {
    if (state_ == State::Packed) return {data_.get(), size_};
    // Every state other than Packed reads as the empty object's bytes.
    return kEmptyObject;
}

std::optional<Json> PackedJson::to_optional() const {
    // has_value decides between returning nullopt and decoding the bytes.
    if (!has_value()) return std::nullopt;
    return json();
}

}  // namespace tavrin
