/*
 * Runs tasks without an awaiter and, at exit, delivers posted events in eight fixed passes.
 */
#include "app/core/async/detached.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <exception>
#include <string>

namespace kalo::app {
namespace {

QCoro::Task<> runLogged(std::string what, std::function<QCoro::Task<>()> start) {
  try {
    // `start` is a by-value parameter and so lives in this coroutine's frame: what a lambda
    // captured stays valid while its task is suspended.
    co_await start();
  } catch (const std::exception& e) {
    qWarning("%s failed: %s", what.c_str(), e.what());
  } catch (...) {
    qWarning("%s failed with an exception of an unknown type", what.c_str());
  }
}

}  // namespace

void runDetached(const char* what, std::function<QCoro::Task<>()> start) { runLogged(what, std::move(start)); }

void finishCancelledWork() {
  constexpr int kPasses = 8;
  // Each pass delivers what was posted before it began.
  for (int pass = 0; pass < kPasses; ++pass) QCoreApplication::sendPostedEvents();
}

}  // namespace kalo::app
