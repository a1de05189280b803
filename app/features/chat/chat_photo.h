#pragma once

// The photo a user attaches to an assistant message: the picked file,
// refused over 20 MiB before it is read, decoded straight at a size whose
// longer side is at most 1600 px, and encoded as JPEG on a worker thread,
// the quality stepped down until the result fits in 500,000 bytes.

#include "app/core/provider/provider_container.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace kalo::app {

inline constexpr std::int64_t kChatPhotoMaxFileBytes = 20'971'520;
inline constexpr int kChatPhotoLongestSide = 1600;
inline constexpr std::array<int, 4> kChatPhotoQualities{85, 74, 63, 52};
inline constexpr std::int64_t kChatPhotoBudget = 500'000;
inline constexpr int kChatPhotoFallbackQuality = 70;
inline constexpr std::int64_t kChatPhotoMaxJpegBytes = 20'971'520;

// A picture that gave nothing to send: "Empty photo" or "Photo too large".
class ChatPhotoFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A file that could not be read, or is no picture the decoder knows.
class ChatPhotoImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One decoded frame: RGBA, 8 bits per channel, rows without gaps.
struct RgbaFrame {
  int width = 0;
  int height = 0;
  QByteArray pixels;
};

// The size a picture of `intrinsic` size is decoded at: the longer side at
// most 1600 px, both sides scaled alike, rounded half away from zero and
// at least 1 px.
QSize chatPhotoTargetSize(QSize intrinsic);

// One JPEG encoding of `image` at `quality`; tests give their own.
using JpegEncoder = std::function<QByteArray(const QImage& image, int quality)>;
QByteArray encodeJpegAt(const QImage& image, int quality);

// The JPEG of `frame`: the first of the qualities 85, 74, 63 and 52 that
// fits in 500,000 bytes, else the frame at half width and height at
// quality 70 when that fits in 20 MiB; throws ChatPhotoFormatError("Photo
// too large") otherwise. Runs where it is called.
QByteArray encodeChatJpeg(const RgbaFrame& frame, const JpegEncoder& encoder = encodeJpegAt);
// The same on a worker thread of its own, awaited on the event loop.
QCoro::Task<QByteArray> encodeChatJpegOnWorker(RgbaFrame frame, JpegEncoder encoder = encodeJpegAt);

// The JPEG to send for the encoded picture `encoded`: its size read without
// decoding, its frame decoded at chatPhotoTargetSize, then encoded on a
// worker. Throws ChatPhotoImageError for what the decoder refuses (also a
// picture too big for its allocation limit) and ChatPhotoFormatError.
QCoro::Task<QByteArray> prepareChatPhoto(QByteArray encoded, JpegEncoder encoder = encodeJpegAt);

// Where the picked photo lies: none when the user cancelled.
using ChatPhotoPathPicker = std::function<QCoro::Task<std::optional<QString>>()>;
// The prepared photo of the file `pickPath` gives, or none without one. A
// file over 20 MiB fails with ChatApiException(photoTooLarge) before it is
// read.
QCoro::Task<std::optional<QByteArray>> pickChatPhoto(ChatPhotoPathPicker pickPath, JpegEncoder encoder = encodeJpegAt);

// Makes `picker` the process's way to pick a photo's file and returns the
// one before; an empty one picks nothing. The host installs the desktop's
// image dialog.
ChatPhotoPathPicker setChatPhotoPathPicker(ChatPhotoPathPicker picker);

// The chat page's way to a photo: pickChatPhoto over the process's picker.
struct ChatPhotoPicker {
  std::function<QCoro::Task<std::optional<QByteArray>>()> pick;
};
extern const Provider<ChatPhotoPicker> chatPhotoPickerProvider;

}  // namespace kalo::app
