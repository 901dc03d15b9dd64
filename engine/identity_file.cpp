// The device's identity file: reading it forgivingly, making it once, and
// never replacing one that holds a key.
#include "engine/identity_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/classify.h"
#include "core/dataroot.h"
#include "core/hex.h"
#include "core/text.h"
#include "crypto/gm.h"
#include "crypto/registry.h"
#include "platform/files.h"

namespace kestro::engine {

std::string device_id_of(const PublicKey& key) {
    Digest32 d = provider_for(CryptoSuiteId::International).digest->digest(key.raw());
    return to_hex(ByteView(d.data(), 16));
}

namespace {

// identity.txt's bytes; nothing when there is no such file, an Io error
// when it exists but cannot be read.
Result<std::optional<std::string>> read_identity_text(const fs::path& p) {
    auto file = platform::File::open(p, platform::File::Access::Read);
    if (!file) {
        if (file.error() == KestroError::from_errno(ENOENT)) return std::optional<std::string>{};
        return fail(file.error());
    }
    std::string out;
    std::array<std::uint8_t, 4096> block{};
    while (true) {
        auto n = file->read(block);
        if (!n) {
            secure_wipe(out.data(), out.size());
            secure_wipe(block.data(), block.size());
            return fail(n.error());
        }
        if (*n == 0) break;
        // A secret and a public key fit in far less; a huge file is no
        // identity file.
        if (out.size() + *n > (std::size_t{1} << 16)) break;
        out.append(reinterpret_cast<const char*>(block.data()), *n);
    }
    secure_wipe(block.data(), block.size());
    return std::optional<std::string>(std::move(out));
}

// The secret belongs to the public key when an agreement with a fresh key
// pair gives the same secret from both ends.
bool secret_matches(CryptoSuiteId suite, ByteView secret, const PublicKey& key) {
    auto kx = key_exchange_for(suite);
    if (!kx) return false;
    auto probe = (*kx)->generate_ephemeral();
    if (!probe) return false;
    auto mine = (*kx)->agree(secret, probe->public_key);
    auto theirs = (*kx)->agree(probe->secret.view(), key);
    const bool same = mine && theirs && *mine == *theirs;
    if (mine) secure_wipe(mine->data(), mine->size());
    if (theirs) secure_wipe(theirs->data(), theirs->size());
    return same;
}

LocalIdentity identity_of(CryptoSuiteId suite, Bytes secret, const PublicKey& key) {
    LocalIdentity id;
    id.suite = suite;
    id.secret = std::make_shared<const SecretBytes>(std::move(secret));
    id.public_key = key;
    id.device_id = device_id_of(key);
    return id;
}

// The public key that belongs to a secret: for X25519 the agreement with the
// curve's base point, for SM2 the key generation fed with that secret.
std::optional<PublicKey> public_of(CryptoSuiteId suite, ByteView secret) {
    if (secret.size() != 32) return std::nullopt;
    if (suite == CryptoSuiteId::International) {
        Bytes base(32, 0);
        base[0] = 9;
        auto kx = key_exchange_for(suite);
        auto point = PublicKey::from_bytes(suite, base);
        if (!kx || !point) return std::nullopt;
        auto raw = (*kx)->agree(secret, *point);
        if (!raw) return std::nullopt;
        auto key = PublicKey::from_bytes(suite, ByteView(raw->data(), raw->size()));
        secure_wipe(raw->data(), raw->size());
        if (!key) return std::nullopt;
        return *key;
    }
    bool given = false;
    auto pair = gm::generate_sm2_ephemeral([&](std::uint8_t* out, std::size_t n) {
        // One draw only: a secret out of the curve's range is no SM2 secret.
        if (given || n != secret.size()) return false;
        std::copy(secret.begin(), secret.end(), out);
        given = true;
        return true;
    });
    if (!pair) return std::nullopt;
    return pair->public_key;
}

CryptoSuiteId suite_from_env();

// Reads the identity from what identity.txt holds, as long as its secret can
// be told apart: the two lines in either order, with a byte-order mark,
// blank lines, spaces or "\r\n" around them, or the secret line alone (its
// public key follows from it). Nothing when the secret cannot be found for
// certain; a guess would give a device that no friend recognises.
std::optional<LocalIdentity> parse_identity(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<Bytes> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (trim_unicode_space(line).empty()) continue;
        auto bytes = from_hex(line);
        if (bytes) lines.push_back(std::move(*bytes));
        else lines.emplace_back();  // a line that is not hex counts, but as no key
    }
    auto wipe_all = [&] {
        for (auto& l : lines) secure_wipe(l.data(), l.size());
    };
    auto suite_of = [](std::size_t size) {
        return size == 65 ? std::optional(CryptoSuiteId::Gm)
                          : size == 32 ? std::optional(CryptoSuiteId::International) : std::nullopt;
    };
    // A public key line and a secret line that belong together.
    for (std::size_t p = 0; p < lines.size(); ++p) {
        auto suite = suite_of(lines[p].size());
        if (!suite) continue;
        auto key = PublicKey::from_bytes(*suite, lines[p]);
        if (!key) continue;
        for (std::size_t q = 0; q < lines.size(); ++q) {
            if (q == p || lines[q].size() != 32 || !secret_matches(*suite, lines[q], *key)) continue;
            Bytes secret = lines[q];
            wipe_all();
            return identity_of(*suite, std::move(secret), *key);
        }
    }
    // No pair: the public key line is missing or damaged. Only one line that
    // can be a secret and no intact SM2 key beside it leave no doubt which
    // line the secret is; a 65-byte line says which suite it belongs to.
    std::size_t secrets = 0, secret_at = 0;
    bool gm_line = false, gm_key = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() == 32) {
            ++secrets;
            secret_at = i;
        }
        if (lines[i].size() == 65) {
            gm_line = true;
            gm_key = gm_key || PublicKey::from_bytes(CryptoSuiteId::Gm, lines[i]).has_value();
        }
    }
    std::optional<LocalIdentity> found;
    if (secrets == 1 && !gm_key) {
        CryptoSuiteId suite = gm_line ? CryptoSuiteId::Gm : suite_from_env();
        if (auto key = public_of(suite, lines[secret_at])) found = identity_of(suite, lines[secret_at], *key);
    }
    wipe_all();
    return found;
}

