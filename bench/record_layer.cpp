// Record-layer throughput over loopback: sending and receiving 256 KiB
// ChunkData frames through a secure session, against the raw AEAD of the
// same suite, with the heap allocations each frame costs. Run it under
// scripts/netns-run (it opens sockets).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "crypto/registry.h"
#include "platform/socket.h"
#include "transport/session.h"
#include "transport/transfer.h"

// The replacement operator new below allocates with malloc, so free is the
// matching release; the compiler cannot see that once delete is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap allocations made by the calling thread; the benchmarks read it around
// their loops to show what one frame costs.
thread_local std::uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestro {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 256 * 1024;

bool in_private_namespace() {
    const char* v = std::getenv("KESTRO_IN_NETNS");
    return v != nullptr && std::string_view(v) == "1";
}

std::pair<platform::TcpStream, platform::TcpStream> tcp_pair() {
    auto l = platform::TcpListener::bind({platform::IpAddr::loopback_v4(), 0}).value();
    auto c = platform::TcpStream::connect(l.local_addr().value()).value();
    auto s = l.accept_wait(5s).value();
    (void)c.set_nodelay(true);
    (void)s->set_nodelay(true);
    return {std::move(c), std::move(*s)};
}

SessionKey bench_key() {
    SessionKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}

// Protocol-2 sessions, as engines speak them: the sealing side is the
// dialler, the opening side the responder (it settles on its first record).
SecureSession make_session(platform::TcpStream s, CryptoSuiteId suite, bool initiator) {
    HandshakeOutcome keys;
    keys.session_key = bench_key();
    keys.initiator_key = bench_key();
    keys.initiator_key[0] ^= 0x80;
    keys.responder_key = bench_key();
    keys.responder_key[0] ^= 0x40;
    return SecureSession::negotiated(std::move(s), provider_for(suite), suite, ChannelKind::LanDirect, keys, initiator,
                                     Frame::kVersion);
}

void report(benchmark::State& state, std::uint64_t allocations) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// The ceiling: sealing / opening 256 KiB through the port, nothing else.
void BM_RawSeal(benchmark::State& state) {
    const auto suite = static_cast<CryptoSuiteId>(state.range(0));
    const auto p = provider_for(suite);
    const SessionKey key = bench_key();
    const Bytes plain(kChunk, 0x42), nonce(12, 1), aad(32, 2);
    Bytes out;
    out.reserve(kChunk + 16);
    for (auto _ : state) {
        out.clear();
        (void)p.aead->seal(key, nonce, aad, plain, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}

void BM_RawOpen(benchmark::State& state) {
    const auto suite = static_cast<CryptoSuiteId>(state.range(0));
    const auto p = provider_for(suite);
    const SessionKey key = bench_key();
    const Bytes plain(kChunk, 0x42), nonce(12, 1), aad(32, 2);
    Bytes sealed;
    (void)p.aead->seal(key, nonce, aad, plain, sealed);
    for (auto _ : state) {
        auto r = p.aead->open(key, nonce, aad, sealed);
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}

// The transport alone: 4 + 256 KiB + 64 bytes written as a record would be,
// no sealing, drained raw by the peer. What the socket layer costs.
void BM_RawTcpWrite(benchmark::State& state) {
    if (!in_private_namespace()) {
        state.SkipWithError("opens sockets: run under scripts/netns-run");
        return;
    }
    auto [a, b] = tcp_pair();
    std::thread drain([peer = std::move(b)]() mutable {
        Bytes sink(1 << 20);
        while (true) {
            auto n = peer.read_some(sink);
            if (!n || *n == 0) break;
        }
    });
    const Bytes prefix(4, 0), block(48 + kChunk + 4 + 16, 0x37);
    for (auto _ : state) {
        if (!a.write_all2(prefix, block)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
    (void)a.shutdown();
    drain.join();
}

// Send side: the session seals and writes; the peer only drains raw bytes,
// so the sender is what is measured.
void BM_SessionSend(benchmark::State& state) {
    if (!in_private_namespace()) {
        state.SkipWithError("opens sockets: run under scripts/netns-run");
        return;
    }
    const auto suite = static_cast<CryptoSuiteId>(state.range(0));
    auto [a, b] = tcp_pair();
    SecureSession sender = make_session(std::move(a), suite, true);
    std::atomic<bool> done{false};
    std::thread drain([&, peer = std::move(b)]() mutable {
        Bytes sink(1 << 20);
        while (true) {
            auto n = peer.read_some(sink);
            if (!n || *n == 0) break;
        }
    });
    ChunkPayload payload(kChunk);
    auto area = payload.chunk_area(kChunk);
    std::fill(area.begin(), area.end(), std::uint8_t{0x37});
    std::uint32_t index = 0;
    const std::uint64_t before = t_allocations;
    for (auto _ : state) {
        if (!send_chunk(sender, index++, payload)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    const std::uint64_t allocs = t_allocations - before;
    report(state, allocs);
    (void)sender.stream().shutdown();
    drain.join();
    done = true;
}

// Receive side: records sealed beforehand are written raw by a helper
// thread; the session reads, authenticates and decrypts them in its own
// buffer.
void BM_SessionRecv(benchmark::State& state) {
    if (!in_private_namespace()) {
        state.SkipWithError("opens sockets: run under scripts/netns-run");
        return;
    }
    const auto suite = static_cast<CryptoSuiteId>(state.range(0));
    constexpr int kBatch = 64;  // 16 MiB of records, replayed into fresh sessions

    // Seal kBatch frames once, capturing the bytes a sender writes.
    std::vector<Bytes> records;
    {
        auto [a, b] = tcp_pair();
        SecureSession s = make_session(std::move(a), suite, true);
        std::thread t([&] {
            ChunkPayload payload(kChunk);
            auto area = payload.chunk_area(kChunk);
            std::fill(area.begin(), area.end(), std::uint8_t{0x37});
            for (int i = 0; i < kBatch; ++i) (void)send_chunk(s, static_cast<std::uint32_t>(i), payload);
        });
        for (int i = 0; i < kBatch; ++i) {
            Bytes rec(4 + 48 + kChunk + 4 + 16);
            (void)b.read_exact(rec);
            records.push_back(std::move(rec));
        }
        t.join();
    }

    std::uint64_t allocs = 0;
    std::int64_t frames = 0;
    while (state.KeepRunningBatch(kBatch)) {
        state.PauseTiming();
        auto [w, r] = tcp_pair();
        SecureSession receiver = make_session(std::move(r), suite, false);
        std::thread writer([&, out = std::move(w)]() mutable {
            for (const auto& rec : records) {
                if (!out.write_all(rec)) break;
            }
        });
        state.ResumeTiming();
        const std::uint64_t before = t_allocations;
        for (int i = 0; i < kBatch; ++i) {
            // The form a file's chunks are received in.
            auto f = receiver.recv_in_place();
            if (!f) {
                state.SkipWithError("recv failed");
                break;
            }
            benchmark::DoNotOptimize(f->payload.data());
        }
        allocs += t_allocations - before;
        frames += kBatch;
        state.PauseTiming();
        writer.join();
        state.ResumeTiming();
    }
    report(state, allocs);
}

// The receiving socket path by itself: the same records read prefix and
// body into one reused buffer, nothing opened. Session receive minus this is
// what the record layer adds to the AEAD.
void BM_RawTcpRead(benchmark::State& state) {
    if (!in_private_namespace()) {
        state.SkipWithError("opens sockets: run under scripts/netns-run");
        return;
    }
    constexpr int kBatch = 64;
    const Bytes record(4 + 48 + kChunk + 4 + 16, 0x37);
    Bytes buf(record.size());
    while (state.KeepRunningBatch(kBatch)) {
        state.PauseTiming();
        auto [w, r] = tcp_pair();
        std::thread writer([&, out = std::move(w)]() mutable {
            for (int i = 0; i < kBatch; ++i) {
                if (!out.write_all(record)) break;
            }
        });
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            if (!r.read_exact(std::span(buf).first(4)) || !r.read_exact(std::span(buf).subspan(4))) {
                state.SkipWithError("read failed");
                break;
            }
            benchmark::DoNotOptimize(buf.data());
        }
        state.PauseTiming();
        writer.join();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}

// Both ends at once, sender and receiver on their own threads: the rate a
// transfer can actually reach, bounded by the slower side.
void BM_SessionPipeline(benchmark::State& state) {
    if (!in_private_namespace()) {
        state.SkipWithError("opens sockets: run under scripts/netns-run");
        return;
    }
    const auto suite = static_cast<CryptoSuiteId>(state.range(0));
    auto [a, b] = tcp_pair();
    SecureSession sender = make_session(std::move(a), suite, true);
    SecureSession receiver = make_session(std::move(b), suite, false);
    std::thread rx([&] {
        while (true) {
            auto f = receiver.recv_in_place();
            if (!f || f->frame.kind == FrameKind::Close) break;
        }
    });
    ChunkPayload payload(kChunk);
    auto area = payload.chunk_area(kChunk);
    std::fill(area.begin(), area.end(), std::uint8_t{0x37});
    std::uint32_t index = 0;
    for (auto _ : state) {
        if (!send_chunk(sender, index++, payload)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    (void)sender.send(FrameKind::Close, kControlStream, {});
    rx.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}

// Suite 0 = international (the goal applies to it), 1 = GM.
BENCHMARK(BM_RawSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_RawOpen)->Arg(0)->Arg(1);
BENCHMARK(BM_RawTcpWrite)->UseRealTime();
BENCHMARK(BM_RawTcpRead)->UseRealTime();
BENCHMARK(BM_SessionSend)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SessionRecv)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SessionPipeline)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kestro
