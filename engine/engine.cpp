// The engine's life: opening a data root, its threads, and ending them.
#include "engine/engine.h"

#include <cstdio>
#include <system_error>

#include "core/dataroot.h"
#include "core/text.h"
#include "engine/addresses.h"
#include "engine/digest_cache.h"
#include "engine/partials.h"
#include "engine/settings_file.h"

namespace kestro::engine {

namespace {

void join(std::thread& t) {
    if (t.joinable()) t.join();
}

}  // namespace

Result<std::thread> start_thread(std::function<void()> body) {
    // The one place where the standard library's way of failing (an
    // exception) meets the engine's (a value).
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return fail(KestroError::io(e.code().message()));
    }
}

Engine::Engine(fs::path root, std::shared_ptr<Shared> shared) : root_(std::move(root)), shared_(std::move(shared)) {}

Result<std::unique_ptr<Engine>> Engine::open(std::string_view data_root) {
    fs::path chosen{std::string(data_root)};
    if (auto ok = ensure_not_system_drive(chosen); !ok) return fail(refusal(ok.error().display()));
    ResolvedRoot resolved = resolve(chosen);
    if (resolved.notice) std::fprintf(stderr, "[kestro] %s\n", resolved.notice->c_str());
    std::error_code ec;
    fs::create_directories(resolved.path, ec);
    if (ec) return fail(refusal("无法创建数据目录：" + KestroError::from_error_code(ec).detail));
    auto identity = load_or_create_identity(resolved.path);
    if (!identity) return fail(refusal("初始化本机身份失败：" + identity.error().display()));
    std::string name = load_display_name(resolved.path);
    // A book or log that exists but cannot be read stops the start: running
    // on with an empty one would hide the user's friends and history, and
    // the next save would be refused anyway.
    // Stamped before reading: a change in between is seen as one later.
    auto friends_seen = platform::stamp_of(friends_file(resolved.path));
    auto chat_seen = platform::stamp_of(chat_file(resolved.path));
    auto book = FriendBook::load_checked(friends_file(resolved.path));
    if (!book) return fail(refusal(book.error().display()));
    auto chat = ChatLog::load_checked(chat_file(resolved.path));
    if (!chat) return fail(refusal(chat.error().display()));
    Social social{std::move(*book), std::move(*chat), friends_file(resolved.path), chat_file(resolved.path),
                  friends_seen, chat_seen};
    auto shared = std::make_shared<Shared>(std::move(*identity), std::move(name), std::move(social));
    shared->digests = std::make_shared<DigestCache>(digest_cache_file(resolved.path));
    shared->partials = std::make_shared<PartialFiles>(resolved.path);
    return std::unique_ptr<Engine>(new Engine(resolved.path, std::move(shared)));
}

Engine::~Engine() {
    Shared& sh = *shared_;
    sh.closing = true;
    sh.stop = true;
    sh.decline_questions();
    if (scan_stop_) *scan_stop_ = true;
    sh.cut(Lane::Receive);
    sh.cut(Lane::Worker);
    join(scanner_);
    join(worker_);
    join(receive_thread_);
}

std::string Engine::crypto_suite() const { return suite_description(shared_->identity().suite); }

Status Engine::set_name(std::string_view name) {
    std::string trimmed(trim_unicode_space(name));
    if (trimmed.empty()) return fail(refusal("名称不能为空白"));
    if (count_scalars(trimmed) > 32) return fail(refusal("名称过长（最多 32 个字符）"));
    if (auto saved = save_display_name(root_, trimmed); !saved) {
        return fail(refusal("保存显示名失败：" + saved.error().display()));
    }
    shared_->set_display_name(std::move(trimmed));
    return {};
}

void Engine::end_receive_loop() {
    Shared& sh = *shared_;
    sh.stop = true;
    sh.decline_questions();
    // A connection being served ends now rather than at its natural end: a
    // window waits for this call.
    sh.cut(Lane::Receive);
    join(receive_thread_);
    listener_.reset();
    port_ = 0;
    sh.listen_port = 0;
}

