/*
 * Turns a query string into a QueryNode tree and prints a tree back as a compact string. The
 * parser lexes one lexeme at a time and parses by recursive descent. The Parser holds the current
 * lexeme, its byte offset and its text as shared state; advance() refreshes that state, and each
 * parse function reads it and calls advance() to consume. Words and phrases go through tokenize
 * with the chosen preset as they are parsed, so the leaves hold tokens rather than raw text. Every
 * syntax error throws through fail, giving the byte offset where the offending lexeme began.
 */
#include "text/query.hpp"

#include "core/error.hpp"

namespace tavrin::text {

namespace {

using catalog::TokenizerPreset;

// Tests for exactly the six standard white-space characters by comparison, so the result depends
// on neither the locale nor the signedness of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Offsets count bytes of the query as given, so for `cats )` the error points at byte 5, where the
// ')' stands.
[[noreturn]] void fail(std::string_view what, std::size_t at) {
    throw Error(format("Invalid text query: {} (at byte {})", what, at), ErrorKind::InvalidArgument);
}

enum class Lexeme : std::uint8_t { End, Word, Phrase, Open, Close, Minus, Or, And, Not };

// Recursive descent over the lexemes, one lexeme of lookahead. Grammar:
//   query   = or END
//   or      = and ("OR" and)*
//   and     = clause (["AND"] clause)*
//   clause  = ("-" | "NOT") primary | primary
//   primary = WORD | PHRASE | "(" or ")"
class Parser {
public:
    // Calling advance() here primes the one-lexeme lookahead, so every parse function can inspect
    // lexeme_ before consuming anything.
    Parser(std::string_view query, TokenizerPreset preset) : query_(query), preset_(preset) { advance(); }

    std::optional<QueryNode> parse_query() {
        std::optional<QueryNode> root = parse_or();
        // After parse_or the lexeme can only be End or Close, and a Close at top level has no
        // group to end.
        if (lexeme_ == Lexeme::Close) fail("')' without a matching '('", lexeme_at_);
        return root;
    }

private:
    // None when no clause starts here (the caller decides whether that is an error).
    std::optional<QueryNode> parse_or() {
        std::optional<QueryNode> first = parse_and();
        // parse_and returns none only when it consumed nothing, so a leading OR, as in `OR b`, is
        // reported at byte 0.
        if (!first) {
            if (lexeme_ == Lexeme::Or) fail("OR needs a clause on each side", lexeme_at_);
            return std::nullopt;
        }
        // A single branch is returned unwrapped, so every Any node has at least two children.
        if (lexeme_ != Lexeme::Or) return first;
        QueryNode any;
        any.kind = QueryNode::Kind::Any;
        any.children.push_back(std::move(*first));
        while (lexeme_ == Lexeme::Or) {
            // The OR's own offset is saved before advancing, so `a OR` reports byte 2 rather than
            // the end of the query.
            const std::size_t at = lexeme_at_;
            advance();
            std::optional<QueryNode> next = parse_and();
            if (!next) fail("OR needs a clause on each side", at);
            any.children.push_back(std::move(*next));
        }
        return any;
    }

    std::optional<QueryNode> parse_and() {
        QueryNode all;
        all.kind = QueryNode::Kind::All;
        // Read only when exclusions exist but no positive clause does, so `-a -b` reports the
        // first '-', at byte 0.
        std::size_t first_exclusion_at = 0;
        while (lexeme_ != Lexeme::End && lexeme_ != Lexeme::Close && lexeme_ != Lexeme::Or) {
            const std::size_t at = lexeme_at_;
            if (lexeme_ == Lexeme::And) {
                advance();
                // AND adds nothing to the node; it only requires a clause collected before it and
                // one starting after it, so `AND a`, `a AND` and `a AND OR b` all fail.
                if ((all.children.empty() && all.excluded.empty()) || !starts_clause(lexeme_)) {
                    fail("AND needs a clause on each side", at);
                }
                continue;
            }
            if (lexeme_ == Lexeme::Minus || lexeme_ == Lexeme::Not) {
                advance();
                if (!starts_primary(lexeme_)) fail("'-' and NOT must be followed by a word, phrase or group", at);
                if (all.excluded.empty()) first_exclusion_at = at;
                // Exclusions sit beside the positive clauses in the same All node, so `a -b c`
                // gives children a and c and excluded b.
                all.excluded.push_back(parse_primary());
                continue;
            }
            all.children.push_back(parse_primary());
        }
        if (all.children.empty() && all.excluded.empty()) return std::nullopt;
        if (all.children.empty()) {
            fail("an exclusion needs a word, phrase or group beside it to exclude from", first_exclusion_at);
        }
        // A lone positive clause is returned unwrapped, so a plain `a` yields a Tokens node rather
        // than an All holding one child.
        if (all.children.size() == 1 && all.excluded.empty()) return std::move(all.children.front());
        return all;
    }