CryptoSuiteId suite_from_env() {
    const char* v = std::getenv("KESTRO_CRYPTO_SUITE");
    if (v != nullptr && (std::string_view(v) == "gm" || std::string_view(v) == "GM")) return CryptoSuiteId::Gm;
    return CryptoSuiteId::International;
}

Result<LocalIdentity> create_identity(const fs::path& root) {
    CryptoSuiteId suite = suite_from_env();
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("身份密钥初始化失败：" + kx.error().display()));
    auto pair = (*kx)->generate_ephemeral();
    if (!pair) return fail(pair.error());
    std::string content = to_hex(pair->secret.view()) + "\n" + to_hex(pair->public_key.raw()) + "\n";
    // Flushed before its rename: after a crash the device keeps the
    // identity its friends pinned, not an empty file.
    auto written = platform::replace_file(identity_file(root), content, {.mode = 0600, .durable = true});
    secure_wipe(content.data(), content.size());
    if (!written) return fail(written.error());
    LocalIdentity id;
    id.suite = suite;
    id.secret = std::make_shared<const SecretBytes>(std::move(pair->secret));
    id.public_key = pair->public_key;
    id.device_id = device_id_of(id.public_key);
    return id;
}

}  // namespace

Result<LocalIdentity> load_or_create_identity(const fs::path& root) {
    const fs::path file = identity_file(root);
    auto text = read_identity_text(file);
    if (!text) {
        return fail(KestroError::io("身份文件无法读取（" + path_to_utf8(file) + "）：" + text.error().detail +
                                    "。原有身份未作任何改动，请检查该文件的权限或磁盘后重试"));
    }
    if (!*text) return create_identity(root);
    auto parsed = parse_identity(**text);
    secure_wipe((*text)->data(), (*text)->size());
    if (parsed) return std::move(*parsed);
    // Never replaced here: a new identity would make every friend pair
    // again, and the old secret may still be rescued by hand.
    return fail(KestroError::io("身份文件中读不出身份私钥（" + path_to_utf8(file) +
                                "）。原有文件未作任何改动：请修复它，或将它移到别处后重新启动以生成新身份（好友需要重新添加）"));
}

std::string suite_description(CryptoSuiteId suite) {
    CryptoProvider p = provider_for(suite);
    std::string title = suite == CryptoSuiteId::Gm ? "SM2 + SM3 + SM4-GCM" : "X25519 + HKDF-SHA256 + AES-256-GCM";
    return title + "（" + p.digest->name() + " / " + p.kdf->name() + " / " + p.aead->name() + "）";
}

}  // namespace kestro::engine
