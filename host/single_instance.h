#pragma once

// One copy of the host per user: the first copy holds a lock file in the
// user's runtime folder and listens on a local socket beside it; a second
// copy finds the lock held, asks the first over the socket to show its
// window, and ends.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kalo::host {

inline constexpr char kInstanceLockName[] = "KALOZunaAutoUI.lock";
inline constexpr char kInstanceSocketName[] = "KALOZunaAutoUI.socket";
// The one request the socket takes, as a line.
inline constexpr char kShowRequest[] = "show";
// A request longer than this ends its connection unread.
inline constexpr int kMaxRequestBytes = 64;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { first, second, failed };

  // The user's runtime folder: XDG_RUNTIME_DIR when set, else the toolkit's
  // own (made 0700 for the user).
  static QString runtimeFolder();

  explicit SingleInstance(QString folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock: first when it is ours now (also from a copy that
  // died holding it), second when another live copy holds it, failed when
  // no lock can be made in the folder.
  Outcome acquire();
  QString error() const { return error_; }

  // As the first copy: listens for requests, user-only; `onShow` runs for
  // each "show". False when the socket cannot be made.
  bool listen(std::function<void()> onShow);

  // As a second copy: sends "show" to the first; false when none listens.
  bool askFirstToShow(int timeoutMs = 2000);

  QString lockPath() const;
  QString socketPath() const;

 private:
  void accept();

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void()> onShow_;
  QString error_;
};

}  // namespace kalo::host
