// Transfer parameters per link quality and channel, size limits, and the
// human form of byte counts.
#include "core/adaptive.h"

#include <cstdio>

namespace kestro {

namespace {

enum class LinkQuality { Good, Fair, Poor };

LinkQuality quality_of(const LinkProbe& p) {
    if (p.loss_permille < 10 && p.rtt < 100) return LinkQuality::Good;
    if (p.loss_permille < 50 && p.rtt < 300) return LinkQuality::Fair;
    return LinkQuality::Poor;
}

}  // namespace

Status LinkProbe::validate() const {
    if (loss_permille > 1000) {
        return fail(KestroError::invalid_argument("丢包率千分比不可超过 1000，实际 " + std::to_string(loss_permille)));
    }
    return {};
}

Result<LinkPlan> decide(const LinkProbe& probe, ChannelKind channel) {
    if (auto ok = probe.validate(); !ok) return fail(ok.error());
    if (channel == ChannelKind::Relay) return LinkPlan{524288, 8, 2, channel, true};
    if (channel == ChannelKind::WebReceive) return LinkPlan{262144, 4, 1, channel, false};

    const bool slow = probe.throughput >= 1 && probe.throughput <= 49999;
    switch (quality_of(probe)) {
        case LinkQuality::Good:
            if (probe.rtt < 30 && probe.loss_permille == 0) return LinkPlan{1048576, 32, 8, channel, slow};
            return LinkPlan{524288, 24, 4, channel, slow};
        case LinkQuality::Fair:
            return LinkPlan{262144, 12, 2, channel, slow};
        case LinkQuality::Poor:
            break;
    }
    return LinkPlan{131072, 4, 1, channel, slow};
}

Status check_file_size(std::uint64_t size, ChannelKind channel) {
    if (size > kMaxFileSize) {
        return fail(KestroError::policy("文件大小 " + human_size(size) + " 超过技术上限 " + human_size(kMaxFileSize) +
                                        "（单文件 20 GB）"));
    }
    if (channel == ChannelKind::WebReceive && size > kMaxWebReceiveFileSize) {
        return fail(KestroError::policy("网页接收为降级通道，单文件上限 " + human_size(kMaxWebReceiveFileSize) +
                                        "，当前 " + human_size(size)));
    }
    return {};
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %s", value, kUnits[unit]);
    return buf;
}

}  // namespace kestro
