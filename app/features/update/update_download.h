#pragma once

// The release file fetched by the app: into the user's updates folder,
// resumed after an interruption, its length and SHA-256 checked against the
// manifest's record, from the download host and else from the release
// mirror; and the download's state, which the update notice follows.

#include "app/core/api/api_client.h"
#include "app/core/async/cancel_token.h"
#include "app/core/provider/provider_container.h"
#include "app/features/update/update_manifest.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {

class AppClock;
class ServiceTunnel;

enum class FetchPhase { idle, downloading, ready, failed };

// Where the download of the current update stands.
struct UpdateFetch {
  FetchPhase phase = FetchPhase::idle;
  std::optional<QString> version;  // the version being or last downloaded
  std::optional<QString> path;     // the verified file, in phase ready only
  bool operator==(const UpdateFetch&) const = default;
};

// A download that failed on what it received.
class UpdateDownloadException : public std::runtime_error {
 public:
  explicit UpdateDownloadException(std::string message)
      : std::runtime_error("UpdateDownloadException: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A failure of the updates folder or of a file in it: passed on, never a
// reason to try the mirror.
class UpdateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's updates folder, $XDG_DATA_HOME (else ~/.local/share) followed
// by "Kalo Brio/updates", made with its parents and owner-only. None
// without a home, or when the folder cannot be made, or when it or
// "Kalo Brio" is a link, belongs to another user or may be written to by
// others (a browser download follows then).
std::optional<QString> updateDirectory();

class UpdateDownloader {
 public:
  UpdateDownloader(QString directory, std::shared_ptr<ApiClient> client, QUrl primaryBase);

  // The verified release file of `file`: the one already in the folder, or
  // one received from the download host, else from `fallback`. Throws
  // UpdateDownloadException, HttpClientError or UpdateFileError; a
  // cancelled `cancel` ends the transfer.
  QCoro::Task<QString> fetch(UpdateFile file, CancelToken cancel, QUrl fallback);
  // Where the verified file of `file` lies: the folder, the first 16 digits
  // of its digest, "-" and its name.
  QString target(const UpdateFile& file) const;
  // The SHA-256 of a file as 64 lower-case hex digits, read a piece per
  // turn of the event loop; none when it cannot be read. A cancelled
  // `cancel` stops the read with a cancelled HttpClientError.
  static QCoro::Task<std::optional<std::string>> sha(QString path, CancelToken cancel = {});

  const QString& directory() const { return directory_; }

 private:
  QCoro::Task<QString> receive(QUrl address, UpdateFile file, CancelToken cancel);
  void removeStrays(const QString& keep, const QString& part) const;

  QString directory_;
  std::shared_ptr<ApiClient> client_;
  QUrl primaryBase_;
};

// The settings of the download, each a provider of its own so that tests
// can give theirs.
struct UpdateAttemptLimit {
  std::chrono::milliseconds value{std::chrono::seconds(900)};  // one attempt at most
};
extern const Provider<UpdateAttemptLimit> updateAttemptLimitProvider;
struct UpdateRetryDelays {
  // The pauses after the first and the second failed attempt.
  std::vector<std::chrono::milliseconds> value{std::chrono::seconds(30), std::chrono::seconds(120)};
};
extern const Provider<UpdateRetryDelays> updateRetryDelaysProvider;
// The app's downloader, or none without an updates folder.
struct UpdateDownloaderChoice {
  std::shared_ptr<UpdateDownloader> downloader;
};
extern const Provider<UpdateDownloaderChoice> updateDownloaderProvider;

// The download of the update that appUpdateProvider names, when it has a
// valid file record: at most three attempts (at once, 30 s after the first
// failed, 120 s after the second), each at most the attempt limit. A new
// update check makes a new notifier, whose start cancels the old one's run.
class UpdateDownloadNotifier : public StateNotifier<UpdateFetch> {
 public:
  using State = UpdateFetch;
  explicit UpdateDownloadNotifier(ProviderContainer& providers);
  ~UpdateDownloadNotifier() override;

 protected:
  // A notifier that depends on the check as the app's does but follows
  // nothing: its state is set by a test's subclass.
  struct Scripted {};
  UpdateDownloadNotifier(ProviderContainer& providers, Scripted);

 private:
  QCoro::Task<> follow();
  void build(const std::optional<AppUpdate>& update);
  QCoro::Task<> run(int generation, QString version, UpdateFile file);
  bool current(int generation) const { return !disposed_ && !ended_ && generation == generation_; }

  ProviderContainer& providers_;
  AppClock& clock_;
  int generation_ = 0;
  bool disposed_ = false;
  bool ended_ = false;  // the app is ending
  std::optional<CancelToken> cancel_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
extern const Provider<UpdateDownloadNotifier> updateDownloadProvider;

}  // namespace kalo::app
