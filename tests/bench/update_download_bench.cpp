// The release file's download against one loopback stand-in host over TLS:
// a package of 256 MiB (or the size given, in MiB) fetched by the app's
// downloader, which streams it to its part file and then reads it back for
// its SHA-256, and by curl followed by sha256sum. Prints the wall time of
// each and the peak resident memory: this process's before and after the
// downloader's run, and curl's and sha256sum's.
// Usage: update_download_bench [MiB]
#include "app/core/api/service_tunnel.h"
#include "app/core/time/app_clock.h"
#include "app/features/update/app_update.h"
#include "app/features/update/update_download.h"
#include "common/crypto/sha256.h"
#include "common/service_hosts.h"
#include "tests/support/standin_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace kalo;
using Clock = std::chrono::steady_clock;

long peakKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `mib` MiB of varied bytes to `path` a piece at a time and answers
// their digest.
std::string writePackage(const QString& path, int mib) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("the package cannot be written");
  crypto::Sha256 digest;
  std::string piece(1 << 20, '\0');
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < mib; ++i) {
    for (char& c : piece) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    digest.update(piece);
    file.write(piece.data(), qint64(piece.size()));
  }
  return digest.finish();
}

// The high-water mark of a process's resident memory, in KiB; 0 once it
// cannot be read.
long highWaterKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return 0;
}

// Runs `program` to its end: its exit code, and in `peak` its resident
// memory's high-water mark, read while it runs (a forked child's own
// accounting would count this process's pages from before its exec).
int run(const QString& program, const QStringList& arguments, long& peak) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, arguments);
  if (!process.waitForStarted(-1)) return -1;
  peak = 0;
  while (!process.waitForFinished(2)) {
    if (process.state() == QProcess::NotRunning) break;
    peak = std::max(peak, highWaterKiB(process.processId()));
  }
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: update_download_bench [MiB]\n");
    return 2;
  }
  try {
    QTemporaryDir folder;
    const QString packagePath = folder.filePath(QStringLiteral("package.deb"));
    app::UpdateFile file;
    file.name = QStringLiteral("Kalo-Brio_amd64.deb");
    file.sha256 = QString::fromStdString(writePackage(packagePath, mib));
    file.size = std::int64_t(mib) << 20;

    const std::string host(hosts::kDownloadHost);
    testing_support::StandinService service({{host, "127.0.0.70"}});
    QUrl address = app::updateDownloadBase();
    address.setPath(address.path() + file.name);
    service.rule({{"host", host}, {"path", address.path().toStdString()}, {"file", packagePath.toStdString()}});

    // The app's downloader.
    app::ServiceTunnel tunnel;  // every address direct
    const QString updates = folder.filePath(QStringLiteral("updates"));
    QDir().mkpath(updates);
    app::UpdateDownloader downloader(
        updates,
        app::makeUpdateClient(tunnel, app::AppClock::instance(), app::kUpdateDownloadTimes, &service.routing()),
        app::updateDownloadBase());
    const long before = peakKiB(RUSAGE_SELF);
    const Clock::time_point started = Clock::now();
    const QString target = QCoro::waitFor(downloader.fetch(file, app::CancelToken(), QUrl()));
    const double downloaderSeconds = secondsSince(started);
    const long after = peakKiB(RUSAGE_SELF);
    if (QFileInfo(target).size() != file.size) throw std::runtime_error("the downloader's file is short");

    // curl, then sha256sum, on the same host.
    const QString copy = folder.filePath(QStringLiteral("curl.deb"));
    long curlPeak = 0;
    long sumPeak = 0;
    const Clock::time_point curlStarted = Clock::now();
    if (run(QStringLiteral("curl"),
            {QStringLiteral("-sSf"), QStringLiteral("--cacert"), QString::fromStdString(service.caFile()),
             QStringLiteral("--connect-to"), QString::fromStdString(service.routing().connectTo.front()),
             QStringLiteral("-o"), copy, address.toString()},
            curlPeak) != 0) {
      throw std::runtime_error("curl failed");
    }
    const double curlSeconds = secondsSince(curlStarted);
    const Clock::time_point sumStarted = Clock::now();
    if (run(QStringLiteral("sha256sum"), {copy}, sumPeak) != 0) throw std::runtime_error("sha256sum failed");
    const double sumSeconds = secondsSince(sumStarted);

    std::printf("package                         %d MiB\n", mib);
    std::printf("downloader (transfer + digest)  %.2f s, %.0f MiB/s\n", downloaderSeconds, mib / downloaderSeconds);
    std::printf("curl + sha256sum                %.2f s + %.2f s = %.2f s, %.0f MiB/s\n", curlSeconds, sumSeconds,
                curlSeconds + sumSeconds, mib / (curlSeconds + sumSeconds));
    std::printf("peak memory, this process       %ld KiB before, %ld KiB after the downloader\n", before, after);
    std::printf("peak memory, curl; sha256sum    %ld KiB; %ld KiB\n", curlPeak, sumPeak);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_download_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
