// Owning wrappers over the system's TCP and UDP sockets. Everything above
// this layer sees only these classes; every OS failure comes back as
// KestroError::Io carrying the system's text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "core/error.h"
#include "platform/address.h"

namespace kestro::platform {

using Millis = std::chrono::milliseconds;

// One open descriptor, closed when dropped.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) {}
    SocketHandle(SocketHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SocketHandle& operator=(SocketHandle&& o) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

class TcpStream {
public:
    static Result<TcpStream> connect(const SocketAddr& addr);
    // Gives up with an Io error ("Connection timed out") after `timeout`.
    static Result<TcpStream> connect_timeout(const SocketAddr& addr, Millis timeout);
    // Connects like `connect`, but gives up with an Io error ("Operation
    // canceled") within about 50 ms of `cancel` becoming true, so a thread
    // that dials an unreachable host can still be ended promptly.
    static Result<TcpStream> connect_cancellable(const SocketAddr& addr, const std::atomic<bool>& cancel);
    // Takes charge of an already connected stream descriptor made elsewhere
    // (one end of a local socket pair, for fuzz targets and tests that must
    // not open network sockets). Options that only TCP knows then fail.
    static TcpStream adopt(SocketHandle fd) { return TcpStream(std::move(fd)); }

    Status set_nodelay(bool on);
    // nullopt blocks without limit; a zero duration is refused. A read or
    // write that runs past its timeout fails with the system's "timed out".
    Status set_read_timeout(std::optional<Millis> timeout);
    Status set_write_timeout(std::optional<Millis> timeout);

    // Fills `out` completely, retrying interrupted calls. The peer closing
    // before the buffer is full is an Io error.
    Status read_exact(std::span<std::uint8_t> out);
    // Up to out.size() bytes; 0 means the peer closed its side.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);
    Status write_all(ByteView data);
    // Writes `first` then `second` as one gathered call where the system
    // allows, continuing after partial writes.
    Status write_all2(ByteView first, ByteView second);

    // True once the peer has closed its side or the connection failed,
    // without consuming anything it sent: for a thread that waits on
    // something else (the user) and wants to know whether the peer is still
    // there. Never blocks. Linux tells it also while bytes the peer sent
    // before it left wait unread here; Windows cannot, so a thread that
    // watches for the peer's leaving reads such bytes first (has_unread).
    bool peer_hung_up() const;
    // Whether bytes the peer sent wait unread here. Never blocks.
    bool has_unread() const;

    // Shuts down both directions; the descriptor stays open until dropped.
    // Another thread may call it on a clone to wake a read or write that
    // blocks on this stream.
    Status shutdown();
    // Ends this side's sending (the peer reads the end of the stream after
    // what was sent) and keeps reading open.
    Status shutdown_send();
    // A second descriptor for the same connection (for shutting it down
    // from another thread; the connection lives until both are dropped).
    Result<TcpStream> try_clone() const;
    Result<SocketAddr> peer_addr() const;
    Result<SocketAddr> local_addr() const;
    int native_handle() const { return fd_.get(); }

private:
    explicit TcpStream(SocketHandle fd) : fd_(std::move(fd)) {}
    friend class TcpListener;
    SocketHandle fd_;
};

class TcpListener {
public:
    // Binds with address reuse and listens; the socket does not block, so
    // `accept` can be polled.
    static Result<TcpListener> bind(const SocketAddr& addr);

    // A waiting connection as a blocking stream, or nullopt when none waits.
    Result<std::optional<TcpStream>> accept();
    // Waits up to `timeout` for a connection.
    Result<std::optional<TcpStream>> accept_wait(Millis timeout);
    Result<SocketAddr> local_addr() const;

private:
    explicit TcpListener(SocketHandle fd) : fd_(std::move(fd)) {}
    SocketHandle fd_;
};

struct Datagram {
    std::size_t len = 0;
    SocketAddr from;
};

class UdpSocket {
public:
    // IPv4 or IPv6 by the address; `reuse_address` lets several sockets
    // share the port (off: a second bind fails with "Address in use").
    static Result<UdpSocket> bind(const SocketAddr& addr, bool reuse_address = false);

    // Joins an IPv4 group on the interface with address `iface`
    // (0.0.0.0: the system's choice).
    Status join_multicast_v4(const IpAddr& group, const IpAddr& iface);
    Status set_multicast_ttl_v4(unsigned ttl);
    Status set_multicast_loop_v4(bool on);
    Status set_read_timeout(std::optional<Millis> timeout);

    Status send_to(ByteView data, const SocketAddr& to);
    // One datagram into `buf` (truncated to its size); nullopt when the
    // receive timed out or would block.
    Result<std::optional<Datagram>> recv_from(std::span<std::uint8_t> buf);
    // Fixes the default destination without sending anything; afterwards
    // local_addr shows the source address the system chose for that route.
    Status connect(const SocketAddr& to);
    Result<SocketAddr> local_addr() const;

private:
    explicit UdpSocket(SocketHandle fd) : fd_(std::move(fd)) {}
    SocketHandle fd_;
};

}  // namespace kestro::platform
