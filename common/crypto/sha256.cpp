/*
 * Feeds bytes through an OpenSSL digest context and renders the result as hex; the one-shot helper
 * runs the same update-then-finish sequence on a local object.
 */
#include "common/crypto/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace kalo::crypto {
namespace {

[[noreturn]] void unavailable() { throw std::runtime_error("SHA-256 is not available"); }

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) unavailable();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // Moving from an object leaves context_ null without setting finished_, so both are tested
  // before OpenSSL gets the pointer.
  if (finished_ || !context_) throw std::logic_error("SHA-256 updated after its digest was taken");
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) unavailable();
}

std::string Sha256::finish() {
  if (finished_ || !context_) throw std::logic_error("SHA-256 digest taken twice");
  // Set before finalising, so a failed attempt also bars any further use of the context.
  finished_ = true;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != 32) unavailable();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3a gives '3' then 'a', so 32 bytes fill the 64 reserved
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace kalo::crypto
