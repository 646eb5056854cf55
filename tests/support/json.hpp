// A small JSON reader for the test vectors (Wycheproof, protocol known answers).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace veilcast::test {

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    static Json parse(std::string_view text);  // throws std::runtime_error on malformed input
    static Json parse_file(const std::string& path);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool has(const std::string& key) const;

    const Json& operator[](const std::string& key) const;  // throws when absent
    const Json& operator[](std::size_t index) const;
    std::size_t size() const;
    const std::vector<Json>& items() const;
    const std::map<std::string, Json>& members() const;

    const std::string& str() const;
    double number() const;
    long long integer() const;
    bool boolean() const;
    // A hex string as bytes.
    Bytes hex() const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> array_;
    std::map<std::string, Json> object_;
    friend class JsonParser;
};

Bytes from_hex(std::string_view hex);
std::string to_hex(ByteView bytes);

}  // namespace veilcast::test
