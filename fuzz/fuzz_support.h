// Shared pieces of the fuzz targets: a scratch folder for the file loaders,
// a local socket pair standing in for a TCP connection, a fixed session key,
// and the check that stops a run when an invariant breaks.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/socket.h"
#include "transport/session.h"

namespace kestro::fuzz {

namespace fs = std::filesystem;

// An invariant of the code under test broke: report and abort so that
// libFuzzer keeps the input.
#define KESTRO_FUZZ_CHECK(cond)                                                        \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// One folder per process under the system's temporary folder, removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "kestro-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline const fs::path& scratch() {
    static ScratchDir dir;
    return dir.path();
}

inline void write_bytes(const fs::path& p, const std::uint8_t* data, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two connected stream sockets of the local domain: no network is touched.
inline std::pair<platform::TcpStream, platform::TcpStream> local_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Room for a whole fuzz input, so the writer never waits for the reader.
    int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return {platform::TcpStream::adopt(platform::SocketHandle(fds[0])),
            platform::TcpStream::adopt(platform::SocketHandle(fds[1]))};
}

// The key the seed generator seals its records with, so that seeds carry
// frames that authenticate.
inline SessionKey fixed_key() {
    SessionKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    return key;
}

// Inputs that go through a socket pair in one piece stay below this.
inline constexpr std::size_t kMaxPipedInput = 96 * 1024;

}  // namespace kestro::fuzz
