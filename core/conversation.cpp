// Conversation timeline: pushes with their limits, states and offline queue.
#include "core/conversation.h"

#include <algorithm>

#include "core/text.h"

namespace kestro {

Result<Conversation> Conversation::make(Participant local, Participant remote) {
    if (local.device_id == remote.device_id) {
        return fail(KestroError::session("会话两端不可为同一台设备（本产品不支持与自己会话）"));
    }
    return Conversation(std::move(local), std::move(remote));
}

std::uint64_t Conversation::push(ItemContent content, ItemState state, std::uint64_t ts) {
    std::uint64_t seq = next_seq_++;
    timeline_.push_back(TimelineItem{
        .content = std::move(content), .state = std::move(state), .seq = seq, .sender = local_.device_id, .ts = ts});
    return seq;
}

Result<std::uint64_t> Conversation::push_text(std::string_view text, std::uint64_t ts) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return fail(KestroError::session("文字消息不可为空"));
    if (count_scalars(trimmed) > kMaxTextScalars) {
        return fail(KestroError::session("文字消息超过 " + std::to_string(kMaxTextScalars) + " 字符上限"));
    }
    return push(TextContent{std::string(trimmed)}, ItemState::pending(), ts);
}

Result<std::uint64_t> Conversation::push_file(FileOffer offer, std::uint64_t ts) {
    if (trim_unicode_space(offer.name).empty()) return fail(KestroError::session("文件名不可为空"));
    if (offer.chunk_count == 0) return fail(KestroError::session("文件块数不可为 0"));
    return push(std::move(offer), ItemState::pending(), ts);
}

std::uint64_t Conversation::push_notice(std::uint8_t code, std::uint64_t ts) {
    return push(NoticeContent{code}, ItemState::done(), ts);
}

Status Conversation::set_state(std::uint64_t seq, ItemState state) {
    auto it = std::find_if(timeline_.begin(), timeline_.end(), [&](const TimelineItem& i) { return i.seq == seq; });
    if (it == timeline_.end()) return fail(KestroError::session("消息 " + std::to_string(seq) + " 不存在"));
    it->state = std::move(state);
    return {};
}

std::vector<std::uint64_t> Conversation::queue_offline() {
    std::vector<std::uint64_t> moved;
    for (auto& item : timeline_) {
        if (item.state.kind == ItemState::Pending) {
            item.state = ItemState::queued_offline();
            moved.push_back(item.seq);
        }
    }
    return moved;
}

std::vector<std::reference_wrapper<const TimelineItem>> Conversation::pending_offline() const {
    std::vector<std::reference_wrapper<const TimelineItem>> out;
    for (const auto& item : timeline_) {
        if (item.state.kind == ItemState::QueuedOffline) out.emplace_back(item);
    }
    return out;
}

std::size_t Conversation::outstanding_count() const {
    return static_cast<std::size_t>(std::count_if(timeline_.begin(), timeline_.end(), [](const TimelineItem& i) {
        auto k = i.state.kind;
        return k == ItemState::Pending || k == ItemState::QueuedOffline || k == ItemState::InFlight;
    }));
}

std::size_t Conversation::file_count() const {
    return static_cast<std::size_t>(
        std::count_if(timeline_.begin(), timeline_.end(), [](const TimelineItem& i) { return i.is_file(); }));
}

}  // namespace kestro
