// Recursive-descent JSON reader with a nesting limit, and the string escaper.
#include "cli/json.h"

#include <charconv>
#include <cstdio>

namespace kestro::cli {

namespace {

const std::string kEmptyString;
const JsonArray kEmptyArray;
const JsonObject kEmptyObject;
const JsonValue kNull;

constexpr int kMaxDepth = 64;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::expected<JsonValue, std::string> document() {
        auto v = value(0);
        if (!v) return v;
        skip_blanks();
        if (pos_ != s_.size()) return fail("多余的内容");
        return v;
    }

private:
    std::unexpected<std::string> fail(const char* what) const {
        return std::unexpected(std::string("JSON 无法解析：") + what + "（位置 " + std::to_string(pos_) + "）");
    }

    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::expected<JsonValue, std::string> value(int depth) {
        if (depth > kMaxDepth) return fail("嵌套过深");
        skip_blanks();
        if (pos_ >= s_.size()) return fail("意外的结尾");
        char c = s_[pos_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return JsonValue(std::move(*s));
        }
        if (literal("true")) return JsonValue(true);
        if (literal("false")) return JsonValue(false);
        if (literal("null")) return JsonValue();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("意外的字符");
    }

    std::expected<JsonValue, std::string> object(int depth) {
        ++pos_;  // '{'
        JsonObject out;
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return JsonValue(std::move(out));
        }
        while (true) {
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("缺少键名");
            auto key = string();
            if (!key) return std::unexpected(key.error());
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("缺少冒号");
            ++pos_;
            auto v = value(depth + 1);
            if (!v) return v;
            out.emplace_back(std::move(*key), std::move(*v));
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return JsonValue(std::move(out));
            }
            return fail("对象未正确结束");
        }
    }

    std::expected<JsonValue, std::string> array(int depth) {
        ++pos_;  // '['
        JsonArray out;
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return JsonValue(std::move(out));
        }
        while (true) {
            auto v = value(depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return JsonValue(std::move(out));
            }
            return fail("数组未正确结束");
        }
    }

    std::expected<JsonValue, std::string> number() {
        const std::size_t start = pos_;
        auto digits = [&] {
            std::size_t n = 0;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
            return n;
        };
        if (s_[pos_] == '-') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return fail("数字格式不正确");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return fail("数字格式不正确");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) return fail("数字格式不正确");
        }
        double d = 0;
        auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, d);
        if (ec != std::errc() || end != s_.data() + pos_) return fail("数字超出范围");
        return JsonValue(d);
    }

    bool hex4(unsigned& out) {
        if (pos_ + 4 > s_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::expected<std::string, std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) return fail("字符串未结束");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return fail("字符串含控制字符");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return fail("字符串未结束");
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return fail("\\u 转义不正确");
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("孤立的代理项");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("孤立的代理项");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("未知的转义");
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

const std::string& JsonValue::str() const {
    auto* p = std::get_if<std::string>(&v_);
    return p ? *p : kEmptyString;
}

double JsonValue::num() const {
    auto* p = std::get_if<double>(&v_);
    return p ? *p : 0.0;
}

bool JsonValue::boolean() const {
    auto* p = std::get_if<bool>(&v_);
    return p ? *p : false;
}

const JsonArray& JsonValue::array() const {
    auto* p = std::get_if<JsonArray>(&v_);
    return p ? *p : kEmptyArray;
}

const JsonObject& JsonValue::object() const {
    auto* p = std::get_if<JsonObject>(&v_);
    return p ? *p : kEmptyObject;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
    for (const auto& [k, v] : object()) {
        if (k == key) return v;
    }
    return kNull;
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) { return Reader(text).document(); }

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kestro::cli
