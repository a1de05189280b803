#pragma once

// A process runner that starts nothing: it keeps each program and argument
// list it is asked to run, with what the last argument's file held at that
// moment, and answers a set exit code, or fails to start.
#include "app/features/update/update_installer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace kalo::testing_support {

class RecordingRunner final : public app::ProcessRunner {
 public:
  struct Run {
    QString program;
    QStringList arguments;
    std::optional<QByteArray> lastFile;        // the bytes of the file the last argument names, if it names one
    std::chrono::steady_clock::time_point at;  // when it was asked
  };

  QCoro::Task<int> run(QString program, QStringList arguments) override;

  std::vector<Run> runs;
  int exitCode = 0;
  bool startFails = false;  // every run fails to start
};

}  // namespace kalo::testing_support
