// Link adaptation, which no engine path drives yet (the engine uses only
// `human_size` from here): transfer parameters chosen from a link
// measurement and the channel kind, the per-file size limits, and byte
// counts for people.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/frame.h"

namespace kestro {

struct LinkProbe {
    std::uint64_t throughput = 0;
    std::uint32_t rtt = 0;
    std::uint16_t loss_permille = 0;  // valid up to 1000

    // InvalidArgument when loss_permille is above 1000.
    Status validate() const;
};

struct LinkPlan {
    std::uint64_t chunk_size = 0;
    std::uint16_t window = 0;
    std::uint8_t streams = 0;
    ChannelKind channel = ChannelKind::LanDirect;
    // Set for relayed links, and for the others when throughput is 1..49999.
    bool flag = false;

    bool operator==(const LinkPlan&) const = default;
};

inline constexpr std::uint64_t kMaxFileSize = 21474836480ULL;        // 20 GiB, inclusive
inline constexpr std::uint64_t kMaxWebReceiveFileSize = 2147483648ULL;  // 2 GiB, inclusive

Result<LinkPlan> decide(const LinkProbe& probe, ChannelKind channel);

// Policy refusal above 20 GiB on any channel, or above 2 GiB on WebReceive.
Status check_file_size(std::uint64_t size, ChannelKind channel);

// "1023 B", "1.50 KB", ... up to TB with two decimals.
std::string human_size(std::uint64_t bytes);

}  // namespace kestro
