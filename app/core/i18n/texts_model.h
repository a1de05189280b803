#pragma once

#include "app/core/provider/provider_container.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kalo::app {

// The one way views follow a change of language: a view model derives from
// this, gives its texts as properties that notify `textsChanged`, and
// chooses them with `tr` when they are read. Every such property is read
// again, so every text on screen changes, the moment the language does.
class TextsModel : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  explicit TextsModel(ProviderContainer& providers, QObject* parent = nullptr);

 signals:
  void textsChanged();
};

}  // namespace kalo::app
