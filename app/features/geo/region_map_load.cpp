// The region map's asset read and parsed off the UI thread.
#include "app/features/geo/region_map.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFile>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <stdexcept>

namespace kalo::app {

QCoro::Task<RegionMap> RegionMap::load() { return load(QStringLiteral(":/assets/geo/regions.bin")); }

QCoro::Task<RegionMap> RegionMap::load(QString asset) {
  struct Loaded {
    std::optional<RegionMap> map;
    std::exception_ptr failure;
  };
  // The worker owns its copy of the path. Errors travel inside Loaded because QtConcurrent would
  // replace an exception not derived from QException with its own type, and callers would lose the
  // parse error's type.
  QFuture<Loaded> working = QtConcurrent::run([asset = std::move(asset)] {
    Loaded out;
    try {
      QFile file(asset);
      if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("the region map " + asset.toStdString() +
                                 " cannot be read: " + file.errorString().toStdString());
      }
      const QByteArray bytes = file.readAll();
      // The span only borrows `bytes`, which is enough because parse copies everything it keeps.
      out.map = parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())));
    } catch (...) {
      out.failure = std::current_exception();
    }
    return out;
  });
  Loaded done = co_await working;
  if (done.failure) std::rethrow_exception(done.failure);
  // The map is set whenever no failure was recorded, so the dereference holds here.
  co_return std::move(*done.map);
}

}  // namespace kalo::app
