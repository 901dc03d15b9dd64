// Fuzz target: the 48-byte frame header a peer sends before anything is
// authenticated.
#include <cstddef>
#include <cstdint>

#include "core/frame.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = Frame::parse_header_prefix(ByteView(data, size));
    if (!parsed) {
        KESTRO_FUZZ_CHECK(!parsed.error().detail.empty());
        return 0;
    }
    const Frame& f = *parsed;
    KESTRO_FUZZ_CHECK(size >= Frame::kHeaderLen);
    KESTRO_FUZZ_CHECK(f.payload.empty());
    KESTRO_FUZZ_CHECK(f.declared_len <= Frame::kMaxPayload);
    KESTRO_FUZZ_CHECK(frame_kind_from_u8(static_cast<std::uint8_t>(f.kind)).has_value());
    // Writing the parsed header back gives the bytes that were read.
    const FrameAad aad = f.aad_with_len(f.declared_len);
    for (std::size_t i = 0; i < Frame::kAadLen; ++i) KESTRO_FUZZ_CHECK(aad[i] == data[i]);
    for (std::size_t i = 0; i < 16; ++i) KESTRO_FUZZ_CHECK(f.header_tag[i] == data[Frame::kAadLen + i]);
    (void)nonce_for(f.stream_id, f.seq, true);
    return 0;
}
