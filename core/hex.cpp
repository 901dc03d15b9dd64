// Lowercase hex text for binary values: identity keys, device ids, and the
// free texts the state files store.
#include "core/hex.h"

#include "core/text.h"

namespace kestro {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    std::string_view t = trim_unicode_space(text);
    if (t.size() % 2 != 0) return std::nullopt;
    Bytes out(t.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(t[2 * i]);
        int lo = hex_value(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace kestro
