#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/pairing.h"
#include "crypto/registry.h"

using namespace kestro;
using Action = PairingAction;

namespace {

const char* kMismatch = "安全告警：数值比对不一致，连接可能被中间人劫持，已中止配对";

std::unique_ptr<KeyExchange> kx_for(CryptoSuiteId suite) { return std::move(*key_exchange_for(suite)); }
std::unique_ptr<Kdf> kdf_for(CryptoSuiteId suite) { return std::move(provider_for(suite).kdf); }

Result<PairingOpening> begin(CryptoSuiteId suite) { return PairingSession::begin(kx_for(suite), kdf_for(suite)); }
Result<PairingOpening> accept(CryptoSuiteId suite, ByteView offer) {
    return PairingSession::accept(kx_for(suite), kdf_for(suite), offer);
}

// Both sides after offer and answer: each shows its code.
struct Pair {
    PairingSession a;  // initiator
    PairingSession b;  // responder
};

Pair opened_pair(CryptoSuiteId suite) {
    auto a = begin(suite);
    EXPECT_TRUE(a);
    EXPECT_EQ(a->actions.size(), 1u);
    const auto* offer = a->actions[0].get<Action::SendOffer>();
    EXPECT_NE(offer, nullptr);
    auto b = accept(suite, offer->public_key);
    EXPECT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->actions.size(), 2u);
    const auto* answer = b->actions[0].get<Action::SendAnswer>();
    const auto* b_sas = b->actions[1].get<Action::ShowSas>();
    EXPECT_TRUE(answer && b_sas);
    auto shown = a->session.on_answer(answer->public_key);
    EXPECT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(*shown, (Action{Action::ShowSas{b_sas->code}})) << "both screens show the same code";
    return Pair{std::move(a->session), std::move(b->session)};
}

ConfirmToken token_of(const Result<Action>& r) {
    EXPECT_TRUE(r) << r.error().display();
    const auto* send = r->get<Action::SendConfirm>();
    EXPECT_NE(send, nullptr);
    return send ? send->token : ConfirmToken{};
}

class PairingBothSuites : public ::testing::TestWithParam<CryptoSuiteId> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Suites, PairingBothSuites,
                         ::testing::Values(CryptoSuiteId::International, CryptoSuiteId::Gm),
                         [](const auto& info) {
                             return info.param == CryptoSuiteId::Gm ? std::string("Gm") : std::string("International");
                         });

TEST_P(PairingBothSuites, OpeningStates) {
    auto a = begin(GetParam());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->session.role(), PairingRole::Initiator);
    EXPECT_EQ(a->session.state(), PairingState::OfferSent);
    EXPECT_EQ(a->actions[0].code(), 0u);
    EXPECT_EQ(a->actions[0].get<Action::SendOffer>()->public_key.size(), GetParam() == CryptoSuiteId::Gm ? 65u : 32u);

    Pair p = opened_pair(GetParam());
    EXPECT_EQ(p.a.state(), PairingState::SasReady);
    EXPECT_EQ(p.b.state(), PairingState::SasReady);
    EXPECT_EQ(p.b.role(), PairingRole::Responder);
    EXPECT_EQ(p.a.sas(), p.b.sas());
}

TEST_P(PairingBothSuites, BothConfirmBeforeTheTokensArrive) {
    Pair p = opened_pair(GetParam());
    ConfirmToken ta = token_of(p.a.confirm_by_visual_match(true));
    EXPECT_EQ(p.a.state(), PairingState::LocalConfirmed);
    ConfirmToken tb = token_of(p.b.confirm_by_peer_screen_code(*p.a.sas()));
    EXPECT_EQ(ta, tb) << "both sides derive one token";

    EXPECT_EQ(*p.a.on_remote_confirm(tb), Action{Action::Established{}});
    EXPECT_EQ(*p.b.on_remote_confirm(ta), Action{Action::Established{}});
    EXPECT_EQ(p.a.state(), PairingState::Established);
    EXPECT_EQ(p.b.state(), PairingState::Established);
    EXPECT_TRUE(p.a.local_confirmed() && p.a.remote_confirmed());
}

