// The chat photo's preparation of one 12-megapixel picture (4000 x 3000):
// `chat_photo_bench make FOLDER` writes photo.jpg and photo.png there (a
// gradient under fine noise, as a camera picture has); `chat_photo_bench
// FILE` prepares that file as the chat page does and prints the time, the
// JPEG's size and dimensions, and the process's peak resident memory
// before and after, so each run starts in a process of its own.
#include "app/features/chat/chat_photo.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int make(const QString& folder) {
  QImage image(4000, 3000, QImage::Format_RGB32);
  QRandomGenerator random(12);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int grain = int(random.bounded(24)) - 12;
      const auto channel = [grain](int value) { return quint32(std::clamp(value + grain, 0, 255)); };
      line[x] = 0xFF000000u | channel(x * 255 / 4000) << 16 | channel(y * 255 / 3000) << 8 | channel(128);
    }
  }
  QDir().mkpath(folder);
  const bool saved = image.save(folder + QStringLiteral("/photo.jpg"), "jpeg", 92) &&
                     image.save(folder + QStringLiteral("/photo.png"), "png");
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(QString::fromLocal8Bit(argv[2]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: chat_photo_bench make FOLDER | chat_photo_bench FILE\n");
    return 2;
  }
  const QString path = QString::fromLocal8Bit(argv[1]);
  const long before = peakKiB();
  const auto started = std::chrono::steady_clock::now();
  try {
    const std::optional<QByteArray> jpeg =
        QCoro::waitFor(kalo::app::pickChatPhoto([path]() -> QCoro::Task<std::optional<QString>> { co_return path; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    QByteArray bytes = jpeg.value_or(QByteArray());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buffer).size();
    std::printf("%-10s %.3f s, JPEG %lld bytes at %dx%d, peak memory %ld KiB before, %ld KiB after\n",
                qPrintable(QFileInfo(path).fileName()), seconds, static_cast<long long>(bytes.size()), size.width(),
                size.height(), before, peakKiB());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat_photo_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
