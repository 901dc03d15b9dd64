// Winsock 2 implementation of the socket wrappers. A SOCKET is kept in the
// int of SocketHandle: Windows handle values fit in 32 bits (the system
// guarantees it so that 32- and 64-bit processes can share them), and
// INVALID_SOCKET becomes -1. Winsock is started once, before the first
// socket. Handles are not inherited by child processes.
#include "platform/socket.h"

#include "platform/raw_address.h"
#include "platform/win32.h"

#include <iphlpapi.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kestro::platform {

namespace {

SOCKET sock(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

std::unexpected<KestroError> os_error(int err) { return fail(KestroError::from_errno(err)); }
std::unexpected<KestroError> wsa_error(int code) { return fail(win32::error_of(static_cast<DWORD>(code))); }
std::unexpected<KestroError> last_os_error() { return wsa_error(::WSAGetLastError()); }

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

using raw::from_raw;
using raw::RawAddr;
using raw::to_raw;

Result<SocketHandle> open_socket(const SocketAddr& a, int type) {
    start_winsock();
    const SOCKET s = ::WSASocketW(a.ip.is_v4() ? AF_INET : AF_INET6, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return last_os_error();
    }
    return SocketHandle(as_int(s));
}

Status set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(sock(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        return last_os_error();
    }
    return {};
}

// Winsock takes the timeout as a DWORD of milliseconds; 0 means no limit.
Status set_timeout_option(int fd, int name, std::optional<Millis> timeout) {
    DWORD ms = 0;
    if (timeout) {
        if (timeout->count() <= 0) {
            return os_error(EINVAL);
        }
        ms = static_cast<DWORD>(timeout->count());
    }
    if (::setsockopt(sock(fd), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
        return last_os_error();
    }
    return {};
}

Status set_nonblocking(int fd, bool on) {
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(sock(fd), FIONBIO, &mode) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> name_of(int fd, bool peer) {
    sockaddr_storage s{};
    int len = sizeof s;
    const int rc = peer ? ::getpeername(sock(fd), reinterpret_cast<sockaddr*>(&s), &len)
                        : ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&s), &len);
    if (rc != 0) {
        return last_os_error();
    }
    return from_raw(s);
}

// Waits for `events` on fd; false when the time ran out. A failed connect
// shows as POLLERR or POLLHUP, which also ends the wait.
Result<bool> wait_for(int fd, short events, Millis timeout) {
    WSAPOLLFD p{sock(fd), events, 0};
    const int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0)));
    if (rc > 0) {
        return true;
    }
    if (rc == 0) {
        return false;
    }
    return last_os_error();
}

// A receive or send that ran past SO_RCVTIMEO/SO_SNDTIMEO.
int timeout_aware(int code) { return code == WSAEWOULDBLOCK ? WSAETIMEDOUT : code; }

// Whether the socket was shut down, through this handle or a clone: a
// zero-byte send does nothing on a connected stream and fails with
// WSAESHUTDOWN once the sending side is shut.
bool shut_down(int fd) {
    return ::send(sock(fd), nullptr, 0, 0) == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN;
}

// Waits for the socket to be ready within its own SO_RCVTIMEO or
// SO_SNDTIMEO (no limit when unset) before a blocking call: Wine keeps these
// options but does not end a blocking call by them, and a silent peer must
// never block a thread for good. The wait goes in slices because a shutdown
// through a clone, the engine's way of waking a thread that waits on a
// connection, does not end a wait under Wine either: between slices a
// stream socket that was shut down is let through to the call, which then
// ends as it does on a shut socket.
Status ready_within_timeout(int fd, int option, short events, bool stream) {
    constexpr Millis kSlice{200};
    DWORD ms = 0;
    int len = sizeof ms;
    if (::getsockopt(sock(fd), SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &len) != 0) {
        return {};
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = ms == 0 ? Clock::time_point::max() : Clock::now() + Millis(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        auto ready = wait_for(fd, events, std::clamp(left, Millis(0), kSlice));
        if (!ready) return fail(ready.error());
        if (*ready || (stream && shut_down(fd))) return {};
        if (Clock::now() >= deadline) return wsa_error(WSAETIMEDOUT);
    }
}

Status finish_connect(int fd) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        return last_os_error();
    }
    if (err != 0) {
        return wsa_error(err);
    }
    return set_nonblocking(fd, false);
}

// Starts a non-blocking connect; true when it finished at once.
Result<bool> start_connect(int fd, const SocketAddr& addr) {
    const RawAddr raw = to_raw(addr);
    if (::connect(sock(fd), raw.ptr(), raw.len) == 0) {
        return true;
    }
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
        return wsa_error(code);
    }
    return false;
}

