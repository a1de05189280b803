/*
 * Turns a method call into bytes and back. Both directions share one layout: a type byte, followed
 * for a string by its size and its UTF-8 bytes. Decoding walks the message once with a `Reader`
 * whose steps give nothing when the bytes run out, so a cut message ends as no call.
 */
#include "app/core/channel/method_codec.h"

#include <QStringDecoder>

#include <cstdint>
#include <stdexcept>

namespace kalo::app {

namespace {

constexpr char kNull = 0x00;
constexpr char kString = 0x07;

// A size below 254 is one byte; 254 marks two more bytes, 255 four, little
// endian.
void writeSize(QByteArray& out, qsizetype size) {
  // Sizes 254 and 255 take the three-byte form too, as their own byte would read as a marker. A
  // size of 300, 0x012C, becomes 254, 0x2C, 0x01.
  if (size < 254) {
    out.append(char(size));
  } else if (size <= 0xFFFF) {
    out.append(char(254));
    out.append(char(size & 0xFF));
    out.append(char((size >> 8) & 0xFF));
  } else {
    out.append(char(255));
    for (int shift = 0; shift < 32; shift += 8) out.append(char((std::uint32_t(size) >> shift) & 0xFF));
  }
}

void writeString(QByteArray& out, const QString& text) {
  // Converted first because the size counts UTF-8 bytes, not QString units: "é" is one unit but
  // has size 2.
  const QByteArray bytes = text.toUtf8();
  out.append(kString);
  writeSize(out, bytes.size());
  out.append(bytes);
}

// A cursor over the message. It keeps a reference to the bytes, so they must outlive it.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes) : bytes_(bytes) {}
  bool atEnd() const { return at_ == bytes_.size(); }
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return std::uint8_t(bytes_[at_++]);
  }
  std::optional<qsizetype> size() {
    const std::optional<std::uint8_t> first = byte();
    if (!first) return std::nullopt;
    if (*first < 254) return *first;
    const int count = *first == 254 ? 2 : 4;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const std::optional<std::uint8_t> next = byte();
      if (!next) return std::nullopt;
      value |= std::uint32_t(*next) << (8 * i);
    }
    return qsizetype(value);
  }
  std::optional<QString> stringBody() {
    const std::optional<qsizetype> length = size();
    // The stated length is checked against the bytes left before slicing, because `sliced`
    // requires a range inside the view.
    if (!length || *length > bytes_.size() - at_) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes_).sliced(at_, *length));
    if (decoder.hasError()) return std::nullopt;
    at_ += *length;
    return text;
  }

 private:
  const QByteArray& bytes_;
  qsizetype at_ = 0;
};

}  // namespace

QByteArray encodeMethodCall(const MethodCall& call) {
  QByteArray out;
  writeString(out, call.method);
  if (call.arguments.isNull()) {
    out.append(kNull);
  } else if (call.arguments.typeId() == QMetaType::QString) {
    writeString(out, call.arguments.toString());
  } else {
    throw std::invalid_argument("the codec carries only null or a string as arguments");
  }
  return out;
}

std::optional<MethodCall> decodeMethodCall(const QByteArray& message) {
  Reader reader(message);
  // An empty optional is unequal to any value, so this one test refuses both an empty message and
  // a first byte of another type.
  if (reader.byte() != std::uint8_t(kString)) return std::nullopt;
  std::optional<QString> method = reader.stringBody();
  if (!method) return std::nullopt;
  MethodCall call{*method, {}};
  const std::optional<std::uint8_t> type = reader.byte();
  if (type == std::uint8_t(kString)) {
    std::optional<QString> text = reader.stringBody();
    if (!text) return std::nullopt;
    // With the null type nothing is assigned, and the arguments stay the null QVariant set above.
    call.arguments = *text;
  } else if (type != std::uint8_t(kNull)) {
    return std::nullopt;
  }
  if (!reader.atEnd()) return std::nullopt;
  return call;
}

}  // namespace kalo::app
