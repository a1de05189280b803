#include "app/features/update/update_download.h"

#include "app/core/api/app_api_adapter.h"
#include "app/core/api/http_client_error.h"
#include "app/core/api/interceptors.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/time/app_clock.h"
#include "app/features/update/app_update.h"
#include "common/crypto/sha256.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>

#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcDownload, "kalo.update.download")

using namespace std::chrono_literals;

constexpr qint64 kReadPiece = 4 << 20;  // read and digested between two turns of the event loop
// The platform keys whose releases the app may fetch by itself.
constexpr std::array<const char*, 5> kPlatforms{"android", "windows", "linux", "linux_rpm", "macos"};

// What one transfer of `receive` learns as the answer comes in: the head
// decides how the part file is opened, the body goes to it piece by piece.
// A failure of its own ends the transfer and is rethrown afterwards.
struct Reception {
  QFile part;
  std::int64_t asked = 0;  // the part's length when the request went: its range's start
  std::int64_t have = 0;
  std::int64_t size = 0;
  bool anew = false;  // the part is written from its first byte
  std::exception_ptr failure;

  bool fail(std::exception_ptr error) {
    failure = std::move(error);
    return false;
  }

  // The answer's head, once per try (a repeat of the request brings its
  // own): it decides how the part is written, which is opened only with
  // the first body byte, so that a try without any leaves it as it was.
  bool head(long status, const std::vector<http::Header>& headers) {
    if (status == 200) {
      anew = true;  // the whole file comes: the part starts anew
      have = 0;
    } else if (status == 206) {
      anew = asked == 0;
      have = asked;
      const std::string expected =
          "bytes " + std::to_string(have) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
      if (headerValue(headers, "content-range") != expected) {
        return fail(std::make_exception_ptr(UpdateDownloadException("invalid content range")));
      }
    } else {
      return fail(std::make_exception_ptr(UpdateDownloadException("status " + std::to_string(status))));
    }
    return true;
  }

  bool body(std::string_view chunk) {
    const auto length = static_cast<std::int64_t>(chunk.size());
    if (have + length > size) {
      return fail(std::make_exception_ptr(UpdateDownloadException("longer than the manifest says")));
    }
    if (!part.isOpen()) {
      // Unbuffered: every piece is on disk as soon as it came, for the next
      // attempt or start to resume from.
      const QIODevice::OpenMode mode =
          QIODevice::Unbuffered | (anew ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::Append);
      if (!part.open(mode)) {
        return fail(std::make_exception_ptr(
            UpdateFileError("the part file cannot be written: " + part.errorString().toStdString())));
      }
    }
    if (part.write(chunk.data(), length) != length) {
      return fail(std::make_exception_ptr(
          UpdateFileError("the part file cannot be written: " + part.errorString().toStdString())));
    }
    have += length;
    return true;
  }
};

std::int64_t lengthOf(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile() ? info.size() : -1;
}

bool removeFile(const QString& path) { return !QFileInfo::exists(path) || QFile::remove(path); }

// A failure on the download host that the mirror may mend: the client's,
// or what came from the host. The folder's and a cancel are not.
bool mirrorMayMend(const std::exception_ptr& error, const CancelToken& cancel) {
  if (cancel.isCancelled()) return false;
  try {
    std::rethrow_exception(error);
  } catch (const UpdateDownloadException&) {
    return true;
  } catch (const HttpClientError& e) {
    return e.type() != HttpClientError::Type::cancelled;
  } catch (...) {
    return false;
  }
}

void throwIfCancelled(const CancelToken& cancel) {
  if (cancel.isCancelled()) throw HttpClientError::cancelledRequest(ApiRequest{}, false);
}

bool hasReleasePlatform(const AppUpdate& update) {
  if (!update.platform) return false;
  for (const char* platform : kPlatforms) {
    if (*update.platform == QLatin1String(platform)) return true;
  }
  return false;
}

}  // namespace

namespace {

// A folder of this user's that no one else may change: no link, owned by
// the user, not writable by group or others.
bool ownFolder(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<QString> updateDirectory() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return std::nullopt;
    base = home + QStringLiteral("/.local/share");
  }
  const QString app = QDir::cleanPath(base + QStringLiteral("/Kalo Brio"));
  const QString folder = app + QStringLiteral("/updates");
  if (!QFileInfo::exists(folder) && !QDir().mkpath(folder)) return std::nullopt;
  // The app's own two levels: whoever could change either could put
  // another file in the installer's way.
  if (!ownFolder(app) || !ownFolder(folder)) return std::nullopt;
  if (::chmod(QFile::encodeName(folder).constData(), S_IRWXU) != 0) return std::nullopt;
  return folder;
}

UpdateDownloader::UpdateDownloader(QString directory, std::shared_ptr<ApiClient> client, QUrl primaryBase)
    : directory_(std::move(directory)), client_(std::move(client)), primaryBase_(std::move(primaryBase)) {}

