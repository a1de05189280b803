#pragma once

// Pictures of painted views compared with committed ones, channel by
// channel within a tolerance. With KALO_REGENERATE_GOLDENS=1 the committed
// ones are written instead. Every picture also lands under the screenshots
// folder, for a look.
#include <QImage>
#include <QString>

namespace kalo::app::testing {

// Saves `image` as `name`.png in `shotsFolder` under the screenshots
// folder, and compares it with `goldenFolder`/`name`.png: every channel of
// every pixel within `tolerance`. Adds a test failure otherwise.
void checkGolden(const QImage& image, const QString& goldenFolder, const QString& shotsFolder, const QString& name,
                 int tolerance = 6);

// The folder "golden" beside the source file `file` (pass __FILE__).
QString goldenFolderBeside(const char* file);

}  // namespace kalo::app::testing
