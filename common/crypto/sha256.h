#pragma once

#include <memory>
#include <string>
#include <string_view>

// OpenSSL's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace kalo::crypto {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// A SHA-256 digest of bytes that come in pieces, such as a download that is
// written as it arrives: update() with each piece in order, then finish()
// once. Throws std::runtime_error when OpenSSL cannot compute it, and
// std::logic_error for an update() or finish() after finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of every byte given so far, as 64 lower-case hexadecimal digits.
  std::string finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
  bool finished_ = false;
};

}  // namespace kalo::crypto