// Every IPv4 address of an interface that is up and can carry multicast.
std::vector<IpAddr> interface_addresses_v4() {
    std::vector<IpAddr> out;
    ULONG size = 16 * 1024;
    std::unique_ptr<std::uint8_t[]> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf = std::make_unique<std::uint8_t[]>(size);
        rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
    }
    if (rc != NO_ERROR) {
        return out;
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || (a->Flags & IP_ADAPTER_NO_MULTICAST) != 0) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            if (sin->sin_family != AF_INET) continue;
            std::array<std::uint8_t, 4> o{};
            std::memcpy(o.data(), &sin->sin_addr, 4);
            out.push_back(IpAddr::v4(o));
        }
    }
    return out;
}

bool is_multicast(const SocketAddr& a) { return a.ip.is_v4() && (a.ip.bytes[0] & 0xF0) == 0xE0; }

}  // namespace

// ---- SocketHandle ---------------------------------------------------------

SocketHandle& SocketHandle::operator=(SocketHandle&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void SocketHandle::reset() {
    if (fd_ >= 0) {
        ::closesocket(sock(fd_));
        fd_ = -1;
    }
}

// ---- TcpStream ------------------------------------------------------------

Result<TcpStream> TcpStream::connect(const SocketAddr& addr) {
    auto fd = open_socket(addr, SOCK_STREAM);
    if (!fd) {
        return fail(fd.error());
    }
    const RawAddr raw = to_raw(addr);
    if (::connect(sock(fd->get()), raw.ptr(), raw.len) != 0) {
        return last_os_error();
    }
    return TcpStream(std::move(*fd));
}

Result<TcpStream> TcpStream::connect_timeout(const SocketAddr& addr, Millis timeout) {
    if (timeout.count() <= 0) {
        return os_error(EINVAL);
    }
    auto fd = open_socket(addr, SOCK_STREAM);
    if (!fd) {
        return fail(fd.error());
    }
    if (auto st = set_nonblocking(fd->get(), true); !st) {
        return fail(st.error());
    }
    auto done = start_connect(fd->get(), addr);
    if (!done) {
        return fail(done.error());
    }
    if (!*done) {
        auto ready = wait_for(fd->get(), POLLWRNORM, timeout);
        if (!ready) {
            return fail(ready.error());
        }
        if (!*ready) {
            return os_error(ETIMEDOUT);
        }
    }
    if (auto st = finish_connect(fd->get()); !st) {
        return fail(st.error());
    }
    return TcpStream(std::move(*fd));
}

Result<TcpStream> TcpStream::connect_cancellable(const SocketAddr& addr, const std::atomic<bool>& cancel) {
    constexpr Millis kSlice{50};
    auto fd = open_socket(addr, SOCK_STREAM);
    if (!fd) {
        return fail(fd.error());
    }
    if (auto st = set_nonblocking(fd->get(), true); !st) {
        return fail(st.error());
    }
    auto done = start_connect(fd->get(), addr);
    if (!done) {
        return fail(done.error());
    }
    // No deadline of our own: the system's connect timeout still ends an
    // attempt that nobody answers.
    while (!*done) {
        if (cancel.load()) {
            return os_error(ECANCELED);
        }
        auto ready = wait_for(fd->get(), POLLWRNORM, kSlice);
        if (!ready) {
            return fail(ready.error());
        }
        *done = *ready;
    }
    if (auto st = finish_connect(fd->get()); !st) {
        return fail(st.error());
    }
    return TcpStream(std::move(*fd));
}

Result<TcpStream> TcpStream::try_clone() const {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(sock(fd_.get()), ::GetCurrentProcessId(), &info) != 0) {
        return last_os_error();
    }
    const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return last_os_error();
    }
    return TcpStream(SocketHandle(as_int(s)));
}

Status TcpStream::set_nodelay(bool on) { return set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Status TcpStream::set_read_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_RCVTIMEO, timeout);
}

Status TcpStream::set_write_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_SNDTIMEO, timeout);
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> out) {
    if (auto ready = ready_within_timeout(fd_.get(), SO_RCVTIMEO, POLLRDNORM, true); !ready) {
        return fail(ready.error());
    }
    const int ask = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
    const int n = ::recv(sock(fd_.get()), reinterpret_cast<char*>(out.data()), ask, 0);
    if (n >= 0) {
        return static_cast<std::size_t>(n);
    }
    return wsa_error(timeout_aware(::WSAGetLastError()));
}

