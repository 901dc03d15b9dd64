// Not driven by the engine, whose pairing runs in engine/pairing_ops.cpp on
// the comparison code and tokens of core/sas.h: a message-level state
// machine for one pairing exchange (offer, answer, the users' comparison of
// the six-digit code, the confirmation tokens and rejection), each step
// saying what the caller must do next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto_port.h"
#include "core/error.h"
#include "core/sas.h"

namespace kestro {

enum class PairingRole : std::uint8_t { Initiator = 0, Responder = 1 };

enum class PairingState : std::uint8_t {
    Idle = 0,
    OfferSent = 1,
    OfferReceived = 2,  // transient inside accept
    SasReady = 3,
    LocalConfirmed = 4,
    Established = 5,
    Rejected = 6,
    Failed = 7,
};

enum class RejectReason : std::uint8_t { UserDeclined = 0, SasMismatch = 1, ProtocolError = 2, Timeout = 3 };

std::string_view pairing_role_name(PairingRole role);
std::string_view pairing_state_name(PairingState state);
std::string_view reject_reason_name(RejectReason reason);

// What an operation asks the caller to do; the variant index is the action's
// code (SendOffer 0 .. Notice 6).
struct PairingAction {
    struct SendOffer {
        Bytes public_key;
        bool operator==(const SendOffer&) const = default;
    };
    struct SendAnswer {
        Bytes public_key;
        bool operator==(const SendAnswer&) const = default;
    };
    struct ShowSas {
        SasCode code;
        bool operator==(const ShowSas&) const = default;
    };
    struct SendConfirm {
        ConfirmToken token;
        bool operator==(const SendConfirm&) const = default;
    };
    struct SendReject {
        RejectReason reason;
        bool operator==(const SendReject&) const = default;
    };
    struct Established {
        bool operator==(const Established&) const = default;
    };
    struct Notice {
        std::string text;
        bool operator==(const Notice&) const = default;
    };

    std::variant<SendOffer, SendAnswer, ShowSas, SendConfirm, SendReject, Established, Notice> value;

    std::size_t code() const { return value.index(); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const PairingAction&) const = default;
};

class PairingSession;

// A new session together with the actions its creation asks for.
struct PairingOpening;

class PairingSession {
public:
    // Initiator: generates the ephemeral pair; state OfferSent; one SendOffer.
    static Result<PairingOpening> begin(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf);
    // Responder: checks the offer's length for the suite, generates its pair
    // and derives the code; state SasReady; SendAnswer then ShowSas.
    static Result<PairingOpening> accept(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf, ByteView offer);

    PairingSession(PairingSession&&) noexcept = default;
    PairingSession& operator=(PairingSession&&) noexcept = default;
    PairingSession(const PairingSession&) = delete;
    PairingSession& operator=(const PairingSession&) = delete;

    // Initiator in OfferSent only; gives ShowSas.
    Result<PairingAction> on_answer(ByteView answer);
    // true: Established, or SendConfirm with the own token. false: Failed
    // and a SasMismatch error.
    Result<PairingAction> confirm_by_visual_match(bool matches);
    // The code the user read off the other screen; a different code is
    // treated as a mismatch.
    Result<PairingAction> confirm_by_peer_screen_code(SasCode typed);
    // The peer's 32-byte token: Established, a Notice asking the local user
    // to compare, or a SasMismatch error.
    Result<PairingAction> on_remote_confirm(ByteView token);
    // Rejected; secrets are dropped.
    void on_remote_reject(RejectReason reason);
    // Rejected; secrets are dropped; SendReject with UserDeclined.
    PairingAction abort();

    PairingRole role() const { return role_; }
    PairingState state() const { return state_; }
    const std::optional<std::string>& failure() const { return failure_; }
    const std::optional<SasCode>& sas() const { return sas_; }
    bool local_confirmed() const { return local_confirmed_; }
    bool remote_confirmed() const { return remote_confirmed_; }
    const PublicKey& local_public() const { return local_public_; }
    const std::optional<PublicKey>& peer_public() const { return peer_public_; }
    // True while any of the ephemeral secret, shared secret or own token is held.
    bool holds_secrets() const;

    // Role, state and the two confirmation flags; never key material.
    std::string debug() const;

private:
    PairingSession(std::unique_ptr<KeyExchange> kx, std::unique_ptr<Kdf> kdf, EphemeralKeyPair pair, PairingRole role);

    Status compute_keys();
    Result<PairingAction> confirm_locally();
    Status require_confirmable() const;
    KestroError mismatch(std::string reason);
    void drop_secrets();

    std::unique_ptr<KeyExchange> kx_;
    std::unique_ptr<Kdf> kdf_;
    SecretBytes ephemeral_secret_;
    PublicKey local_public_;
    std::optional<PublicKey> peer_public_;
    SecretBytes shared_;
    SecretBytes confirm_token_;
    std::optional<SasCode> sas_;
    std::optional<std::string> failure_;
    PairingRole role_;
    PairingState state_ = PairingState::Idle;
    bool local_confirmed_ = false;
    bool remote_confirmed_ = false;
};

struct PairingOpening {
    PairingSession session;
    std::vector<PairingAction> actions;
};

}  // namespace kestro