Status Engine::listen(std::uint16_t port) {
    if (auto r = idle_or(kSendRunning); !r) return r;
    // The new listener is bound before the old loop ends, so that a port
    // that cannot be had leaves the engine listening where it was. Our own
    // port is not bound a second time: the running listener is kept.
    std::shared_ptr<platform::TcpListener> next;
    if (listener_ && port != 0 && port == port_) {
        next = listener_;
    } else {
        auto bound = platform::TcpListener::bind({platform::IpAddr::unspecified_v4(), port});
        if (!bound) return fail(refusal("无法监听端口 " + std::to_string(port) + "：" + bound.error().detail));
        next = std::make_shared<platform::TcpListener>(std::move(*bound));
    }
    auto local = next->local_addr();
    if (!local) return fail(refusal("读取监听端口失败：" + local.error().detail));
    end_receive_loop();
    shared_->stop = false;
    auto thread = start_thread([shared = shared_, root = root_, next] { receive_loop(shared, root, next); });
    if (!thread) return fail(refusal("无法启动接收线程：" + thread.error().detail));
    receive_thread_ = std::move(*thread);
    listener_ = std::move(next);
    port_ = local->port;
    shared_->listen_port = local->port;
    auto ip = local_ipv4();
    std::string text = ip ? ip->to_string() + ":" + std::to_string(local->port)
                          : "（请查看本机 IP）:" + std::to_string(local->port);
    shared_->emit(EventKind::Listening, text, {}, local->port);
    return {};
}

void Engine::stop() {
    end_receive_loop();
    shared_->emit(EventKind::Notice, "已停止");
}

void Engine::end_scan() {
    if (scan_stop_) *scan_stop_ = true;
    scan_stop_.reset();
    join(scanner_);
}

Status Engine::scan(bool on) {
    if (!on) {
        end_scan();
        return {};
    }
    if (scanner_.joinable()) return {};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto thread = start_thread([shared = shared_, flag] { scan_loop(shared, flag); });
    if (!thread) return fail(refusal("无法启动扫描线程：" + thread.error().detail));
    scanner_ = std::move(*thread);
    scan_stop_ = std::move(flag);
    return {};
}

Status Engine::confirm(std::optional<std::string_view> code, bool match) {
    switch (shared_->submit_answer(code, match)) {
        case Answered::Taken: return {};
        case Answered::NoneOpen: return fail(refusal("当前没有待确认的比对请求"));
        case Answered::NotOpen: return fail(refusal("比对码 " + std::string(*code) + " 的确认已结束（对方已断开或已超时）"));
        case Answered::Ambiguous: break;
    }
    return fail(refusal("有多个比对码在等待确认，请指明回答的是哪一个"));
}

Status Engine::answer_friend_request(std::optional<std::string_view> device_id, bool accept) {
    switch (shared_->submit_friend_answer(device_id, accept)) {
        case Answered::Taken: return {};
        case Answered::NoneOpen: return fail(refusal("当前没有待处理的好友申请"));
        case Answered::NotOpen: return fail(refusal("这个好友申请已结束（对方已断开或已超时）"));
        case Answered::Ambiguous: break;
    }
    return fail(refusal("有多个好友申请在等待处理，请指明回答的是哪一个"));
}

Status Engine::idle_or(std::string_view refusal_text) const {
    if (working()) return fail(refusal(std::string(refusal_text)));
    return {};
}

Status Engine::spawn_worker(std::function<void(Shared&)> operation) {
    // The previous worker has cleared `working` and is past its operation;
    // waiting for it keeps every engine thread joined.
    join(worker_);
    shared_->stop = false;
    // Set before the thread starts, so a host that polls right after the
    // call already sees the operation as running.
    *working_ = true;
    auto thread = start_thread([shared = shared_, working = working_, op = std::move(operation)] {
        op(*shared);
        *working = false;
    });
    if (!thread) {
        *working_ = false;
        return fail(refusal("无法启动后台线程：" + thread.error().detail));
    }
    worker_ = std::move(*thread);
    return {};
}

std::string Engine::local_address() {
    auto ip = local_ipv4();
    if (!ip) return "本机地址未知";
    std::string text = ip->to_string();
    if (port_ != 0) text += ":" + std::to_string(port_);
    return text;
}

}  // namespace kestro::engine
