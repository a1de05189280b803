#pragma once

// A stand-in for the system's URL launcher: it notes every link, answers as
// the test says (opened, refused, an ordinary exception, a program fault),
// and can hold its answer until the test lets it go.
#include "app/core/telegram/open_bot.h"
#include "tests/app/support/waits.h"

#include <QCoroTask>
#include <QUrl>

#include <stdexcept>
#include <utility>
#include <vector>

namespace kalo::app::testing {

class FakeLauncher {
 public:
  enum class Answer { opened, refused, throws, faults };
  enum class Install { process, none };

  // With Install::process it is the process's launcher (setLinkLauncher)
  // until it goes; with none, only `opener()` reaches it.
  explicit FakeLauncher(Answer first = Answer::opened, Install install = Install::process) : answer(first) {
    if (install == Install::process) {
      before_ = setLinkLauncher(opener());
      installed_ = true;
    }
  }
  ~FakeLauncher() {
    hold.open();
    if (installed_) setLinkLauncher(std::move(before_));
  }
  FakeLauncher(const FakeLauncher&) = delete;
  FakeLauncher& operator=(const FakeLauncher&) = delete;

  LinkOpener opener() {
    return [this](QUrl link) { return launch(std::move(link)); };
  }

  Answer answer;
  Hold hold;                // closed: the answer waits until it opens
  std::vector<QUrl> links;  // every link asked for, in order
  int answered = 0;

 private:
  QCoro::Task<bool> launch(QUrl link) {
    links.push_back(std::move(link));
    co_await hold.pass();
    ++answered;
    switch (answer) {
      case Answer::opened: co_return true;
      case Answer::refused: co_return false;
      case Answer::throws: throw std::runtime_error("no handler for the link");
      case Answer::faults: throw std::logic_error("the launcher was misused");
    }
    co_return false;
  }

  LinkOpener before_;
  bool installed_ = false;
};

}  // namespace kalo::app::testing
