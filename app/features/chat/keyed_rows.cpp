#include "app/features/chat/keyed_rows.h"

#include <QSet>

#include <utility>

namespace kalo::app {
namespace {

qint64 keyOf(const QVariantMap& row) { return row.value(QStringLiteral("key")).toLongLong(); }

}  // namespace

KeyedRows::KeyedRows(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {
  if (!roles_.contains("key")) roles_.prepend("key");
}

void KeyedRows::set(std::vector<QVariantMap> rows) {
  const int before = count();
  QSet<qint64> wanted;
  for (const QVariantMap& row : rows) wanted.insert(keyOf(row));
  // Rows that go, from the end so that the rows before keep their places.
  for (int i = count() - 1; i >= 0; --i) {
    if (wanted.contains(keyOf(rows_[std::size_t(i)]))) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // What is left is in the new order; the new rows go in between.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i < rows_.size() && keyOf(rows_[i]) == keyOf(rows[i])) {
      if (rows_[i] != rows[i]) {
        rows_[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)));
      }
      continue;
    }
    beginInsertRows({}, int(i), int(i));
    rows_.insert(rows_.begin() + std::ptrdiff_t(i), rows[i]);
    endInsertRows();
  }
  // Kept rows out of the new order (none in the chats' lists) go last.
  if (rows_.size() > rows.size()) {
    beginRemoveRows({}, int(rows.size()), count() - 1);
    rows_.resize(rows.size());
    endRemoveRows();
  }
  if (count() != before) emit countChanged();
}

int KeyedRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyedRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count() || role < Qt::UserRole || role - Qt::UserRole >= roles_.size()) {
    return {};
  }
  return rows_[std::size_t(index.row())].value(QString::fromLatin1(roles_[role - Qt::UserRole]));
}

QHash<int, QByteArray> KeyedRows::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i]);
  return names;
}

}  // namespace kalo::app
