/*
 * Saves a picture, then either writes it as the golden one or compares it with the stored one. The
 * comparison boils both pictures down to one number, the largest difference in any channel of any
 * pixel, and fails the test when that exceeds the tolerance.
 */
#include "tests/app/support/goldens.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace kalo::app::testing {

void checkGolden(const QImage& picture, const QString& goldenFolder, const QString& shotsFolder, const QString& name,
                 int tolerance) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(image.isNull()) << name.toStdString();
  const QString shots = QDir(QStringLiteral(KALO_SCREENSHOT_DIR)).filePath(shotsFolder);
  QDir().mkpath(shots);
  image.save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
  const QString path = goldenFolder + QLatin1Char('/') + name + QStringLiteral(".png");
  if (qEnvironmentVariableIntValue("KALO_REGENERATE_GOLDENS") == 1) {
    QDir().mkpath(goldenFolder);
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    return;
  }
  const QImage golden = QImage(path).convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(golden.isNull()) << "no golden picture " << path.toStdString();
  // The loops below read the golden rows with the image's width and height, so a smaller golden
  // picture would be read past its end.
  ASSERT_EQ(golden.size(), image.size()) << name.toStdString();
  int largest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Red 200 against 207 gives 7, which fails a tolerance of 6; differences are neither summed
      // nor averaged.
      largest = std::max({largest, std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                          std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
    }
  }
  EXPECT_LE(largest, tolerance) << name.toStdString() << ": a channel differs by " << largest;
}

QString goldenFolderBeside(const char* file) {
  return QFileInfo(QString::fromUtf8(file)).dir().filePath(QStringLiteral("golden"));
}

}  // namespace kalo::app::testing
