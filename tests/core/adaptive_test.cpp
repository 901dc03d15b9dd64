#include <gtest/gtest.h>

#include "core/adaptive.h"

using namespace kestro;

TEST(Decide, Table) {
    using C = ChannelKind;
    struct Case {
        LinkProbe probe;
        ChannelKind channel;
        LinkPlan plan;
    } cases[] = {
        // Relay and WebReceive ignore the link.
        {{0, 1000, 1000}, C::Relay, {524288, 8, 2, C::Relay, true}},
        {{10, 5, 0}, C::WebReceive, {262144, 4, 1, C::WebReceive, false}},
        // Good and fast, no loss.
        {{0, 29, 0}, C::LanDirect, {1048576, 32, 8, C::LanDirect, false}},
        {{0, 29, 0}, C::NatTraversal, {1048576, 32, 8, C::NatTraversal, false}},
        // Good otherwise: rtt 30, or some loss.
        {{0, 30, 0}, C::LanDirect, {524288, 24, 4, C::LanDirect, false}},
        {{0, 5, 1}, C::LanDirect, {524288, 24, 4, C::LanDirect, false}},
        {{0, 99, 9}, C::LanDirect, {524288, 24, 4, C::LanDirect, false}},
        // Fair: rtt 100 without loss is not good; loss 10..49.
        {{0, 100, 0}, C::LanDirect, {262144, 12, 2, C::LanDirect, false}},
        {{0, 5, 10}, C::LanDirect, {262144, 12, 2, C::LanDirect, false}},
        {{0, 299, 49}, C::LanDirect, {262144, 12, 2, C::LanDirect, false}},
        // Poor.
        {{0, 300, 0}, C::LanDirect, {131072, 4, 1, C::LanDirect, false}},
        {{0, 5, 50}, C::LanDirect, {131072, 4, 1, C::LanDirect, false}},
        {{0, 5, 1000}, C::LanDirect, {131072, 4, 1, C::LanDirect, false}},
        // The flag follows throughput 1..49999 on the other channels.
        {{1, 29, 0}, C::LanDirect, {1048576, 32, 8, C::LanDirect, true}},
        {{49999, 300, 0}, C::LanDirect, {131072, 4, 1, C::LanDirect, true}},
        {{50000, 100, 0}, C::LanDirect, {262144, 12, 2, C::LanDirect, false}},
        {{1, 5, 0}, C::WebReceive, {262144, 4, 1, C::WebReceive, false}},
    };
    for (const auto& c : cases) {
        auto plan = decide(c.probe, c.channel);
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_EQ(*plan, c.plan) << "throughput " << c.probe.throughput << " rtt " << c.probe.rtt << " loss "
                                 << c.probe.loss_permille << " channel " << int(c.channel);
    }
}

TEST(Decide, LossAbove1000IsRefusedOnEveryChannel) {
    for (auto channel : {ChannelKind::LanDirect, ChannelKind::Relay, ChannelKind::WebReceive}) {
        auto plan = decide(LinkProbe{0, 0, 1001}, channel);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "参数非法：丢包率千分比不可超过 1000，实际 1001");
    }
    EXPECT_TRUE(LinkProbe({0, 0, 1000}).validate());
}

TEST(CheckFileSize, Limits) {
    struct Case {
        std::uint64_t size;
        ChannelKind channel;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {21474836480ULL, ChannelKind::LanDirect, nullptr},
        {21474836481ULL, ChannelKind::LanDirect, "策略拒绝：文件大小 20.00 GB 超过技术上限 20.00 GB（单文件 20 GB）"},
        {32212254720ULL, ChannelKind::Relay, "策略拒绝：文件大小 30.00 GB 超过技术上限 20.00 GB（单文件 20 GB）"},
        {21474836481ULL, ChannelKind::WebReceive,
         "策略拒绝：文件大小 20.00 GB 超过技术上限 20.00 GB（单文件 20 GB）"},  // the general limit comes first
        {2147483648ULL, ChannelKind::WebReceive, nullptr},
        {2147483649ULL, ChannelKind::WebReceive, "策略拒绝：网页接收为降级通道，单文件上限 2.00 GB，当前 2.00 GB"},
        {3221225472ULL, ChannelKind::WebReceive, "策略拒绝：网页接收为降级通道，单文件上限 2.00 GB，当前 3.00 GB"},
        {2147483649ULL, ChannelKind::LanDirect, nullptr},
        {0, ChannelKind::WebReceive, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_file_size(c.size, c.channel);
        if (c.error) {
            ASSERT_FALSE(r) << c.size;
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            EXPECT_TRUE(r) << c.size;
        }
    }
}

TEST(HumanSize, Forms) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {5368709120ULL, "5.00 GB"},
        {1099511627776ULL, "1.00 TB"},
        {1ULL << 50, "1024.00 TB"},
        {UINT64_MAX, "16777216.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}
