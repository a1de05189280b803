#pragma once

// The fake broker (testing/fake-broker) started for a connection
// controller under test: it plays `script` and records what it read in
// the file `record`. Resumes once the process runs.
#include "app/core/async/completion.h"

#include <QCoroTask>
#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>

namespace kalo::app::testing {

inline QCoro::Task<std::unique_ptr<QProcess>> startFakeBroker(QString record, nlohmann::json script) {
  auto process = std::make_unique<QProcess>();
  process->setProgram(QStringLiteral(KALO_FAKE_BROKER_PATH));
  process->setArguments({record, QString::fromStdString(script.dump())});
  Completion ready;
  QObject::connect(
      process.get(), &QProcess::started, &ready, [&ready] { ready.finish(); }, Qt::QueuedConnection);
  process->start();
  co_await ready;
  co_return process;
}

}  // namespace kalo::app::testing
