#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

// The ownership-marker check of a front host's certificate: its subject
// alternative names must list the origin the front host serves. A minimal
// DER reader serves it; contents are views into the certificate's bytes.
namespace kalo::tls {

// "Truncated DER", "Invalid DER length" or "Invalid DER extent".
class DerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One DER element: its one-byte tag and a view of its content.
struct Der {
  std::uint8_t tag = 0;
  std::string_view content;
};

// The top-level elements of some bytes, decoded one by one as they are
// asked for. Lengths take 1 to 4 bytes after 0x8N (0x80, the indefinite form,
// and 0x85 and above are refused); lengths in more bytes than needed pass.
class DerElements {
 public:
  explicit DerElements(std::string_view bytes) : bytes_(bytes) {}
  // The next element, or none after the last; DerError for a malformed one.
  std::optional<Der> next();

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// True when the certificate (DER) is one sequence whose to-be-signed part
// has exactly one extensions block, and the first subject-alternative-name
// extension in it lists `origin` as a DNS name, compared after lower-casing
// the name. Any malformed structure on the way gives false.
bool hasOriginMarker(std::string_view certificate, std::string_view origin);

}  // namespace kalo::tls
