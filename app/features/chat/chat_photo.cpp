/*
 * Turns a picked file into the JPEG bytes a message carries. A pick asks the installed path picker
 * for a file, reads it into memory under the size limit, decodes it at a reduced size into a
 * gapless pixel frame, and hands that frame to a pool thread for encoding. No path ends the pick
 * without a photo; failures travel as exceptions, also out of the worker. The installed picker is
 * the one piece of state kept between picks.
 */
#include "app/features/chat/chat_photo.h"

#include "app/features/chat/chat_api.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace kalo::app {
namespace {

// Built on first use, so a picker can be installed whatever the order of static initialisation. It
// starts empty.
ChatPhotoPathPicker& installedPicker() {
  static ChatPhotoPathPicker picker;
  return picker;
}

QCoro::Task<std::optional<QString>> noPath() { co_return std::nullopt; }

// What the worker hands back: the JPEG, or what went wrong.
struct Encoded {
  QByteArray jpeg;
  // Null on success; when set, jpeg is left empty.
  std::exception_ptr failure;
};

}  // namespace

QSize chatPhotoTargetSize(QSize intrinsic) {
  const int longest = std::max(intrinsic.width(), intrinsic.height());
  // Also keeps the division below from dividing by zero.
  if (longest <= 0) return intrinsic;
  const int side = std::min(longest, kChatPhotoLongestSide);
  // 4000x3000 gives 1600x1200, and 800x600 stays as it is because side equals longest. 8000x2
  // would round to a height of 0, so it is raised to 1. Multiplying as double keeps large sides
  // from overflowing int.
  const auto scaled = [&](int length) {
    return std::max(1, static_cast<int>(std::round(double(length) * side / longest)));
  };
  return {scaled(intrinsic.width()), scaled(intrinsic.height())};
}

QByteArray encodeJpegAt(const QImage& image, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image))
    throw ChatPhotoImageError("the JPEG could not be written: " + writer.errorString().toStdString());
  return out;
}

QByteArray encodeChatJpeg(const RgbaFrame& frame, const JpegEncoder& encoder) {
  // A view of the caller's bytes, which outlive every encoding here.
  const QImage image(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height,
                     qsizetype(frame.width) * 4, QImage::Format_RGBA8888);
  for (const int quality : kChatPhotoQualities) {
    QByteArray jpeg = encoder(image, quality);
    if (jpeg.size() <= kChatPhotoBudget) return jpeg;
  }
  // Halving a side of 1 px would give 0, hence the lower bound. This result may exceed the 500,000
  // byte budget; the 20 MiB limit alone refuses it.
  const QImage half = image.scaled(std::max(1, frame.width / 2), std::max(1, frame.height / 2), Qt::IgnoreAspectRatio,
                                   Qt::FastTransformation);
  QByteArray jpeg = encoder(half, kChatPhotoFallbackQuality);
  if (jpeg.size() > kChatPhotoMaxJpegBytes) throw ChatPhotoFormatError("Photo too large");
  return jpeg;
}

QCoro::Task<QByteArray> encodeChatJpegOnWorker(RgbaFrame frame, JpegEncoder encoder) {
  // The worker owns its copy of the frame and of the encoder; nothing of
  // this coroutine is touched there.
  QFuture<Encoded> working = QtConcurrent::run([frame = std::move(frame), encoder = std::move(encoder)] {
    Encoded out;
    try {
      out.jpeg = encodeChatJpeg(frame, encoder);
    } catch (...) {
      // Carried by hand so that the awaiting side rethrows the original type; Qt's futures would
      // replace an exception not derived from QException with QUnhandledException.
      out.failure = std::current_exception();
    }
    return out;
  });
  Encoded done = co_await working;
  if (done.failure) std::rethrow_exception(done.failure);
  co_return done.jpeg;
}

