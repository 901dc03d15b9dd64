// POSIX implementation of the socket wrappers: descriptors are close-on-exec,
// writes never raise SIGPIPE, interrupted calls are retried.
#include "platform/socket.h"

#include "platform/raw_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::platform {

namespace {

// Wraps TCP and UDP sockets in owning objects and turns errno into returned errors. The connect
// and bind functions open a SocketHandle, convert the address with to_raw, make their system calls
// and move the handle into the finished object last. Connects with a time limit or a cancel flag
// start non-blocking and end in finish_connect, which restores blocking mode for the reads and
// writes that follow. The listener stays non-blocking, so accept_wait polls before it calls
// accept. Errno has to be turned into an error before another system call can overwrite it.
std::unexpected<KestroError> os_error(int err) { return fail(KestroError::from_errno(err)); }
std::unexpected<KestroError> last_os_error() { return os_error(errno); }

// A receive or send that ran into SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN on
// a blocking socket; name it for what it is.
int timeout_aware(int err) { return (err == EAGAIN || err == EWOULDBLOCK) ? ETIMEDOUT : err; }

using raw::from_raw;
using raw::RawAddr;
using raw::to_raw;

// The address picks the family. The type may carry SOCK_NONBLOCK beside the socket kind.
// Close-on-exec is set in the same call, so a fork and exec in another thread cannot inherit the
// descriptor in between.
Result<SocketHandle> open_socket(const SocketAddr& a, int type) {
    const int fd = ::socket(a.ip.is_v4() ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_os_error();
    }
    return SocketHandle(fd);
}

Status set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return last_os_error();
    }
    return {};
}

// Without a timeout the zero timeval goes to the system as it is, which removes a limit set
// earlier.
Status set_timeout_option(int fd, int name, std::optional<Millis> timeout) {
    timeval tv{};
    if (timeout) {
        if (timeout->count() <= 0) {
            // A zero timeval would mean "no limit" to the system.
            return os_error(EINVAL);
        }
        // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 us.
        tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    }
    if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) {
        return last_os_error();
    }
    return {};
}

// The present flags are read first so that only O_NONBLOCK changes.
Status set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return last_os_error();
    }
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> name_of(int fd, bool peer) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    if (rc != 0) {
        return last_os_error();
    }
    return from_raw(s);
}

// Waits for `events` on fd; false when the time ran out.
Result<bool> wait_for(int fd, short events, Millis timeout) {
    pollfd p{fd, events, 0};
    // The deadline is fixed once, so signals that interrupt poll do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // A negative time means no limit to poll, so a deadline already past is clamped to 0. If a
        // signal interrupts a 200 ms wait after 150.4 ms, the next round polls for 49 ms.
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // Poll reports errors and hang-ups even when they were not asked for, so true means the
        // socket has news, not that the operation succeeded.
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        if (errno != EINTR) {
            return last_os_error();
        }
    }
}

// The end of a non-blocking connect once the socket is writable: the
// connect's own outcome, then the blocking mode the stream works in.
Status finish_connect(int fd) {
    // Reading SO_ERROR also clears it, so the outcome can be fetched only once.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return last_os_error();
    }
    if (err != 0) {
        return os_error(err);
    }
    // On a socket left non-blocking, a read with nothing waiting would fail at once with EAGAIN,
    // which timeout_aware would present as a timeout.
    return set_nonblocking(fd, false);
}

}  // namespace

// ---- SocketHandle ---------------------------------------------------------

SocketHandle& SocketHandle::operator=(SocketHandle&& o) noexcept {
    // Without this check, moving a handle onto itself would close the descriptor it should keep.
    // Setting the source to -1 leaves a single owner.
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void SocketHandle::reset() {
    if (fd_ >= 0) {
        // close is not retried on EINTR: the descriptor is gone either way.
        ::close(fd_);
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
    // An interrupted connect is not called again, because a second call would report EALREADY
    // rather than the outcome. Once poll returns, SO_ERROR tells whether the attempt succeeded.
    if (::connect(fd->get(), raw.ptr(), raw.len) != 0) {
        if (errno != EINTR) {
            return last_os_error();
        }
        // An interrupted connect goes on in the background; wait for it.
        pollfd p{fd->get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR) {
                return last_os_error();
            }
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return last_os_error();
        }
        if (err != 0) {
            return os_error(err);
        }
    }
    return TcpStream(std::move(*fd));
}

// The limit covers the connection attempt only; reads and writes take theirs from set_read_timeout
// and set_write_timeout.
Result<TcpStream> TcpStream::connect_timeout(const SocketAddr& addr, Millis timeout) {
    if (timeout.count() <= 0) {
        return os_error(EINVAL);
    }
    auto fd = open_socket(addr, SOCK_STREAM | SOCK_NONBLOCK);
    if (!fd) {
        return fail(fd.error());
    }
    const RawAddr raw = to_raw(addr);
    // A connect may succeed at once. The wait is then skipped, but finish_connect still has to run
    // to restore blocking mode.
    if (::connect(fd->get(), raw.ptr(), raw.len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return last_os_error();
        }
        auto ready = wait_for(fd->get(), POLLOUT, timeout);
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

// The wait is cut into 50 ms slices, so a raised flag is noticed within about that time. The flag
// is looked at before each slice, and a slice that runs out just starts the next round.
Result<TcpStream> TcpStream::connect_cancellable(const SocketAddr& addr, const std::atomic<bool>& cancel) {
    constexpr Millis kSlice{50};
    auto fd = open_socket(addr, SOCK_STREAM | SOCK_NONBLOCK);
    if (!fd) {
        return fail(fd.error());
    }
    const RawAddr raw = to_raw(addr);
    if (::connect(fd->get(), raw.ptr(), raw.len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return last_os_error();
        }
        // No deadline of our own: the system's connect timeout still ends
        // an attempt that nobody answers.
        for (;;) {
            if (cancel.load()) {
                return os_error(ECANCELED);
            }
            auto ready = wait_for(fd->get(), POLLOUT, kSlice);
            if (!ready) {
                return fail(ready.error());
            }
            if (*ready) {
                break;
            }
        }
    }
    if (auto st = finish_connect(fd->get()); !st) {
        return fail(st.error());
    }
    return TcpStream(std::move(*fd));
}

// The copy is a second descriptor for the same socket: timeouts, options and shutdown act on both,
// and the connection stays open until both are closed. Close-on-exec is requested again because a
// duplicate does not inherit it.
Result<TcpStream> TcpStream::try_clone() const {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return last_os_error();
    }
    return TcpStream(SocketHandle(fd));
}

Status TcpStream::set_nodelay(bool on) { return set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Status TcpStream::set_read_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_RCVTIMEO, timeout);
}

Status TcpStream::set_write_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_SNDTIMEO, timeout);
}