Status TcpStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read_some(out.subspan(done));
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            return fail(KestroError::io("连接已被对端关闭"));
        }
        done += *n;
    }
    return {};
}

Status TcpStream::write_all(ByteView data) { return write_all2(data, {}); }

Status TcpStream::write_all2(ByteView first, ByteView second) {
    WSABUF bufs[2] = {
        {static_cast<ULONG>(first.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(first.data()))},
        {static_cast<ULONG>(second.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(second.data()))},
    };
    int start = 0;
    while (start < 2) {
        if (bufs[start].len == 0) {
            ++start;
            continue;
        }
        if (auto ready = ready_within_timeout(fd_.get(), SO_SNDTIMEO, POLLWRNORM, true); !ready) {
            return ready;
        }
        DWORD sent = 0;
        if (::WSASend(sock(fd_.get()), &bufs[start], static_cast<DWORD>(2 - start), &sent, 0, nullptr, nullptr) != 0) {
            return wsa_error(timeout_aware(::WSAGetLastError()));
        }
        DWORD left = sent;
        while (left > 0 && start < 2) {
            const DWORD take = std::min<DWORD>(left, bufs[start].len);
            bufs[start].buf += take;
            bufs[start].len -= take;
            left -= take;
            if (bufs[start].len == 0) {
                ++start;
            }
        }
    }
    return {};
}

// Readable with nothing to read means the peer closed or the connection
// failed; readable with bytes waiting means it is alive.
bool TcpStream::peer_hung_up() const {
    WSAPOLLFD p{sock(fd_.get()), POLLRDNORM, 0};
    const int n = ::WSAPoll(&p, 1, 0);
    if (n < 0) return true;
    if (n == 0) return false;
    if ((p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return true;
    u_long waiting = 0;
    if (::ioctlsocket(sock(fd_.get()), FIONREAD, &waiting) != 0) return true;
    return waiting == 0;
}

bool TcpStream::has_unread() const {
    u_long waiting = 0;
    return ::ioctlsocket(sock(fd_.get()), FIONREAD, &waiting) == 0 && waiting > 0;
}

Status TcpStream::shutdown() {
    if (::shutdown(sock(fd_.get()), SD_BOTH) != 0) {
        return last_os_error();
    }
    return {};
}

Status TcpStream::shutdown_send() {
    if (::shutdown(sock(fd_.get()), SD_SEND) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> TcpStream::peer_addr() const { return name_of(fd_.get(), true); }
Result<SocketAddr> TcpStream::local_addr() const { return name_of(fd_.get(), false); }

// ---- TcpListener ----------------------------------------------------------

// No SO_REUSEADDR here: on Windows it would let a second program take the
// same port. A closed listener's port is free again at once anyway, and
// SO_EXCLUSIVEADDRUSE keeps another program from binding over it.
Result<TcpListener> TcpListener::bind(const SocketAddr& addr) {
    auto fd = open_socket(addr, SOCK_STREAM);
    if (!fd) {
        return fail(fd.error());
    }
    if (auto st = set_int_option(fd->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); !st) {
        return fail(st.error());
    }
    if (auto st = set_nonblocking(fd->get(), true); !st) {
        return fail(st.error());
    }
    const RawAddr raw = to_raw(addr);
    if (::bind(sock(fd->get()), raw.ptr(), raw.len) != 0 || ::listen(sock(fd->get()), 128) != 0) {
        return last_os_error();
    }
    return TcpListener(std::move(*fd));
}

Result<std::optional<TcpStream>> TcpListener::accept() {
    for (;;) {
        const SOCKET s = ::accept(sock(fd_.get()), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // An accepted socket inherits the listener's non-blocking mode.
            TcpStream stream{SocketHandle(as_int(s))};
            if (auto st = set_nonblocking(stream.native_handle(), false); !st) {
                return fail(st.error());
            }
            return std::optional<TcpStream>(std::move(stream));
        }
        const int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            return std::optional<TcpStream>();
        }
        // A connection that died while queued is not the listener's failure.
        if (code != WSAEINTR && code != WSAECONNRESET && code != WSAECONNABORTED) {
            return wsa_error(code);
        }
    }
}

Result<std::optional<TcpStream>> TcpListener::accept_wait(Millis timeout) {
    auto ready = wait_for(fd_.get(), POLLRDNORM, timeout);
    if (!ready) {
        return fail(ready.error());
    }
    if (!*ready) {
        return std::optional<TcpStream>();
    }
    return accept();
}

Result<SocketAddr> TcpListener::local_addr() const { return name_of(fd_.get(), false); }

// ---- UdpSocket ------------------------------------------------------------

Result<UdpSocket> UdpSocket::bind(const SocketAddr& addr, bool reuse_address) {
    auto fd = open_socket(addr, SOCK_DGRAM);
    if (!fd) {
        return fail(fd.error());
    }
    // An ICMP "port unreachable" for an earlier datagram would otherwise
    // fail the next receive with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(sock(fd->get()), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
    if (reuse_address) {
        if (auto st = set_int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1); !st) {
            return fail(st.error());
        }
    } else if (auto st = set_int_option(fd->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); !st) {
        return fail(st.error());
    }
    const RawAddr raw = to_raw(addr);
    if (::bind(sock(fd->get()), raw.ptr(), raw.len) != 0) {
        return last_os_error();
    }
    return UdpSocket(std::move(*fd));
}

// Windows joins the system's choice of one interface for 0.0.0.0; the
// group is joined on every IPv4 interface instead, so a machine with
// several networks hears beacons on all of them.
Status UdpSocket::join_multicast_v4(const IpAddr& group, const IpAddr& iface) {
    if (!group.is_v4() || !iface.is_v4()) {
        return os_error(EAFNOSUPPORT);
    }
    auto join = [&](const IpAddr& on) -> Status {
        ip_mreq req{};
        std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
        std::memcpy(&req.imr_interface, on.bytes.data(), 4);
        if (::setsockopt(sock(fd_.get()), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                         sizeof req) != 0) {
            return last_os_error();
        }
        return {};
    };
    if (iface != IpAddr::unspecified_v4()) {
        return join(iface);
    }
    bool joined = false;
    for (const IpAddr& on : interface_addresses_v4()) {
        joined = join(on).has_value() || joined;
    }
    return joined ? Status{} : join(iface);
}

Status UdpSocket::set_multicast_ttl_v4(unsigned ttl) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(ttl));
}

