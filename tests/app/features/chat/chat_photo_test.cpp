// The chat photo's preparation: the decoded size, the quality ladder and
// its half-size fallback with a counting encoder and with Qt's, the file's
// limit before it is read, the errors, and the encoding's worker thread.
#include "app/features/chat/chat_photo.h"

#include "app/features/chat/chat_api.h"
#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <fstream>
#include <mutex>
#include <vector>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::thrownAs;

QByteArray pictureFile(QSize size, const char* format = "png", bool noise = false) {
  QImage image(size, QImage::Format_RGB32);
  if (noise) {
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y) {
      auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
      for (int x = 0; x < size.width(); ++x) line[x] = random.generate() | 0xFF000000u;
    }
  } else {
    image.fill(QColor(40, 90, 200));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return bytes;
}

QSize jpegSize(const QByteArray& jpeg) {
  QBuffer buffer(const_cast<QByteArray*>(&jpeg));
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  return reader.size();
}

// Answers the sizes it is given in turn (a real encoding once they run
// out) and keeps what it was asked for, and on which thread.
struct CountingEncoder {
  struct Call {
    QSize size;
    int quality;
  };
  std::vector<qsizetype> sizes;
  std::vector<Call> calls;
  std::vector<QThread*> threads;
  std::mutex mutex;

  JpegEncoder encoder() {
    return [this](const QImage& image, int quality) {
      std::lock_guard lock(mutex);
      calls.push_back({image.size(), quality});
      threads.push_back(QThread::currentThread());
      if (calls.size() <= sizes.size()) return QByteArray(sizes[calls.size() - 1], 'j');
      return encodeJpegAt(image, quality);
    };
  }
  std::vector<int> qualities() const {
    std::vector<int> out;
    for (const Call& call : calls) out.push_back(call.quality);
    return out;
  }
};

TEST(ChatPhoto, TheLongerSideIsScaledToAtMost1600) {
  struct Case {
    QSize intrinsic;
    QSize decoded;
  };
  for (const Case& c : {Case{{4000, 3000}, {1600, 1200}}, Case{{1200, 800}, {1200, 800}}, Case{{3000, 2}, {1600, 1}},
                        Case{{1, 1}, {1, 1}}, Case{{1601, 1601}, {1600, 1600}}, Case{{2, 3201}, {1, 1600}},
                        Case{{2000, 1001}, {1600, 801}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.intrinsic.width()) + "x" + ::testing::PrintToString(c.intrinsic.height()));
    EXPECT_EQ(chatPhotoTargetSize(c.intrinsic), c.decoded);
    if (c.intrinsic.width() * c.intrinsic.height() > 4'000'000) continue;
    // Decoded at that size, and the JPEG is of it.
    const auto prepared = runToEnd(prepareChatPhoto(pictureFile(c.intrinsic)));
    ASSERT_FALSE(prepared.error);
    EXPECT_EQ(jpegSize(*prepared.value), c.decoded);
  }
  // The full 12 megapixels, once.
  const auto large = runToEnd(prepareChatPhoto(pictureFile({4000, 3000}, "jpeg")));
  ASSERT_FALSE(large.error);
  EXPECT_EQ(jpegSize(*large.value), QSize(1600, 1200));
  EXPECT_LE(large.value->size(), kChatPhotoBudget);
}

