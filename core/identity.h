// Not the device identity (that is engine/gui.h's LocalIdentity): the
// 8-digit account number the Hub uses, and its reserved ranges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro {

bool is_reserved(std::uint32_t value);

class KestroNumber {
public:
    // `new` in the wire vocabulary; C++ reserves that word.
    static Result<KestroNumber> make(std::uint32_t value);
    // Reads a number a person typed: trims, drops inner '-' and ' '.
    static Result<KestroNumber> parse(std::string_view text);

    std::uint32_t value() const { return value_; }
    std::string as_str() const;
    std::string grouped() const;  // "23 456 789"
    std::string display() const { return as_str(); }

    bool operator==(const KestroNumber&) const = default;
    auto operator<=>(const KestroNumber&) const = default;

private:
    explicit KestroNumber(std::uint32_t v) : value_(v) {}
    std::uint32_t value_;
};

}  // namespace kestro
