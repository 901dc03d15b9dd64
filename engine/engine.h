// The main engine: one device's identity, friends and chat under one data
// root, the threads that receive, send and scan, and the events they report.
// The C interface (engine/c_api.cpp) is a thin layer over this class.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/friends.h"
#include "engine/shared_state.h"
#include "platform/socket.h"

struct KestroGuiEngine;

namespace kestro::engine {

// Every refusal and failure of an Engine call carries in its `detail` the
// whole text the host shows (the C interface stores it as the last error).
inline KestroError refusal(std::string text) { return KestroError::invalid_argument(std::move(text)); }

class Engine {
public:
    // Checks and resolves the data root, creates it, loads or creates the
    // identity, and loads the display name, friend book and chat log. Starts
    // no thread and opens no socket.
    static Result<std::unique_ptr<Engine>> open(std::string_view data_root);

    // Ends every thread of the engine and waits for each: questions are
    // declined, the connections of the receive loop and the worker are shut
    // down, and a file being read or written is left at its next chunk (a
    // part file is never committed; from 4 MiB on it is kept for resuming).
    // No thread of this engine
    // touches the data root afterwards.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const fs::path& data_root() const { return root_; }
    Shared& shared() { return *shared_; }
    // A background operation (send, send files, send text, add friend) runs.
    bool working() const { return working_->load(); }
    // Something of the user's runs: the background operation, or a
    // connection that carries a friend's content or a friend request.
    bool busy() const { return working() || shared_->serving.load() > 0; }
    // The port the receive loop listens on; 0 when not listening.
    std::uint16_t port() const { return port_; }

    std::string crypto_suite() const;
    Status set_name(std::string_view name);

    // Binds and starts the receive loop; a running loop is replaced. When the
    // new port cannot be bound, a running loop keeps running on its port.
    Status listen(std::uint16_t port);
    // Ends the receive loop (and the connection it serves: an incoming batch
    // stops at once and keeps only the files it completed) and declines the
    // questions to the user. A running send is not touched; it ends at its
    // next file. Returns once the loop's thread has ended.
    void stop();
    Status scan(bool on);

    // Answers the oldest comparison code or friend request on display.
    // `code` / `device_id`: the question the user saw; nullopt answers the
    // only open one (refused while several are open).
    Status confirm(std::optional<std::string_view> code, bool match);
    Status answer_friend_request(std::optional<std::string_view> device_id, bool accept);

    // Background operations: checked here, then run on the worker thread;
    // their outcome arrives as events.
    Status send(std::string_view address, const std::vector<std::string>& paths);
    Status send_files(std::string_view device_id, const std::vector<std::string>& paths);
    Status send_text(std::string_view device_id, std::string_view text);
    Status add_friend(std::string_view address);

    Status remove_friend(std::string_view device_id);
    Status clear_chat(std::string_view device_id);
    std::string friends_json();
    std::string chat_json(std::string_view device_id);
    std::string self_json();
    std::string identity_json();
    std::string local_address();

private:
    Engine(fs::path root, std::shared_ptr<Shared> shared);

    // Refuses with `refusal_text` while the worker runs: one background
    // operation at a time, and starting another would wait for it.
    Status idle_or(std::string_view refusal_text) const;
    static constexpr std::string_view kWorkerRunning = "上一次操作还没结束，请稍候再试";
    static constexpr std::string_view kSendRunning = "上一次发送还没结束，请稍候再试";
    // Starts the one worker thread around `operation` (callers have checked
    // `idle_or`); `working` and `busy` are set before it runs and cleared
    // when it ends.
    Status spawn_worker(std::function<void(Shared&)> operation);
    // Ends the receive loop's thread and forgets its port.
    void end_receive_loop();
    void end_scan();

    fs::path root_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> working_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::TcpListener> listener_;
    std::thread receive_thread_;
    std::thread worker_;
    std::thread scanner_;
    std::shared_ptr<std::atomic<bool>> scan_stop_;
    std::uint16_t port_ = 0;
};

// Starts a thread; a system that refuses one gives an error, not an abort.
Result<std::thread> start_thread(std::function<void()> body);

// Thread bodies, defined beside the code they run.
void receive_loop(std::shared_ptr<Shared> shared, fs::path root, std::shared_ptr<platform::TcpListener> listener);
void scan_loop(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> scan_stop);

// A typed "IP:port" as the JSON peer description a beacon would have given.
Result<std::string> typed_peer_json(std::string_view address);

// The engine behind a handle of the C interface (tests reach internals
// through it); null for null.
Engine* engine_of(KestroGuiEngine* handle);

}  // namespace kestro::engine
