// The one error type of the core and engine, and the Result alias every
// fallible operation returns. Errors are values; nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kestro {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class ErrorKind {
    Protocol,
    Chunk,
    Resume,
    Pairing,
    SasMismatch,
    Discovery,
    Session,
    Policy,
    InvalidArgument,
    Io,
};

struct KestroError {
    ErrorKind kind;
    std::string detail;  // empty for SasMismatch

    // The text the user finally reads: a fixed prefix plus the detail.
    std::string display() const;

    static KestroError protocol(std::string d) { return {ErrorKind::Protocol, std::move(d)}; }
    static KestroError chunk(std::string d) { return {ErrorKind::Chunk, std::move(d)}; }
    static KestroError resume(std::string d) { return {ErrorKind::Resume, std::move(d)}; }
    static KestroError pairing(std::string d) { return {ErrorKind::Pairing, std::move(d)}; }
    static KestroError sas_mismatch() { return {ErrorKind::SasMismatch, {}}; }
    static KestroError discovery(std::string d) { return {ErrorKind::Discovery, std::move(d)}; }
    static KestroError session(std::string d) { return {ErrorKind::Session, std::move(d)}; }
    static KestroError policy(std::string d) { return {ErrorKind::Policy, std::move(d)}; }
    static KestroError invalid_argument(std::string d) { return {ErrorKind::InvalidArgument, std::move(d)}; }
    static KestroError io(std::string d) { return {ErrorKind::Io, std::move(d)}; }

    // An OS-level failure (file, folder or socket) as `Io` with the
    // platform's own description.
    static KestroError from_errno(int err);
    static KestroError from_error_code(const std::error_code& ec);

    bool operator==(const KestroError&) const = default;
};

template <class T>
using Result = std::expected<T, KestroError>;
using Status = std::expected<void, KestroError>;

inline std::unexpected<KestroError> fail(KestroError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<KestroError> fail(ErrorKind kind, std::string detail) {
    return std::unexpected(KestroError{kind, std::move(detail)});
}

// Bytes <-> text views without copying semantics surprises.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kestro