TEST_P(PairingBothSuites, RemoteTokenFirstThenLocalConfirmation) {
    Pair p = opened_pair(GetParam());
    ConfirmToken ta = token_of(p.a.confirm_by_visual_match(true));

    auto notice = p.b.on_remote_confirm(ta);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Action{Action::Notice{"对端已确认，请在本机比对屏幕上显示的数值后确认"}}));
    EXPECT_EQ(p.b.state(), PairingState::SasReady);
    EXPECT_TRUE(p.b.remote_confirmed());

    // Confirming after the peer's token matched ends at once; no token is sent.
    EXPECT_EQ(*p.b.confirm_by_visual_match(true), Action{Action::Established{}});
    EXPECT_EQ(p.b.state(), PairingState::Established);
}

TEST_P(PairingBothSuites, TypedCodeMismatchFailsForGood) {
    Pair p = opened_pair(GetParam());
    SasCode own = *p.b.sas();
    SasCode wrong = *SasCode::from_value((own.value() + 1) % 1000000);

    auto r = p.b.confirm_by_peer_screen_code(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kMismatch);
    EXPECT_EQ(p.b.state(), PairingState::Failed);
    EXPECT_EQ(*p.b.failure(),
              "录入的对端码 " + wrong.display() + " 与本机派生码 " + own.display() + " 不一致，疑似中间人");

    auto again = p.b.confirm_by_peer_screen_code(own);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "配对错误：状态非法：在 Failed 状态下执行确认");

    // Even the peer's genuine token cannot revive a failed session.
    ConfirmToken ta = token_of(p.a.confirm_by_visual_match(true));
    auto late = p.b.on_remote_confirm(ta);
    ASSERT_FALSE(late);
    EXPECT_EQ(p.b.state(), PairingState::Failed);
}

TEST_P(PairingBothSuites, ManInTheMiddleIsCaughtByTheToken) {
    // M answers A's offer itself and makes its own offer to B.
    auto a = begin(GetParam());
    auto m_to_a = accept(GetParam(), a->actions[0].get<Action::SendOffer>()->public_key);
    auto m_to_b = begin(GetParam());
    auto b = accept(GetParam(), m_to_b->actions[0].get<Action::SendOffer>()->public_key);
    ASSERT_TRUE(a && m_to_a && m_to_b && b);
    ASSERT_TRUE(a->session.on_answer(m_to_a->actions[0].get<Action::SendAnswer>()->public_key));

    // Users who wave the comparison through still fail on the token.
    ConfirmToken ta = token_of(a->session.confirm_by_visual_match(true));
    ASSERT_TRUE(b->session.confirm_by_visual_match(true));
    auto r = b->session.on_remote_confirm(ta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kMismatch);
    EXPECT_EQ(b->session.state(), PairingState::Failed);
    EXPECT_EQ(*b->session.failure(), "对端确认令牌校验失败：对端未持有相同共享密钥，疑似中间人");

    // A short token never matches, and the genuine token arriving after a
    // mismatch does not turn the failed session into an established one.
    Pair p = opened_pair(GetParam());
    ConfirmToken good = token_of(p.a.confirm_by_visual_match(true));
    ASSERT_TRUE(p.b.confirm_by_visual_match(true));
    EXPECT_FALSE(p.b.on_remote_confirm(ByteView(good).first(31)));
    EXPECT_EQ(p.b.state(), PairingState::Failed);
    auto late = p.b.on_remote_confirm(good);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "配对错误：状态非法：在 Failed 状态下执行确认");
    EXPECT_EQ(p.b.state(), PairingState::Failed);
}