// Zero means the peer has finished sending, but an empty span gives zero too, so pass room for at
// least one byte.
Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return os_error(timeout_aware(errno));
        }
    }
}

// The read timeout applies to each recv, not to the whole: with a 5000 ms limit, three bytes
// arriving 4000 ms apart are still accepted. After an error, part of the span may be filled and
// those bytes are gone from the stream.
Status TcpStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::recv(fd_.get(), out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return fail(KestroError::io("连接已被对端关闭"));
        } else if (errno != EINTR) {
            return os_error(timeout_aware(errno));
        }
    }
    return {};
}

Status TcpStream::write_all(ByteView data) { return write_all2(data, {}); }

// Both buffers go out through one sendmsg, in order, without being joined in memory first. The
// const_cast is there because iovec has no const form; sending only reads the bytes.
Status TcpStream::write_all2(ByteView first, ByteView second) {
    iovec iov[2] = {
        {const_cast<std::uint8_t*>(first.data()), first.size()},
        {const_cast<std::uint8_t*>(second.data()), second.size()},
    };
    int start = 0;
    while (start < 2) {
        // Empty parts are stepped over. A trailing empty one would otherwise make sendmsg return 0
        // without moving start, and the loop would not end.
        if (iov[start].iov_len == 0) {
            ++start;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = &iov[start];
        msg.msg_iovlen = static_cast<std::size_t>(2 - start);
        const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(timeout_aware(errno));
        }
        // The system may take only part of the data. With parts of 10 and 100 bytes and 30 sent,
        // the first part is used up, 20 come off the second, and the next call sends the remaining
        // 80.
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && start < 2) {
            const std::size_t take = std::min(left, iov[start].iov_len);
            iov[start].iov_base = static_cast<std::uint8_t*>(iov[start].iov_base) + take;
            iov[start].iov_len -= take;
            left -= take;
            if (iov[start].iov_len == 0) {
                ++start;
            }
        }
    }
    return {};
}

bool TcpStream::peer_hung_up() const {
#ifdef POLLRDHUP
    // Also when the peer sent something before it left: its last words may
    // still wait unread here.
    constexpr short kGone = POLLERR | POLLNVAL | POLLHUP | POLLRDHUP;
    pollfd p{fd_.get(), static_cast<short>(POLLIN | POLLRDHUP), 0};
#else
    constexpr short kGone = POLLERR | POLLNVAL | POLLHUP;
    pollfd p{fd_.get(), POLLIN, 0};
#endif
    // A zero timeout makes this a look at the present state, without waiting. An interrupted poll
    // proves nothing, so the peer counts as still there.
    int n = ::poll(&p, 1, 0);
    if (n < 0) return errno != EINTR;
    if (n == 0) return false;
    if ((p.revents & kGone) != 0) return true;
    // Readable can mean data or the end of the stream. Peeking one byte tells them apart and
    // leaves it for the next read; MSG_DONTWAIT keeps a blocking stream from waiting here.
    std::uint8_t byte = 0;
    ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    if (got == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// A closed connection with nothing left to read also gives false, as does a failed query, so this
// cannot tell an idle peer from a departed one.
bool TcpStream::has_unread() const {
    int waiting = 0;
    return ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting > 0;
}

// This ends the connection itself, for clones too, and wakes a read blocked in another thread. The
// descriptor stays open until its handle is reset.
Status TcpStream::shutdown() {
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0) {
        return last_os_error();
    }
    return {};
}

// The peer reads the end of the stream after the data already sent, while this side can go on
// reading its answer.
Status TcpStream::shutdown_send() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> TcpStream::peer_addr() const { return name_of(fd_.get(), true); }
Result<SocketAddr> TcpStream::local_addr() const { return name_of(fd_.get(), false); }

// ---- TcpListener ----------------------------------------------------------

Result<TcpListener> TcpListener::bind(const SocketAddr& addr) {
    auto fd = open_socket(addr, SOCK_STREAM | SOCK_NONBLOCK);
    if (!fd) {
        return fail(fd.error());
    }
    // This has to come before bind. It lets a restarted program take its port again while old
    // connections linger in TIME_WAIT.
    if (auto st = set_int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1); !st) {
        return fail(st.error());
    }
    const RawAddr raw = to_raw(addr);
    if (::bind(fd->get(), raw.ptr(), raw.len) != 0 || ::listen(fd->get(), 128) != 0) {
        return last_os_error();
    }
    return TcpListener(std::move(*fd));
}