QString UpdateDownloader::target(const UpdateFile& file) const {
  return directory_ + QLatin1Char('/') + file.sha256.left(16) + QLatin1Char('-') + file.name;
}

QCoro::Task<std::optional<std::string>> UpdateDownloader::sha(QString path, CancelToken cancel) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
  crypto::Sha256 digest;
  QByteArray piece;
  while (!(piece = file.read(kReadPiece)).isEmpty()) {
    digest.update(std::string_view(piece.constData(), piece.size()));
    // The window stays responsive while a large file is read.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // An attempt whose time ran out reads no further, so that it cannot
    // rename the file under the next one.
    throwIfCancelled(cancel);
  }
  if (file.error() != QFileDevice::NoError) co_return std::nullopt;
  co_return digest.finish();
}

void UpdateDownloader::removeStrays(const QString& keep, const QString& part) const {
  const QDir folder(directory_);
  for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
    const QString path = entry.absoluteFilePath();
    if (path == keep || path == part) continue;
    if (!QFile::remove(path)) qCWarning(lcDownload) << "a stray file stays in the updates folder:" << path;
  }
}

QCoro::Task<QString> UpdateDownloader::fetch(UpdateFile file, CancelToken cancel, QUrl fallback) {
  // A folder removed since the start comes back owner-only.
  if (!QDir().mkpath(directory_) || ::chmod(QFile::encodeName(directory_).constData(), S_IRWXU) != 0) {
    throw UpdateFileError("the updates folder cannot be made");
  }
  const QString kept = target(file);
  const QString part = kept + QStringLiteral(".part");
  removeStrays(kept, part);
  if (lengthOf(kept) == file.size) {
    QCoro::Task<std::optional<std::string>> digesting = sha(kept, cancel);
    if (co_await std::move(digesting) == file.sha256.toStdString()) co_return kept;
  }

  QUrl primary = primaryBase_;
  primary.setPath(primary.path() + file.name);
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> receiving = receive(primary, file, cancel);
    co_return co_await std::move(receiving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!mirrorMayMend(failure, cancel)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    qCWarning(lcDownload) << "the download host failed, the mirror follows:" << e.what();
  }
  if (!removeFile(part)) throw UpdateFileError("the part file cannot be removed");
  QCoro::Task<QString> receiving = receive(std::move(fallback), file, cancel);
  co_return co_await std::move(receiving);
}