TEST(ChatPhoto, TheFirstQualityWithinTheBudgetIsTakenElseHalfTheSizeAt70) {
  struct Case {
    const char* name;
    std::vector<qsizetype> sizes;
    std::vector<int> qualities;
    qsizetype result;
  };
  for (const Case& c : {
           Case{"85 at the budget", {500'000}, {85}, 500'000},
           Case{"85 a byte over", {500'001, 420'000}, {85, 74}, 420'000},
           Case{"52 over", {600'000, 600'000, 600'000, 500'001, 9'000'000}, {85, 74, 63, 52, 70}, 9'000'000},
       }) {
    SCOPED_TRACE(c.name);
    CountingEncoder counting;
    counting.sizes = c.sizes;
    const auto prepared = runToEnd(prepareChatPhoto(pictureFile({1200, 800}), counting.encoder()));
    ASSERT_FALSE(prepared.error);
    EXPECT_EQ(prepared.value->size(), c.result);
    EXPECT_EQ(counting.qualities(), c.qualities);
    EXPECT_EQ(counting.calls.back().size, c.qualities.back() == 70 ? QSize(600, 400) : QSize(1200, 800));
  }

  // A fallback over 20 MiB fails; a 1 x 1 picture stays 1 x 1 in it.
  CountingEncoder tooLarge;
  tooLarge.sizes = {600'000, 600'000, 600'000, 600'000, 20'971'521};
  const auto failed = runToEnd(prepareChatPhoto(pictureFile({1, 1}), tooLarge.encoder()));
  const auto error = thrownAs<ChatPhotoFormatError>(failed);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Photo too large");
  EXPECT_EQ(tooLarge.calls.back().size, QSize(1, 1));
}

// Noise does not fit at quality 52: Qt's encoder gives the half-size
// picture at 70.
TEST(ChatPhoto, NoiseOverTheBudgetIsSentAtHalfSize) {
  CountingEncoder real;  // no sizes: every encoding is Qt's
  const auto prepared = runToEnd(prepareChatPhoto(pictureFile({1600, 1200}, "png", true), real.encoder()));
  ASSERT_FALSE(prepared.error);
  EXPECT_EQ(real.qualities(), (std::vector<int>{85, 74, 63, 52, 70}));
  EXPECT_EQ(jpegSize(*prepared.value), QSize(800, 600));
  // Encoded away from the event loop's thread.
  for (QThread* thread : real.threads) EXPECT_NE(thread, QCoreApplication::instance()->thread());
}

// The bytes this process has read so far (the kernel's "rchar"), or none
// where the kernel does not tell.
std::optional<qint64> bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  qint64 value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

TEST(ChatPhoto, AFileOver20MiBIsRefusedBeforeItIsRead) {
  QTemporaryDir folder;
  const QString path = folder.filePath("photo.png");
  const auto pick = [&path]() -> QCoro::Task<std::optional<QString>> { co_return path; };
  struct Case {
    qint64 length;
    bool accepted;
  };
  for (const Case& c : {Case{20'971'520, true}, Case{20'971'521, false}}) {
    SCOPED_TRACE(c.length);
    // A small picture, and the rest of the length after its end.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(pictureFile({40, 30}));
    ASSERT_TRUE(file.resize(c.length));
    file.close();
    const std::optional<qint64> readBefore = bytesReadSoFar();
    const auto picked = runToEnd(pickChatPhoto(pick));
    const std::optional<qint64> readAfter = bytesReadSoFar();
    // Only the accepted file is read: the refused one not even in part.
    if (readBefore && readAfter) {
      EXPECT_EQ(*readAfter - *readBefore >= c.length, c.accepted);
    }
    if (c.accepted) {
      ASSERT_FALSE(picked.error);
      ASSERT_TRUE(*picked.value);
      EXPECT_EQ(jpegSize(**picked.value), QSize(40, 30));
    } else {
      const auto refused = thrownAs<ChatApiException>(picked);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code(), ChatErrorCode::photoTooLarge);
      EXPECT_EQ(refused->message(), "Photo exceeds the upload limit");
    }
  }
}

TEST(ChatPhoto, ACancelledPickerIsNoneAndWhatIsNoPictureFails) {
  const auto cancelled =
      runToEnd(pickChatPhoto([]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }));
  ASSERT_FALSE(cancelled.error);
  EXPECT_FALSE(*cancelled.value);

  QTemporaryDir folder;
  const QString text = folder.filePath("notes.png");
  QFile file(text);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a picture at all\n");
  file.close();
  struct Case {
    const char* name;
    QString path;
  };
  for (const Case& c : {Case{"a text file", text}, Case{"no file", folder.filePath("gone.png")}}) {
    SCOPED_TRACE(c.name);
    const QString path = c.path;
    const auto picked = runToEnd(pickChatPhoto([path]() -> QCoro::Task<std::optional<QString>> { co_return path; }));
    EXPECT_TRUE(thrownAs<ChatPhotoImageError>(picked));
  }
}

}  // namespace
}  // namespace kalo::app