QCoro::Task<QByteArray> prepareChatPhoto(QByteArray encoded, JpegEncoder encoder) {
  RgbaFrame frame;
  {
    // The decoder and its picture go before the wait for the worker.
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize intrinsic = reader.size();  // from the header alone
    if (!intrinsic.isValid()) {
      throw ChatPhotoImageError("the photo cannot be read: " + reader.errorString().toStdString());
    }
    // Set before read(), so that the full-size picture need not be handed back: a 4000x3000 source
    // arrives as 1600x1200.
    reader.setScaledSize(chatPhotoTargetSize(intrinsic));
    QImage decoded = reader.read();
    if (decoded.isNull()) {
      // Both branches throw the same type; the wording alone tells bad picture data from other
      // read failures.
      if (reader.error() == QImageReader::UnknownError || reader.error() == QImageReader::InvalidDataError) {
        throw ChatPhotoImageError("the photo cannot be decoded: " + reader.errorString().toStdString());
      }
      throw ChatPhotoImageError("the photo cannot be read: " + reader.errorString().toStdString());
    }
    decoded.convertTo(QImage::Format_RGBA8888);  // in place where the depth allows
    const QImage& rgba = decoded;
    if (rgba.isNull() || rgba.width() <= 0 || rgba.height() <= 0) throw ChatPhotoFormatError("Empty photo");
    frame.width = rgba.width();
    frame.height = rgba.height();
    const qsizetype row = qsizetype(frame.width) * 4;
    frame.pixels.resize(row * frame.height);
    // Copied by scan line, so the frame has no gaps whatever the image's stride. At 1600x1200 a
    // row is 6,400 bytes and the frame 7,680,000.
    for (int y = 0; y < frame.height; ++y) std::memcpy(frame.pixels.data() + row * y, rgba.constScanLine(y), row);
  }
  // Frees the file's bytes, up to 20 MiB, before the wait for the encoder.
  encoded.clear();
  QCoro::Task<QByteArray> encoding = encodeChatJpegOnWorker(std::move(frame), std::move(encoder));
  co_return co_await std::move(encoding);
}

QCoro::Task<std::optional<QByteArray>> pickChatPhoto(ChatPhotoPathPicker pickPath, JpegEncoder encoder) {
  if (!pickPath) co_return std::nullopt;
  QCoro::Task<std::optional<QString>> picking = pickPath();
  const std::optional<QString> path = co_await std::move(picking);
  if (!path || path->isEmpty()) co_return std::nullopt;
  const QFileInfo info(*path);
  // A missing file has size 0 here and passes on to fail at open().
  if (info.size() > kChatPhotoMaxFileBytes) {
    throw ChatApiException(ChatErrorCode::photoTooLarge, QStringLiteral("Photo exceeds the upload limit"));
  }
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw ChatPhotoImageError("the photo cannot be opened: " + file.errorString().toStdString());
  }
  // Read to its end, at most one byte past the limit: a file that grew
  // since its size was read is refused all the same.
  QByteArray bytes = file.read(kChatPhotoMaxFileBytes + 1);
  // The returned bytes can't tell a failed read from the end of the file, so the error state is
  // asked.
  if (file.error() != QFileDevice::NoError) {
    throw ChatPhotoImageError("the photo cannot be read: " + file.errorString().toStdString());
  }
  if (bytes.size() > kChatPhotoMaxFileBytes) {
    throw ChatApiException(ChatErrorCode::photoTooLarge, QStringLiteral("Photo exceeds the upload limit"));
  }
  file.close();
  QCoro::Task<QByteArray> preparing = prepareChatPhoto(std::move(bytes), std::move(encoder));
  co_return co_await std::move(preparing);
}

ChatPhotoPathPicker setChatPhotoPathPicker(ChatPhotoPathPicker picker) {
  return std::exchange(installedPicker(), std::move(picker));
}

const Provider<ChatPhotoPicker> chatPhotoPickerProvider{
    [](ProviderContainer&) {
      auto picker = std::make_unique<ChatPhotoPicker>();
      picker->pick = [] {
        // Looked up at each pick, so a picker installed after this provider was built still takes
        // effect. The copy leaves the installed one in place for the next pick.
        ChatPhotoPathPicker path = installedPicker();
        return pickChatPhoto(path ? std::move(path) : ChatPhotoPathPicker(noPath));
      };
      return picker;
    },
    "chatPhotoPickerProvider"};

}  // namespace kalo::app