QCoro::Task<QString> UpdateDownloader::receive(QUrl address, UpdateFile file, CancelToken cancel) {
  const QString kept = target(file);
  const QString partPath = kept + QStringLiteral(".part");
  auto reception = std::make_shared<Reception>();
  reception->part.setFileName(partPath);
  reception->size = file.size;
  reception->asked = std::max<std::int64_t>(lengthOf(partPath), 0);
  if (reception->asked >= file.size) {
    if (!removeFile(partPath)) throw UpdateFileError("the part file cannot be removed");
    reception->asked = 0;
  }
  reception->have = reception->asked;

  ApiRequest request;
  request.url = std::move(address);
  request.maxRedirects = kUpdateRedirectLimit;
  request.cancelToken = cancel;
  if (reception->asked >= 1) request.setHeader("range", "bytes=" + std::to_string(reception->asked) + "-");
  request.checkHead = [reception](long status, const std::vector<http::Header>& headers) {
    return reception->head(status, headers);
  };
  request.bodySink = [reception](std::string_view chunk) { return reception->body(chunk); };

  std::exception_ptr failure;
  try {
    QCoro::Task<ApiResponse> sending = client_->send(std::move(request));
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  reception->part.close();
  // What the reception itself refused comes first: the transfer's error
  // only says that it was stopped.
  if (reception->failure) std::rethrow_exception(reception->failure);
  if (failure) std::rethrow_exception(failure);
  if (reception->have != file.size) throw UpdateDownloadException("incomplete");
  QCoro::Task<std::optional<std::string>> digesting = sha(partPath, cancel);
  const std::optional<std::string> digest = co_await std::move(digesting);
  if (!digest) throw UpdateFileError("the part file cannot be read");
  if (*digest != file.sha256.toStdString()) {
    removeFile(partPath);
    throw UpdateDownloadException("checksum mismatch");
  }
  throwIfCancelled(cancel);
  std::error_code error;
  std::filesystem::rename(partPath.toStdString(), kept.toStdString(), error);  // replaces a stale target
  if (error) throw UpdateFileError("the verified file cannot be put in place: " + error.message());
  co_return kept;
}

const Provider<UpdateAttemptLimit> updateAttemptLimitProvider{
    [](ProviderContainer&) { return std::make_unique<UpdateAttemptLimit>(); }, "updateAttemptLimitProvider"};

const Provider<UpdateRetryDelays> updateRetryDelaysProvider{
    [](ProviderContainer&) { return std::make_unique<UpdateRetryDelays>(); }, "updateRetryDelaysProvider"};

const Provider<UpdateDownloaderChoice> updateDownloaderProvider{
    [](ProviderContainer&) {
      auto choice = std::make_unique<UpdateDownloaderChoice>();
      if (const std::optional<QString> folder = updateDirectory()) {
        choice->downloader = std::make_shared<UpdateDownloader>(
            *folder, makeUpdateClient(ServiceTunnel::instance(), AppClock::instance(), kUpdateDownloadTimes),
            updateDownloadBase());
      }
      return choice;
    },
    "updateDownloaderProvider"};

UpdateDownloadNotifier::UpdateDownloadNotifier(ProviderContainer& providers)
    : StateNotifier<UpdateFetch>(UpdateFetch{}), providers_(providers), clock_(AppClock::instance()) {
  // Reading the check here makes this notifier its dependent: a new check
  // makes a new notifier.
  providers_.read(appUpdateProvider);
  // The app's end stops the download where it stands: the part stays for
  // the next start.
  providers_.ending().whenCancelled(this, [this] {
    ended_ = true;
    if (cancel_) cancel_->cancel();
  });
  follow();
}

UpdateDownloadNotifier::UpdateDownloadNotifier(ProviderContainer& providers, Scripted)
    : StateNotifier<UpdateFetch>(UpdateFetch{}), providers_(providers), clock_(AppClock::instance()) {
  providers_.read(appUpdateProvider);
}

UpdateDownloadNotifier::~UpdateDownloadNotifier() {
  disposed_ = true;
  life_.reset();
  if (cancel_) cancel_->cancel();
}

QCoro::Task<> UpdateDownloadNotifier::follow() {
  const std::weak_ptr<int> life = life_;
  std::optional<AppUpdate> update;
  try {
    QCoro::Task<std::optional<AppUpdate>> checking = providers_.read(appUpdateProvider).future();
    update = co_await std::move(checking);
  } catch (const std::exception& e) {
    qCWarning(lcDownload) << "the update check failed:" << e.what();
  }
  if (life.expired()) co_return;
  build(update);
}

void UpdateDownloadNotifier::build(const std::optional<AppUpdate>& update) {
  ++generation_;
  if (cancel_) std::exchange(cancel_, std::nullopt)->cancel();
  if (!update || !update->file || !hasReleasePlatform(*update)) {
    setState(UpdateFetch{});
    return;
  }
  setState(UpdateFetch{FetchPhase::downloading, update->version, std::nullopt});
  run(generation_, update->version, *update->file);
}

QCoro::Task<> UpdateDownloadNotifier::run(int generation, QString version, UpdateFile file) {
  const std::weak_ptr<int> life = life_;
  std::shared_ptr<UpdateDownloader> downloader;
  try {
    downloader = providers_.read(updateDownloaderProvider).downloader;
  } catch (const std::exception& e) {
    qCWarning(lcDownload) << "the downloader could not be made:" << e.what();
  }
  if (!downloader) {
    setState(UpdateFetch{FetchPhase::failed, version, std::nullopt});
    co_return;
  }
  const std::vector<std::chrono::milliseconds> delays = providers_.read(updateRetryDelaysProvider).value;
  const std::chrono::milliseconds limit = providers_.read(updateAttemptLimitProvider).value;
  const QUrl fallback = mirrorFileAddress(version, file.name);
  AppClock& clock = clock_;
  for (std::size_t attempt = 0;; ++attempt) {
    CancelToken token;
    cancel_ = token;
    std::optional<QString> path;
    std::string failure;
    try {
      QCoro::Task<std::optional<QString>> fetching =
          withTimeout(downloader->fetch(file, token, fallback), limit, {}, clock);
      path = co_await std::move(fetching);
      if (!path) {
        // The attempt's time ran out: its transfer stops with the token.
        token.cancel();
        failure = UpdateDownloadException("too slow").what();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (life.expired() || !current(generation)) co_return;
    if (path) {
      cancel_.reset();
      setState(UpdateFetch{FetchPhase::ready, version, *path});
      co_return;
    }
    qCWarning(lcDownload) << "the download of" << version << "failed:" << failure.c_str();
    if (attempt >= delays.size()) {
      cancel_.reset();
      setState(UpdateFetch{FetchPhase::failed, version, std::nullopt});
      co_return;
    }
    // The pause has a token of its own: the attempt's may have been
    // cancelled to end a transfer that was too slow.
    CancelToken pause;
    cancel_ = pause;
    QCoro::Task<bool> waiting = clock.sleep(delays[attempt], pause);
    co_await std::move(waiting);
    if (life.expired() || !current(generation)) co_return;
  }
}

const Provider<UpdateDownloadNotifier> updateDownloadProvider{
    [](ProviderContainer& container) { return std::make_unique<UpdateDownloadNotifier>(container); },
    "updateDownloadProvider"};

}  // namespace kalo::app
