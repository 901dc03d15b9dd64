// The few primitives the Hub stand-in needs: random bytes, SHA-256 of bytes
// and of files, and salted PBKDF2-HMAC-SHA256 password hashes.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace standin {

// Cryptographically secure random bytes; empty only if the OS source fails.
QByteArray random_bytes(int count);

// Lowercase hexadecimal SHA-256 of the bytes.
QString sha256_hex(const QByteArray& data);

// Lowercase hexadecimal SHA-256 of a file read in pieces, or nothing when
// the file cannot be read.
std::optional<QString> sha256_file_hex(const QString& path);

// PBKDF2-HMAC-SHA256 with a 32-byte output, in lowercase hexadecimal.
QString pbkdf2_hex(const QString& password, const QByteArray& salt, int iterations);

// Equality of two texts whose time does not depend on where they differ.
bool equal_constant_time(const QString& a, const QString& b);

}  // namespace standin
