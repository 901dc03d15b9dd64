// Not used by the engine or the window, which keep conversations in the
// chat log of core/friends.h: the in-memory timeline of one conversation
// with one peer (texts, file offers and notices with sequence numbers and
// delivery states, and what must be sent again when the peer comes back).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/peer_record.h"
#include "core/error.h"

namespace kestro {

struct Participant {
    DeviceId device_id;
    std::string display_name;

    bool operator==(const Participant&) const = default;
};

struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
};

struct FileOffer {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t chunk_count = 0;
    bool operator==(const FileOffer&) const = default;
};

struct NoticeContent {
    std::uint8_t code = 0;
    bool operator==(const NoticeContent&) const = default;
};

using ItemContent = std::variant<TextContent, FileOffer, NoticeContent>;

struct ItemState {
    enum Kind : std::uint8_t { Pending, QueuedOffline, InFlight, Done, Failed };

    Kind kind = Pending;
    std::string reason;  // only for Failed

    static ItemState pending() { return {Pending, {}}; }
    static ItemState queued_offline() { return {QueuedOffline, {}}; }
    static ItemState in_flight() { return {InFlight, {}}; }
    static ItemState done() { return {Done, {}}; }
    static ItemState failed(std::string reason) { return {Failed, std::move(reason)}; }

    bool operator==(const ItemState&) const = default;
};

struct TimelineItem {
    ItemContent content;
    ItemState state;
    std::uint64_t seq = 0;
    DeviceId sender;  // the local participant
    std::uint64_t ts = 0;

    bool is_file() const { return std::holds_alternative<FileOffer>(content); }
};

class Conversation {
public:
    static constexpr std::size_t kMaxTextScalars = 2000;

    // Session error when both ends are the same device.
    static Result<Conversation> make(Participant local, Participant remote);

    // Stores the trimmed text, pending; empty or over 2000 scalars fails.
    Result<std::uint64_t> push_text(std::string_view text, std::uint64_t ts);
    // Pending; an empty name or zero chunks fails.
    Result<std::uint64_t> push_file(FileOffer offer, std::uint64_t ts);
    // Notices are born done.
    std::uint64_t push_notice(std::uint8_t code, std::uint64_t ts);

    Status set_state(std::uint64_t seq, ItemState state);

    // Pending items become queued offline; their seqs in timeline order.
    std::vector<std::uint64_t> queue_offline();
    std::vector<std::reference_wrapper<const TimelineItem>> pending_offline() const;
    // Pending, queued offline or in flight.
    std::size_t outstanding_count() const;
    std::size_t file_count() const;

    const Participant& local() const { return local_; }
    const Participant& remote() const { return remote_; }
    const std::vector<TimelineItem>& timeline() const { return timeline_; }
    std::uint64_t next_seq() const { return next_seq_; }

private:
    Conversation(Participant local, Participant remote) : local_(std::move(local)), remote_(std::move(remote)) {}
    std::uint64_t push(ItemContent content, ItemState state, std::uint64_t ts);

    Participant local_;
    Participant remote_;
    std::vector<TimelineItem> timeline_;
    std::uint64_t next_seq_ = 1;
};

}  // namespace kestro
