// SHA-256 of our own for the transfer path's hot loops: the processor's SHA
// extensions when it has them, and two independent streams compressed side
// by side, so that a file's digest and its chunks' digests cost little more
// than one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/chunk.h"
#include "core/crypto_port.h"
#include "core/error.h"

namespace kestro::sha256 {

using State = std::array<std::uint32_t, 8>;

// The processor has the SHA extensions; otherwise everything here still
// works, in portable code much slower than the library's digest, so callers
// keep the library's digest in that case.
bool accelerated();

// Compresses `blocks` 64-byte blocks into `state`.
void compress(State& state, const std::uint8_t* data, std::size_t blocks);
// Two independent streams of `blocks` blocks each, interleaved.
void compress2(State& a, const std::uint8_t* data_a, State& b, const std::uint8_t* data_b, std::size_t blocks);
// The portable form `compress` falls back to.
void compress_portable(State& state, const std::uint8_t* data, std::size_t blocks);

// One SHA-256 computation fed in pieces.
class Stream {
public:
    Stream() { reset(); }
    void reset();
    void update(ByteView data);
    Digest32 finish();

private:
    friend std::size_t hash_first_chunk(Stream& s, ByteView data, const ChunkerConfig& config);
    friend std::size_t hash2_first_chunk(Stream& a, Stream& b, ByteView data, const ChunkerConfig& config);
    friend void update_two(Stream& a, ByteView for_a, Stream& b, ByteView for_b);
    // Tops the partial block up from `data`; gives how many bytes it took.
    std::size_t top_up(ByteView data);

    State h_{};
    std::array<std::uint8_t, 64> buf_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

// Feeds the same bytes to both streams, compressing their blocks side by
// side (each stream keeps its own block phase).
void update_both(Stream& a, Stream& b, ByteView data);
// Feeds `for_a` to `a` and `for_b` to `b`, compressing as many blocks of the
// two side by side as both have; the longer one's extra blocks go alone.
void update_two(Stream& a, ByteView for_a, Stream& b, ByteView for_b);

// The length of the first chunk of `data`, exactly as `first_chunk_len`
// finds it, with those bytes fed to `s`: the chunker's scan and the hashing
// of the bytes already known to belong to the chunk run side by side.
std::size_t hash_first_chunk(Stream& s, ByteView data, const ChunkerConfig& config);
// The same feeding the chunk's bytes to two streams (the file's digest and
// the chunk's own), their blocks compressed side by side; the streams may be
// at any block phase.
std::size_t hash2_first_chunk(Stream& a, Stream& b, ByteView data, const ChunkerConfig& config);

// For tests: while set, `accelerated()` answers false, so the portable path
// is exercised on processors that have the extensions too. Results are the
// same either way; only the speed changes.
void force_portable_for_tests(bool on);

}  // namespace kestro::sha256
