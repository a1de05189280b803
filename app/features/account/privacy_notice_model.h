#pragma once

// What the privacy notice shows and does: its texts in the current
// language, its six items, the privacy-policy link and the acceptance.

#include "app/core/i18n/texts_model.h"

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariantList>

#include <vector>

namespace kalo::app {

// One item of the notice: a glyph of the icon font, a title and a line of
// text.
struct PrivacyNoticeItem {
  QString icon;
  QString title;
  QString text;
};

// The six items in the notice's order, in the current language.
std::vector<PrivacyNoticeItem> privacyNoticeItems();

class PrivacyNoticeModel : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the session gate owns the notice's model")
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString lead READ lead NOTIFY textsChanged)
  // Each an object of icon, title and text.
  Q_PROPERTY(QVariantList items READ items NOTIFY textsChanged)
  Q_PROPERTY(QString closing READ closing NOTIFY textsChanged)
  Q_PROPERTY(QString policyLabel READ policyLabel NOTIFY textsChanged)
  Q_PROPERTY(QString continueLabel READ continueLabel NOTIFY textsChanged)

 public:
  explicit PrivacyNoticeModel(ProviderContainer& providers, QObject* parent = nullptr);

  QString title() const;
  QString lead() const;
  QVariantList items() const;
  QString closing() const;
  QString policyLabel() const;
  QString continueLabel() const;

  // "Continue": the notice is accepted, the gate moves on.
  Q_INVOKABLE void accept();
  // Opens the privacy policy's page, in the current language, outside the
  // app; whether it opened is not reported.
  Q_INVOKABLE void openPolicy();

 private:
  ProviderContainer& providers_;
};

}  // namespace kalo::app