    QueryNode parse_primary() {
        QueryNode node;
        switch (lexeme_) {
            case Lexeme::Word:
            case Lexeme::Phrase:
                // The kind stays at its default of Tokens. The tokens come from text_, which
                // advance or read_phrase filled for this lexeme, and the list may come out empty.
                tokenize(preset_, text_, node.tokens);
                advance();
                return node;
            case Lexeme::Open: {
                const std::size_t at = lexeme_at_;
                // depth_ counts the groups open on the current path. It is raised before the
                // check, so with a limit of 32 the 33rd nested '(' fails, and it is lowered only
                // after the matching ')'.
                if (++depth_ > kMaxQueryNesting) fail("parentheses nested more than 32 levels deep", at);
                advance();
                std::optional<QueryNode> inner = parse_or();
                if (!inner) {
                    // A group that closes at once is reported as empty; one that runs into the end
                    // of the query is reported as unmatched.
                    if (lexeme_ == Lexeme::Close) fail("empty group '()'", at);
                    fail("'(' without a matching ')'", at);
                }
                if (lexeme_ != Lexeme::Close) fail("'(' without a matching ')'", at);
                advance();
                --depth_;
                return std::move(*inner);
            }
            default: break;
        }
        // Unreachable from the callers: parse_and falls through to its last branch only on Word,
        // Phrase or Open, and its exclusion branch checks starts_primary first.
        throw Panic("parse_primary called on a lexeme that starts no clause");
    }

    static bool starts_primary(Lexeme l) { return l == Lexeme::Word || l == Lexeme::Phrase || l == Lexeme::Open; }
    static bool starts_clause(Lexeme l) { return starts_primary(l) || l == Lexeme::Minus || l == Lexeme::Not; }

    // Reads the next lexeme into lexeme_, lexeme_at_ and (words and phrases) text_.
    void advance() {
        while (pos_ < query_.size() && is_space(query_[pos_])) ++pos_;
        // The offset is taken after skipping white space, so errors point at the lexeme itself.
        lexeme_at_ = pos_;
        if (pos_ == query_.size()) {
            lexeme_ = Lexeme::End;
            return;
        }
        const char c = query_[pos_];
        if (c == '(' || c == ')') {
            lexeme_ = c == '(' ? Lexeme::Open : Lexeme::Close;
            ++pos_;
            return;
        }
        if (c == '"') return read_phrase();
        // A '-' becomes Minus only when a non-space character other than ')' follows it, so a lone
        // `-` in `a - b` lexes as a word. A '-' inside `e-mail` never reaches this test because
        // word scanning does not stop at '-'.
        if (c == '-' && pos_ + 1 < query_.size() && !is_space(query_[pos_ + 1]) && query_[pos_ + 1] != ')') {
            lexeme_ = Lexeme::Minus;
            ++pos_;
            return;
        }
        const std::size_t begin = pos_;
        // A word ends at white space, a parenthesis or a quote, so `a(b)` lexes as a, (, b, ).
        while (pos_ < query_.size() && !is_space(query_[pos_]) && query_[pos_] != '(' && query_[pos_] != ')' &&
               query_[pos_] != '"') {
            ++pos_;
        }
        const std::string_view word = query_.substr(begin, pos_ - begin);
        // Operators are recognised only as the exact upper-case word, so `or` and `Not` are plain
        // words.
        lexeme_ = word == "OR" ? Lexeme::Or : word == "AND" ? Lexeme::And : word == "NOT" ? Lexeme::Not : Lexeme::Word;
        text_.assign(word);
    }

    void read_phrase() {
        const std::size_t open_at = pos_++;
        text_.clear();
        while (pos_ < query_.size()) {
            const char c = query_[pos_++];
            if (c == '"') {
                lexeme_ = Lexeme::Phrase;
                return;
            }
            if (c == '\\' && pos_ < query_.size() && (query_[pos_] == '"' || query_[pos_] == '\\')) {
                text_.push_back(query_[pos_++]);
                continue;
            }
            text_.push_back(c);
        }
        // Reached only when the query ends before the closing quote. An empty phrase `""` is
        // accepted and yields empty text.
        fail("'\"' without a closing '\"'", open_at);
    }

    // A view into the caller's string, so that string must outlive the Parser. parse_text_query
    // uses the parser within a single expression.
    std::string_view query_;
    TokenizerPreset preset_;
    std::size_t pos_ = 0;
    Lexeme lexeme_ = Lexeme::End;
    std::size_t lexeme_at_ = 0;
    std::string text_;
    std::size_t depth_ = 0;
};

void describe_into(const QueryNode& node, std::string& out) {
    if (node.kind == QueryNode::Kind::Tokens) {
        out.push_back('[');
        for (std::size_t i = 0; i < node.tokens.size(); ++i) {
            if (i > 0) out.push_back(' ');
            out.append(node.tokens[i].text).push_back('@');
            out.append(std::to_string(node.tokens[i].position));
        }
        out.push_back(']');
        return;
    }
    // Every non-Tokens kind other than All prints as OR, which covers Any. Exclusions are listed
    // after the children, each wrapped in NOT(...).
    out.append(node.kind == QueryNode::Kind::All ? "AND(" : "OR(");
    bool first = true;
    // A comma separator runs across both loops, so an All with children x and y and exclusion z
    // prints as AND(x, y, NOT(z)).
    const auto separate = [&] {
        if (!first) out.append(", ");
        first = false;
    };
    for (const QueryNode& child : node.children) {
        separate();
        describe_into(child, out);
    }
    for (const QueryNode& child : node.excluded) {
        separate();
        out.append("NOT(");
        describe_into(child, out);
        out.push_back(')');
    }
    out.push_back(')');
}

}  // namespace

std::optional<QueryNode> parse_text_query(std::string_view query, TokenizerPreset preset) {
    // An empty or all-space query makes parse_or meet End at once, which yields none.
    return Parser(query, preset).parse_query();
}

std::string describe(const QueryNode& node) {
    std::string out;
    describe_into(node, out);
    return out;
}

}  // namespace tavrin::text