// An empty optional means that no connection is waiting now; errors are kept for failures of the
// listener.
Result<std::optional<TcpStream>> TcpListener::accept() {
    for (;;) {
        // accept4 without SOCK_NONBLOCK: the connection itself blocks.
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return std::optional<TcpStream>(TcpStream(SocketHandle(fd)));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::optional<TcpStream>();
        }
        // A connection that died while queued is not the listener's failure.
        if (errno != EINTR && errno != ECONNABORTED) {
            return last_os_error();
        }
    }
}

// The connection that poll saw may be gone by the time accept runs. The result is then empty
// before the timeout has passed, so empty does not prove that the full time went by.
Result<std::optional<TcpStream>> TcpListener::accept_wait(Millis timeout) {
    auto ready = wait_for(fd_.get(), POLLIN, timeout);
    if (!ready) {
        return fail(ready.error());
    }
    if (!*ready) {
        return std::optional<TcpStream>();
    }
    return accept();
}

// After a bind to port 0 this gives the port the system chose.
Result<SocketAddr> TcpListener::local_addr() const { return name_of(fd_.get(), false); }

// ---- UdpSocket ------------------------------------------------------------

Result<UdpSocket> UdpSocket::bind(const SocketAddr& addr, bool reuse_address) {
    // Unlike the listener, this socket blocks: without a read timeout, recv_from waits until a
    // datagram arrives.
    auto fd = open_socket(addr, SOCK_DGRAM);
    if (!fd) {
        return fail(fd.error());
    }
    if (reuse_address) {
        if (auto st = set_int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1); !st) {
            return fail(st.error());
        }
    }
    const RawAddr raw = to_raw(addr);
    if (::bind(fd->get(), raw.ptr(), raw.len) != 0) {
        return last_os_error();
    }
    return UdpSocket(std::move(*fd));
}

Status UdpSocket::join_multicast_v4(const IpAddr& group, const IpAddr& iface) {
    if (!group.is_v4() || !iface.is_v4()) {
        return os_error(EAFNOSUPPORT);
    }
    ip_mreq req{};
    std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
    std::memcpy(&req.imr_interface, iface.bytes.data(), 4);
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        return last_os_error();
    }
    return {};
}

// The TTL limits how many routers multicast packets may cross; 1 keeps them on the local network.
// Unicast sends are unaffected.
Status UdpSocket::set_multicast_ttl_v4(unsigned ttl) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(ttl));
}

Status UdpSocket::set_multicast_loop_v4(bool on) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

Status UdpSocket::set_read_timeout(std::optional<Millis> timeout) {
    return set_timeout_option(fd_.get(), SO_RCVTIMEO, timeout);
}

// A datagram is sent whole or not at all, so there is no partial count to handle.
Status UdpSocket::send_to(ByteView data, const SocketAddr& to) {
    const RawAddr raw = to_raw(to);
    for (;;) {
        if (::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, raw.ptr(), raw.len) >= 0) {
            return {};
        }
        if (errno != EINTR) {
            return last_os_error();
        }
    }
}

// A datagram longer than the buffer is cut to fit and its rest is lost. An empty datagram is a
// real result with size 0, distinct from the empty optional that means the read timeout ran out.
Result<std::optional<Datagram>> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
    for (;;) {
        // The address block and its length are set up anew each round because recvfrom uses the
        // length as input and overwrites it.
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&s), &len);
        if (n >= 0) {
            auto from = from_raw(s);
            if (!from) {
                return fail(from.error());
            }
            return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), *from});
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            return std::optional<Datagram>();
        }
        if (errno != EINTR) {
            return last_os_error();
        }
    }
}

// No packet is sent: this fixes the default peer, drops datagrams from other senders and makes the
// system choose a local address, which local_addr can then report.
Status UdpSocket::connect(const SocketAddr& to) {
    const RawAddr raw = to_raw(to);
    if (::connect(fd_.get(), raw.ptr(), raw.len) != 0) {
        return last_os_error();
    }
    return {};
}

Result<SocketAddr> UdpSocket::local_addr() const { return name_of(fd_.get(), false); }

}  // namespace kestro::platform
