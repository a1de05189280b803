/*
 * Turns a route's optional fields into the strings shown and read aloud. describeRoute works from
 * its arguments and the current language alone. RouteLabelModel stores only the raw fields and
 * calls it afresh in each text getter, so no derived text can go stale. Field writes and language
 * changes share one signal, after which bindings read every text again.
 */
#include "app/features/common/connected_route_label.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/country_names.h"
#include "app/core/i18n/lang_watch.h"

#include <QRegularExpression>
#include <QStringList>

namespace kalo::app {

RouteLabelText describeRoute(const std::optional<QString>& country, const std::optional<QString>& countryName,
                             const std::optional<QString>& technology, bool several) {
  static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
  // " de " becomes "DE" and passes the pattern; "DEU" fails it, so the place can then come only
  // from countryName.
  const QString code = country.value_or(QString()).trimmed().toUpper();
  const bool valid = twoLetters.match(code).hasMatch();
  RouteLabelText out;
  out.flag = countryFlagFor(code).value_or(QString());

  QString place;
  if (currentLang() != AppLang::ru && valid) {
    place = countryNameFor(code).value_or(code);
  } else {
    place = countryName.value_or(QString()).trimmed();
  }
  // Reached in Russian when the service gave no name: "DE" then stands as the place itself.
  if (place.isEmpty() && valid) place = code;

  QStringList items;
  if (!place.isEmpty()) items << place;
  const QString route = technology.value_or(QString()).trimmed();
  if (!route.isEmpty()) items << route;
  if (several)
    items << tr(QStringLiteral("Несколько маршрутов"), QStringLiteral("Several routes"), QStringLiteral("多条线路"));
  out.label = items.join(QStringLiteral(" · "));
  // A flag without words is dropped too, so the result is wholly empty.
  if (out.label.isEmpty()) return {};

  out.text = out.flag.isEmpty() ? out.label : out.flag + QStringLiteral("  ") + out.label;
  out.accessibleName =
      tr(QStringLiteral("Маршрут VPN. "), QStringLiteral("VPN route. "), QStringLiteral("VPN 线路。")) + out.label;
  return out;
}

RouteLabelModel::RouteLabelModel(QObject* parent) : QObject(parent) {
  connect(&LangWatch::instance(), &LangWatch::changed, this, &RouteLabelModel::changed);
}

RouteLabelText RouteLabelModel::describe() const {
  auto given = [](const QString& value) { return value.isEmpty() ? std::nullopt : std::optional<QString>(value); };
  return describeRoute(given(country_), given(countryName_), given(technology_), several_);
}

}  // namespace kalo::app
