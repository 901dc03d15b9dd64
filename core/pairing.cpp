// Pairing state machine: transitions, derivations and failure texts.
#include "core/pairing.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kestro {

namespace {

Bytes raw_copy(const PublicKey& key) {
    ByteView raw = key.raw();
    return Bytes(raw.begin(), raw.end());
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view pairing_role_name(PairingRole role) {
    return role == PairingRole::Initiator ? "Initiator" : "Responder";
}

std::string_view pairing_state_name(PairingState state) {
    switch (state) {
        case PairingState::Idle: return "Idle";
        case PairingState::OfferSent: return "OfferSent";
        case PairingState::OfferReceived: return "OfferReceived";
        case PairingState::SasReady: return "SasReady";
        case PairingState::LocalConfirmed: return "LocalConfirmed";
        case PairingState::Established: return "Established";
        case PairingState::Rejected: return "Rejected";
        case PairingState::Failed: return "Failed";
    }
    return "Idle";
}

std::string_view reject_reason_name(RejectReason reason) {
    switch (reason) {
        case RejectReason::UserDeclined: return "UserDeclined";
        case RejectReason::SasMismatch: return "SasMismatch";
        case RejectReason::ProtocolError: return "ProtocolError";
        case RejectReason::Timeout: return "Timeout";
    }
    return "UserDeclined";
}

PairingSession::PairingSession(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf, EphemeralKeyPair pair,
                               PairingRole role)
    : kx_(std::move(kx)),
      kdf_(std::move(kdf)),
      ephemeral_secret_(std::move(pair.secret)),
      local_public_(pair.public_key),
      role_(role) {}

Result<PairingOpening> PairingSession::begin(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf) {
    auto pair = kx->generate_ephemeral();
    if (!pair) return fail(pair.error());
    PairingSession session(std::move(kx), std::move(kdf), std::move(*pair), PairingRole::Initiator);
    session.state_ = PairingState::OfferSent;
    PairingAction offer{PairingAction::SendOffer{raw_copy(session.local_public_)}};
    return PairingOpening{std::move(session), {std::move(offer)}};
}

Result<PairingOpening> PairingSession::accept(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf,
                                              ByteView offer) {
    // The length is checked before any key is generated.
    auto peer = PublicKey::from_bytes(kx->suite(), offer);
    if (!peer) return fail(peer.error());
    auto pair = kx->generate_ephemeral();
    if (!pair) return fail(pair.error());
    PairingSession session(std::move(kx), std::move(kdf), std::move(*pair), PairingRole::Responder);
    session.state_ = PairingState::OfferReceived;
    session.peer_public_ = *peer;
    if (auto ok = session.compute_keys(); !ok) return fail(ok.error());
    if (!session.sas_) return fail(KestroError::pairing("内部错误：共享密钥计算后未派生比对码"));
    std::vector<PairingAction> actions;
    actions.emplace_back(PairingAction::SendAnswer{raw_copy(session.local_public_)});
    actions.emplace_back(PairingAction::ShowSas{*session.sas_});
    return PairingOpening{std::move(session), std::move(actions)};
}

Status PairingSession::compute_keys() {
    if (!peer_public_) return fail(KestroError::pairing("尚未获得对端公钥"));
    if (peer_public_->suite() != local_public_.suite()) {
        state_ = PairingState::Failed;
        failure_ = "双方密码学套件不一致";
        return fail(KestroError::pairing("双方密码学套件不一致"));
    }
    if (ephemeral_secret_.empty()) return fail(KestroError::pairing("临时私钥已失效"));

    auto shared = kx_->agree(ephemeral_secret_.view(), *peer_public_);
    if (!shared) return fail(shared.error());
    SecretBytes shared_bytes(Bytes(shared->begin(), shared->end()));
    secure_wipe(shared->data(), shared->size());

    auto sas = derive_sas(local_public_, *peer_public_, shared_bytes.view(), true, *kdf_);
    if (!sas) return fail(sas.error());
    ConfirmToken token = derive_confirm_token(local_public_, *peer_public_, shared_bytes.view(), *kdf_);

    shared_ = std::move(shared_bytes);
    sas_ = *sas;
    confirm_token_ = SecretBytes(Bytes(token.begin(), token.end()));
    secure_wipe(token.data(), token.size());
    state_ = PairingState::SasReady;
    return {};
}

Result<PairingAction> PairingSession::on_answer(ByteView answer) {
    if (role_ != PairingRole::Initiator) return fail(KestroError::pairing("非发起方不应处理配对应答"));
    if (state_ != PairingState::OfferSent) {
        return fail(KestroError::pairing("状态非法：在 " + std::string(pairing_state_name(state_)) +
                                         " 状态下收到了配对应答"));
    }
    auto peer = PublicKey::from_bytes(kx_->suite(), answer);
    if (!peer) return fail(peer.error());
    peer_public_ = *peer;
    if (auto ok = compute_keys(); !ok) return fail(ok.error());
    if (!sas_) return fail(KestroError::pairing("内部错误：未派生比对码"));
    return PairingAction{PairingAction::ShowSas{*sas_}};
}

Status PairingSession::require_confirmable() const {
    if (state_ != PairingState::SasReady) {
        return fail(KestroError::pairing("状态非法：在 " + std::string(pairing_state_name(state_)) +
                                         " 状态下执行确认"));
    }
    return {};
}

KestroError PairingSession::mismatch(std::string reason) {
    state_ = PairingState::Failed;
    failure_ = std::move(reason);
    return KestroError::sas_mismatch();
}

Result<PairingAction> PairingSession::confirm_locally() {
    if (confirm_token_.empty()) return fail(KestroError::pairing("确认令牌尚未就绪"));
    local_confirmed_ = true;
    if (remote_confirmed_) {
        // The peer's token already matched: nothing more to send.
        state_ = PairingState::Established;
        return PairingAction{PairingAction::Established{}};
    }
    state_ = PairingState::LocalConfirmed;
    ConfirmToken token{};
    std::copy(confirm_token_.view().begin(), confirm_token_.view().end(), token.begin());
    return PairingAction{PairingAction::SendConfirm{token}};
}

Result<PairingAction> PairingSession::confirm_by_visual_match(bool matches) {
    if (auto ok = require_confirmable(); !ok) return fail(ok.error());
    if (!matches) return fail(mismatch("用户报告两块屏幕上的比对码不一致"));
    return confirm_locally();
}

Result<PairingAction> PairingSession::confirm_by_peer_screen_code(SasCode typed) {
    if (auto ok = require_confirmable(); !ok) return fail(ok.error());
    if (!sas_) return fail(KestroError::pairing("比对码尚未就绪"));
    if (typed != *sas_) {
        return fail(mismatch("录入的对端码 " + typed.display() + " 与本机派生码 " + sas_->display() +
                             " 不一致，疑似中间人"));
    }
    return confirm_locally();
}

Result<PairingAction> PairingSession::on_remote_confirm(ByteView token) {
    if (!sas_) return fail(KestroError::pairing("尚未进入比对阶段即收到确认"));
    if (confirm_token_.empty()) return fail(KestroError::pairing("确认令牌尚未就绪"));
    // A session that has detected a mismatch stays failed: a later, correct
    // token must not lead it to Established.
    if (state_ == PairingState::Failed) {
        return fail(KestroError::pairing("状态非法：在 " + std::string(pairing_state_name(state_)) +
                                         " 状态下执行确认"));
    }
    ByteView own = confirm_token_.view();
    bool equal = token.size() == own.size() && CRYPTO_memcmp(token.data(), own.data(), own.size()) == 0;
    if (!equal) return fail(mismatch("对端确认令牌校验失败：对端未持有相同共享密钥，疑似中间人"));
    remote_confirmed_ = true;
    if (local_confirmed_) {
        state_ = PairingState::Established;
        return PairingAction{PairingAction::Established{}};
    }
    return PairingAction{PairingAction::Notice{"对端已确认，请在本机比对屏幕上显示的数值后确认"}};
}

void PairingSession::drop_secrets() {
    ephemeral_secret_.wipe();
    shared_.wipe();
    confirm_token_.wipe();
}

void PairingSession::on_remote_reject(RejectReason reason) {
    state_ = PairingState::Rejected;
    failure_ = "对端拒绝配对：" + std::string(reject_reason_name(reason));
    drop_secrets();
}

PairingAction PairingSession::abort() {
    state_ = PairingState::Rejected;
    failure_ = "本端主动放弃";
    drop_secrets();
    return PairingAction{PairingAction::SendReject{RejectReason::UserDeclined}};
}

bool PairingSession::holds_secrets() const {
    return !ephemeral_secret_.empty() || !shared_.empty() || !confirm_token_.empty();
}

std::string PairingSession::debug() const {
    return "PairingSession { role: " + std::string(pairing_role_name(role_)) +
           ", state: " + std::string(pairing_state_name(state_)) +
           ", local_confirmed: " + std::string(bool_text(local_confirmed_)) +
           ", remote_confirmed: " + std::string(bool_text(remote_confirmed_)) + " }";
}

}  // namespace kestro
