// KestroNumber validation and formatting.
#include "core/identity.h"

#include <array>
#include <cstdio>

#include "core/text.h"

namespace kestro {

namespace {
constexpr std::uint32_t kMin = 10000000;
constexpr std::uint32_t kMax = 99999999;
constexpr std::array<std::uint32_t, 8> kVanity = {10101010, 11000000, 12345678, 20202020,
                                                  66666666, 87654321, 88888888, 99999999};
}  // namespace

bool is_reserved(std::uint32_t value) {
    if (value >= 10000000 && value <= 10009999) return true;
    if (value % 11111111 == 0) return true;
    for (auto v : kVanity) {
        if (v == value) return true;
    }
    return false;
}

Result<KestroNumber> KestroNumber::make(std::uint32_t value) {
    if (value < kMin || value > kMax) {
        return fail(KestroError::invalid_argument("数字号必须为 " + std::to_string(kMin) + " ~ " +
                                                  std::to_string(kMax) + " 之间的 8 位整数，实际 " +
                                                  std::to_string(value)));
    }
    if (is_reserved(value)) {
        return fail(KestroError::invalid_argument("数字号 " + std::to_string(value) +
                                                  " 位于保留号段，不可分配"));
    }
    return KestroNumber(value);
}

Result<KestroNumber> KestroNumber::parse(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    std::string digits;
    for (char c : trimmed) {
        if (c != '-' && c != ' ') digits.push_back(c);
    }
    bool ok = digits.size() == 8;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) {
        return fail(KestroError::invalid_argument("数字号格式非法：应为 8 位数字，实际 \"" +
                                                  std::string(text) + "\""));
    }
    return make(static_cast<std::uint32_t>(std::stoul(digits)));
}

std::string KestroNumber::as_str() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u", static_cast<unsigned>(value_));
    return buf;
}

std::string KestroNumber::grouped() const {
    std::string s = as_str();
    return s.substr(0, 2) + " " + s.substr(2, 3) + " " + s.substr(5, 3);
}

}  // namespace kestro
