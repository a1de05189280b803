/*
 * Records each request in runs before failing or answering, so failed starts appear too.
 */
#include "testing/recording-runner/recording_runner.h"

#include <QFile>

namespace kalo::testing_support {

QCoro::Task<int> RecordingRunner::run(QString program, QStringList arguments) {
  Run recorded{program, arguments, std::nullopt, std::chrono::steady_clock::now()};
  if (!arguments.isEmpty()) {
    QFile file(arguments.back());
    // An unopenable file leaves lastFile nullopt; an empty one gives empty bytes.
    if (file.open(QIODevice::ReadOnly)) recorded.lastFile = file.readAll();
  }
  runs.push_back(std::move(recorded));
  // The coroutine holds this exception until the task is awaited.
  if (startFails) throw app::ProcessStartFailure(program.toStdString() + " could not be started");
  co_return exitCode;
}

}  // namespace kalo::testing_support
