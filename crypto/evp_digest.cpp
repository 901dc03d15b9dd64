// Digest and incremental Hasher over an OpenSSL message digest; the digest
// method is fetched once per Digest object, not once per call.
#include "crypto/evp_digest.h"

#include <openssl/crypto.h>

#include "crypto/ossl.h"

namespace kestro {

namespace {

class EvpHasher final : public Hasher {
public:
    // Takes its own reference to the method so that it may outlive the
    // Digest that made it.
    explicit EvpHasher(EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (md != nullptr && EVP_MD_up_ref(md) == 1) md_.reset(md);
        ok_ = ctx_ && md_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1;
    }
    void update(ByteView data) override {
        if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
    }
    Digest32 finalize() override {
        Digest32 out{};
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
            out.fill(0);
            ossl::clear_errors();
        }
        ok_ = false;  // the state is consumed
        return out;
    }

private:
    ossl::MdPtr md_;
    ossl::MdCtxPtr ctx_;
    bool ok_ = false;
};

class EvpDigest final : public Digest {
public:
    EvpDigest(const char* algorithm, std::string name) : md_(ossl::fetch_md(algorithm)), name_(std::move(name)) {
        ossl::clear_errors();
    }
    Digest32 digest(ByteView data) const override {
        Digest32 out{};
        unsigned int len = 0;
        if (!md_ || EVP_Digest(data.data(), data.size(), out.data(), &len, md_.get(), nullptr) != 1 ||
            len != out.size()) {
            out.fill(0);
            ossl::clear_errors();
        }
        return out;
    }
    std::unique_ptr<Hasher> hasher() const override { return std::make_unique<EvpHasher>(md_.get()); }
    std::string name() const override { return name_; }

private:
    ossl::MdPtr md_;
    std::string name_;
};

}  // namespace

std::unique_ptr<Digest> make_evp_digest(const char* algorithm, std::string name) {
    return std::make_unique<EvpDigest>(algorithm, std::move(name));
}

}  // namespace kestro
