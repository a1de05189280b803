/*
 * Walks a DER certificate from its outer sequence through the to-be-signed part and its extensions
 * to the subject alternative names, looking for the wanted origin. DerElements yields the elements
 * of one level, and the content view of one element feeds the reader of the next level, so no
 * certificate bytes are copied. Malformed data met on the way throws DerError, which
 * hasOriginMarker turns into false.
 */
#include "common/tls/origin_marker.h"

#include <vector>

namespace kalo::tls {

namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kExtensions = 0xA3;  // explicit context tag 3 of the to-be-signed certificate
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kDnsName = 0x82;                         // implicit context tag 2 of a general name
// The first byte packs the first two arcs as 2 * 40 + 5 = 85 = 0x55; 29 and 17 follow as 0x1d and
// 0x11.
constexpr std::string_view kSubjectAltName("\x55\x1d\x11", 3);  // 2.5.29.17

// The one element of `bytes`, or none when there is none or more than one.
std::optional<Der> onlyElement(std::string_view bytes) {
  DerElements elements(bytes);
  std::optional<Der> first = elements.next();
  // Asking for a second element also decodes what follows the first, so malformed trailing bytes
  // throw here.
  if (!first || elements.next()) return std::nullopt;
  return first;
}

// Only the certificate's name is lower-cased, so `origin` must already be in lower case or it
// cannot match.
bool equalsLowered(std::string_view name, std::string_view origin) {
  if (name.size() != origin.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != origin[i]) return false;
  }
  return true;
}

bool walk(std::string_view certificate, std::string_view origin) {
  std::optional<Der> outer = onlyElement(certificate);
  if (!outer || outer->tag != kSequence) return false;
  std::optional<Der> tbs = DerElements(outer->content).next();
  if (!tbs || tbs->tag != kSequence) return false;

  std::optional<Der> extensionsBlock;
  int blocks = 0;
  DerElements fields(tbs->content);
  // Goes on after a match so that a second extensions block is counted and refused below.
  while (std::optional<Der> field = fields.next()) {
    if (field->tag != kExtensions) continue;
    ++blocks;
    extensionsBlock = field;
  }
  if (blocks != 1) return false;
  std::optional<Der> extensions = onlyElement(extensionsBlock->content);
  if (!extensions || extensions->tag != kSequence) return false;

  DerElements list(extensions->content);
  while (std::optional<Der> extension = list.next()) {
    if (extension->tag != kSequence) continue;
    // An extension holds an object id, an optional critical flag and an octet string; using the
    // front and back of the list works with or without the flag.
    std::vector<Der> inner;
    DerElements parts(extension->content);
    while (std::optional<Der> part = parts.next()) inner.push_back(*part);
    if (inner.empty()) return false;
    if (inner.front().tag != kObjectId || inner.front().content != kSubjectAltName) continue;

    // The first subject-alternative-name extension decides.
    if (inner.back().tag != kOctetString) return false;
    std::optional<Der> names = onlyElement(inner.back().content);
    if (!names || names->tag != kSequence) return false;
    DerElements entries(names->content);
    while (std::optional<Der> name = entries.next()) {
      if (name->tag == kDnsName && equalsLowered(name->content, origin)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

std::optional<Der> DerElements::next() {
  if (position_ >= bytes_.size()) return std::nullopt;
  if (bytes_.size() - position_ < 2) throw DerError("Truncated DER");
  const auto byte = [this](std::size_t at) { return static_cast<std::uint8_t>(bytes_[at]); };
  Der element;
  element.tag = byte(position_);
  const std::uint8_t first = byte(position_ + 1);
  std::size_t cursor = position_ + 2;
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first - 0x80u;
    // For the bytes 0x82 0x01 0x2C, count is 2 and the length becomes 1 * 256 + 44 = 300.
    if (count < 1 || count > 4 || bytes_.size() - cursor < count) throw DerError("Invalid DER length");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(cursor + i);
    cursor += count;
  }
  // The cursor is never past the end here, so the subtraction cannot wrap, while adding a large
  // length to it might.
  if (length > bytes_.size() - cursor) throw DerError("Invalid DER extent");
  element.content = bytes_.substr(cursor, static_cast<std::size_t>(length));
  position_ = cursor + static_cast<std::size_t>(length);
  return element;
}

bool hasOriginMarker(std::string_view certificate, std::string_view origin) {
  try {
    return walk(certificate, origin);
  } catch (const DerError&) {
    return false;
  }
}

}  // namespace kalo::tls
