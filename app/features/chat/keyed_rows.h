#pragma once

// The rows of a chat's message list for its view: each a map of named
// values with a unique integer "key". A new list is applied as the fewest
// row changes, so that rows which stay keep their delegates (and the view
// its scroll position) across a poll or a reply.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariantMap>

#include <vector>

namespace kalo::app {

class KeyedRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `roles` are the names of a row's values the view reads.
  explicit KeyedRows(QList<QByteArray> roles, QObject* parent = nullptr);

  // Takes `rows` in their order. Rows whose key stays keep their place
  // relative to each other; the others are removed or inserted, and a kept
  // row whose values differ is reported changed.
  void set(std::vector<QVariantMap> rows);
  const std::vector<QVariantMap>& rows() const { return rows_; }
  int count() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QList<QByteArray> roles_;
  std::vector<QVariantMap> rows_;
};

}  // namespace kalo::app
