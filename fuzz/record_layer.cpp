// Fuzz target: the record layer's receive side over arbitrary bytes from
// the peer: length prefix, header checks, both authentications and the
// per-stream sequence rule, record after record until the bytes run out.
#include <cstddef>
#include <cstdint>

#include "crypto/registry.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::kMaxPipedInput) return 0;
    // The first byte picks the suite, so both ciphers' open paths are reached.
    const CryptoSuiteId suite = (data[0] & 1) != 0 ? CryptoSuiteId::Gm : CryptoSuiteId::International;
    auto [peer, mine] = fuzz::local_pair();
    if (!peer.write_all(ByteView(data + 1, size - 1))) return 0;
    (void)peer.shutdown();
    SecureSession session =
        SecureSession::make(std::move(mine), provider_for(suite), suite, ChannelKind::LanDirect, fuzz::fixed_key());
    for (;;) {
        auto frame = session.recv();
        if (!frame) {
            KESTRO_FUZZ_CHECK(!frame.error().detail.empty());
            break;
        }
        KESTRO_FUZZ_CHECK(frame->payload.size() <= Frame::kMaxPayload);
        const auto last = session.last_recv_seq(frame->stream_id);
        KESTRO_FUZZ_CHECK(last && *last == frame->seq);
    }
    return 0;
}