TEST_P(PairingBothSuites, AbortAndRejectDropKeyMaterial) {
    auto fresh = begin(GetParam());
    ASSERT_TRUE(fresh);
    Pair sas_ready = opened_pair(GetParam());
    Pair established = opened_pair(GetParam());
    auto t = token_of(established.a.confirm_by_visual_match(true));
    ASSERT_TRUE(established.b.confirm_by_visual_match(true));
    ASSERT_TRUE(established.b.on_remote_confirm(t));
    ASSERT_EQ(established.b.state(), PairingState::Established);

    for (PairingSession* s : {&fresh->session, &sas_ready.a, &sas_ready.b, &established.b}) {
        EXPECT_TRUE(s->holds_secrets());
        EXPECT_EQ(s->abort(), Action{Action::SendReject{RejectReason::UserDeclined}});
        EXPECT_EQ(s->state(), PairingState::Rejected);
        EXPECT_EQ(*s->failure(), "本端主动放弃");
        EXPECT_FALSE(s->holds_secrets());
    }
    EXPECT_EQ(sas_ready.a.confirm_by_visual_match(true).error().display(),
              "配对错误：状态非法：在 Rejected 状态下执行确认");
    EXPECT_EQ(sas_ready.b.on_remote_confirm(t).error().display(), "配对错误：确认令牌尚未就绪");

    Pair rejected = opened_pair(GetParam());
    rejected.a.on_remote_reject(RejectReason::Timeout);
    EXPECT_EQ(rejected.a.state(), PairingState::Rejected);
    EXPECT_EQ(*rejected.a.failure(), "对端拒绝配对：Timeout");
    EXPECT_FALSE(rejected.a.holds_secrets());
}

TEST(Pairing, OperationsOutOfOrder) {
    const auto suite = CryptoSuiteId::International;
    auto a = begin(suite);
    ASSERT_TRUE(a);
    PairingSession& s = a->session;

    struct Case {
        Result<Action> result;
        const char* text;
    } cases[] = {
        {s.confirm_by_visual_match(true), "配对错误：状态非法：在 OfferSent 状态下执行确认"},
        {s.confirm_by_visual_match(false), "配对错误：状态非法：在 OfferSent 状态下执行确认"},
        {s.confirm_by_peer_screen_code(SasCode{}), "配对错误：状态非法：在 OfferSent 状态下执行确认"},
        {s.on_remote_confirm(ConfirmToken{}), "配对错误：尚未进入比对阶段即收到确认"},
        {s.on_answer(Bytes(33, 1)), "参数非法：X25519 公钥长度应为 32 字节，实际 33"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().display(), c.text);
    }
    EXPECT_EQ(s.state(), PairingState::OfferSent) << "refusals change nothing";

    Pair p = opened_pair(suite);
    auto offer = begin(suite);
    // A responder is refused before its state is looked at.
    EXPECT_EQ(p.b.on_answer(offer->actions[0].get<Action::SendOffer>()->public_key).error().display(),
              "配对错误：非发起方不应处理配对应答");
    EXPECT_EQ(p.a.on_answer(offer->actions[0].get<Action::SendOffer>()->public_key).error().display(),
              "配对错误：状态非法：在 SasReady 状态下收到了配对应答");

    auto gm_offer = accept(CryptoSuiteId::Gm, Bytes(32, 4));
    ASSERT_FALSE(gm_offer);
    EXPECT_EQ(gm_offer.error().display(), "参数非法：SM2 公钥长度应为 65 字节，实际 32");
    EXPECT_EQ(accept(suite, Bytes(65, 4)).error().display(), "参数非法：X25519 公钥长度应为 32 字节，实际 65");

    auto visual_no = p.a.confirm_by_visual_match(false);
    ASSERT_FALSE(visual_no);
    EXPECT_EQ(visual_no.error().display(), kMismatch);
    EXPECT_EQ(*p.a.failure(), "用户报告两块屏幕上的比对码不一致");
}

TEST(Pairing, DebugFormShowsNoKeys) {
    Pair p = opened_pair(CryptoSuiteId::International);
    ConfirmToken t = token_of(p.a.confirm_by_visual_match(true));
    std::string shown = p.a.debug();
    EXPECT_EQ(shown, "PairingSession { role: Initiator, state: LocalConfirmed, local_confirmed: true, "
                     "remote_confirmed: false }");
    EXPECT_EQ(shown.find(to_hex(t).substr(0, 8)), std::string::npos);
    EXPECT_EQ(shown.find(to_hex(p.a.local_public().raw()).substr(0, 8)), std::string::npos);
}