Status UdpSocket::set_multicast_loop_v4(bool on) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

Status UdpSocket::set_read_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_RCVTIMEO, timeout);
}

// A datagram to a multicast group leaves through every IPv4 interface, not
// only the one the routing table prefers; it counts as sent when one of
// them took it.
Status UdpSocket::send_to(ByteView data, const SocketAddr& to) {
    const RawAddr raw = to_raw(to);
    auto send_once = [&]() -> Status {
        if (::sendto(sock(fd_.get()), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                     raw.ptr(), raw.len) == SOCKET_ERROR) {
            return last_os_error();
        }
        return {};
    };
    if (!is_multicast(to)) {
        return send_once();
    }
    const auto ifaces = interface_addresses_v4();
    Status result = ifaces.empty() ? send_once() : os_error(ENETUNREACH);
    for (const IpAddr& on : ifaces) {
        in_addr via{};
        std::memcpy(&via, on.bytes.data(), 4);
        if (::setsockopt(sock(fd_.get()), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&via),
                         sizeof via) != 0) {
            continue;
        }
        Status sent = send_once();
        if (sent || !result) result = sent;
    }
    return result;
}

Result<std::optional<Datagram>> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
    for (;;) {
        if (auto ready = ready_within_timeout(fd_.get(), SO_RCVTIMEO, POLLRDNORM, false); !ready) {
            return std::optional<Datagram>();
        }
        sockaddr_storage s{};
        int len = sizeof s;
        const int n = ::recvfrom(sock(fd_.get()), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                                 reinterpret_cast<sockaddr*>(&s), &len);
        int code = n >= 0 ? 0 : ::WSAGetLastError();
        // A datagram longer than the buffer arrives cut, as on POSIX.
        if (n >= 0 || code == WSAEMSGSIZE) {
            auto from = from_raw(s);
            if (!from) {
                return fail(from.error());
            }
            return std::optional<Datagram>(Datagram{n >= 0 ? static_cast<std::size_t>(n) : buf.size(), *from});
        }
        if (code == WSAEWOULDBLOCK || code == WSAETIMEDOUT) {
            return std::optional<Datagram>();
        }
        if (code != WSAEINTR && code != WSAECONNRESET) {
            return wsa_error(code);
        }
    }
}

Status UdpSocket::connect(const SocketAddr& to) {
    const RawAddr raw = to_raw(to);
    if (::connect(sock(fd_.get()), raw.ptr(), raw.len) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> UdpSocket::local_addr() const { return name_of(fd_.get(), false); }

}  // namespace kestro::platform
