#pragma once

#include "app/core/i18n/texts_model.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QStringList>

namespace kalo::app {

// The three language flags, en, ru, zh, with the current one marked; a
// choice applies the language at once and stores it, also a choice of the
// current language.
class LanguageFlagsModel : public TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by its screen's view model")
  Q_PROPERTY(QStringList codes READ codes CONSTANT)
  Q_PROPERTY(QStringList pictures READ pictures CONSTANT)
  Q_PROPERTY(QString current READ current NOTIFY textsChanged)
  Q_PROPERTY(QStringList labels READ labels NOTIFY textsChanged)

 public:
  explicit LanguageFlagsModel(ProviderContainer& providers, QObject* parent = nullptr);
  QStringList codes() const;
  QStringList pictures() const;
  QString current() const;
  QStringList labels() const;
  Q_INVOKABLE void choose(const QString& code);

 private:
  ProviderContainer& providers_;
};

}  // namespace kalo::app
