/*
 * Parses JSON text into a tree of Json values by recursive descent and gives tests typed access to
 * it, along with hex conversion in both directions. The parser moves one position through the text
 * and fills the private fields of each Json directly, setting the kind that goes with them.
 * Malformed input ends in an exception, which nothing here catches, so a test fails at the parse.
 * The scalar getters do not check the kind, whereas lookup by key or index throws when there is
 * nothing to return.
 */
#include "support/json.hpp"

#include <stdexcept>

#include "core/files.hpp"
#include "core/strings.hpp"

namespace veilcast::test {

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // The text must hold exactly one value, with white space allowed around it: "1 2" fails with
    // trailing characters at 2.
    Json document() {
        Json value = parse_value();
        skip_space();
        if (pos_ != text_.size()) fail("trailing characters");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(pos_));
    }
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Moves forward on a match and otherwise leaves the position alone, so callers can try
    // alternatives in turn. Near the end substr returns a shorter view, which simply compares
    // unequal.
    bool consume(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    Json parse_value() {
        skip_space();
        if (pos_ >= text_.size()) fail("unexpected end");
        Json value;
        const char c = text_[pos_];
        if (c == '{') {
            value.kind_ = Json::Kind::Object;
            ++pos_;
            skip_space();
            // The empty object is accepted here, before the loop. Inside the loop a key must
            // follow each comma, so {"a":1,} fails with "expected string".
            if (consume("}")) return value;
            for (;;) {
                skip_space();
                std::string key = parse_string();
                skip_space();
                if (!consume(":")) fail("expected ':'");
                // emplace keeps the entry already there, so for {"a":1,"a":2} the member stays 1,
                // though the second value is still parsed.
                value.object_.emplace(std::move(key), parse_value());
                skip_space();
                if (consume("}")) return value;
                if (!consume(",")) fail("expected ','");
            }
        }
        if (c == '[') {
            value.kind_ = Json::Kind::Array;
            ++pos_;
            skip_space();
            // As with objects, only an empty array may close here; in [1,] the bracket after the
            // comma reaches parse_value and fails as an unexpected character.
            if (consume("]")) return value;
            for (;;) {
                value.array_.push_back(parse_value());
                skip_space();
                if (consume("]")) return value;
                if (!consume(",")) fail("expected ','");
            }
        }
        if (c == '"') {
            value.kind_ = Json::Kind::String;
            value.string_ = parse_string();
            return value;
        }
        if (consume("true")) {
            value.kind_ = Json::Kind::Bool;
            value.bool_ = true;
            return value;
        }
        if (consume("false")) {
            value.kind_ = Json::Kind::Bool;
            return value;
        }
        // null sets no field, so the value is returned as it was constructed.
        if (consume("null")) return value;
        const std::size_t start = pos_;
        // Collects the run of characters a number can contain and leaves the conversion to stod:
        // from "-1.5e3," it takes "-1.5e3", giving -1500. An empty run means that no kind of value
        // starts here.
        while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
        }
        if (start == pos_) fail("unexpected character");
        value.kind_ = Json::Kind::Number;
        value.number_ = std::stod(std::string(text_.substr(start, pos_ - start)));
        return value;
    }
    std::string parse_string() {
        if (!consume("\"")) fail("expected string");
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("bad escape");
            c = text_[pos_++];
            switch (c) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (pos_ + 4 > text_.size()) fail("bad \\u escape");
                    char32_t code = static_cast<char32_t>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
                    pos_ += 4;
                    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        const auto low =
                            static_cast<char32_t>(std::stoul(std::string(text_.substr(pos_ + 2, 4)), nullptr, 16));
                        pos_ += 6;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                // Covers the quote, the backslash and the slash, which stand for themselves after
                // a backslash.
                default: out += c;
            }
        }
        if (!consume("\"")) fail("unterminated string");
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

Json Json::parse(std::string_view text) { return JsonParser(text).document(); }

Json Json::parse_file(const std::string& path) {
    auto contents = read_file(path);
    if (!contents) throw std::runtime_error(contents.error().message);
    // The view points into contents, which outlives the parse; strings are copied into the tree,
    // so the result does not depend on the buffer.
    return parse(std::string_view(reinterpret_cast<const char*>(contents->data()), contents->size()));
}

// False for anything but an object, so it can guard a lookup that would otherwise throw.
bool Json::has(const std::string& key) const { return kind_ == Kind::Object && object_.count(key) > 0; }

const Json& Json::operator[](const std::string& key) const {
    const auto found = object_.find(key);
    if (kind_ != Kind::Object || found == object_.end()) throw std::runtime_error("json: no member " + key);
    return found->second;
}

// at() throws std::out_of_range past the end, which includes any index into a value that is not an
// array, as its list is empty.
const Json& Json::operator[](std::size_t index) const { return array_.at(index); }
// Members for an object, elements for an array, and 0 for a scalar.
std::size_t Json::size() const { return kind_ == Kind::Object ? object_.size() : array_.size(); }
const std::vector<Json>& Json::items() const { return array_; }
const std::map<std::string, Json>& Json::members() const { return object_; }
const std::string& Json::str() const { return string_; }
double Json::number() const { return number_; }
// Drops the fraction, so 2.9 gives 2. The number was held as a double, so integers beyond 2^53 may
// already be rounded.
long long Json::integer() const { return static_cast<long long>(number_); }
bool Json::boolean() const { return bool_; }
Bytes Json::hex() const { return from_hex(string_); }

Bytes from_hex(std::string_view hex) {
    // With an odd length the last substr would yield one digit and pass as a whole byte. "0aff"
    // becomes the two bytes 0x0a and 0xff.
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        // High half first: 0xaf gives index 10, 'a', then 15, 'f'. The output is lower case, two
        // digits per byte.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace veilcast::test
