/*
 * Turns country codes into names and flag emoji, and Russian names back into codes, with one
 * built-in table for the names. The name lookups compare exactly and do no clean-up, so a code of
 * unknown form should go through normalizeCountryCode first. That function judges the form of a
 * code and the pseudo list but not the table, so a code may have a flag and yet no name. Whatever
 * is not found or not accepted comes back as an empty optional.
 */
#include "app/core/i18n/country_names.h"

#include "app/core/i18n/app_lang.h"

#include <array>

namespace kalo::app {
namespace {

// The names are UTF-8 and must be read with fromUtf8; the codes are plain ASCII. The table's size
// is written out by hand: a row too many does not compile, while a row too few leaves a last entry
// of null pointers, so change the count together with the rows.
struct Country {
  const char* code;
  const char* english;
  const char* russian;
  const char* chinese;
};

// The built-in names, in table order: the reverse lookup of a Russian name
// takes the first match.
constexpr std::array<Country, 70> kCountries{{
    {"RU", "Russia", "Россия", "俄罗斯"},
    {"BY", "Belarus", "Беларусь", "白俄罗斯"},
    {"UA", "Ukraine", "Украина", "乌克兰"},
    {"KZ", "Kazakhstan", "Казахстан", "哈萨克斯坦"},
    {"AM", "Armenia", "Армения", "亚美尼亚"},
    {"GE", "Georgia", "Грузия", "格鲁吉亚"},
    {"KG", "Kyrgyzstan", "Кыргызстан", "吉尔吉斯斯坦"},
    {"UZ", "Uzbekistan", "Узбекистан", "乌兹别克斯坦"},
    {"AZ", "Azerbaijan", "Азербайджан", "阿塞拜疆"},
    {"TR", "Türkiye", "Турция", "土耳其"},
    {"AE", "UAE", "ОАЭ", "阿联酋"},
    {"CN", "China", "Китай", "中国"},
    {"JP", "Japan", "Япония", "日本"},
    {"KR", "South Korea", "Южная Корея", "韩国"},
    {"IN", "India", "Индия", "印度"},
    {"TH", "Thailand", "Таиланд", "泰国"},
    {"VN", "Vietnam", "Вьетнам", "越南"},
    {"ID", "Indonesia", "Индонезия", "印度尼西亚"},
    {"NL", "Netherlands", "Нидерланды", "荷兰"},
    {"DE", "Germany", "Германия", "德国"},
    {"FR", "France", "Франция", "法国"},
    {"GB", "United Kingdom", "Великобритания", "英国"},
    {"IE", "Ireland", "Ирландия", "爱尔兰"},
    {"IT", "Italy", "Италия", "意大利"},
    {"ES", "Spain", "Испания", "西班牙"},
    {"PT", "Portugal", "Португалия", "葡萄牙"},
    {"PL", "Poland", "Польша", "波兰"},
    {"CZ", "Czechia", "Чехия", "捷克"},
    {"AT", "Austria", "Австрия", "奥地利"},
    {"CH", "Switzerland", "Швейцария", "瑞士"},
    {"SE", "Sweden", "Швеция", "瑞典"},
    {"NO", "Norway", "Норвегия", "挪威"},
    {"FI", "Finland", "Финляндия", "芬兰"},
    {"DK", "Denmark", "Дания", "丹麦"},
    {"US", "USA", "США", "美国"},
    {"CA", "Canada", "Канада", "加拿大"},
    {"MX", "Mexico", "Мексика", "墨西哥"},
    {"BR", "Brazil", "Бразилия", "巴西"},
    {"AR", "Argentina", "Аргентина", "阿根廷"},
    {"AU", "Australia", "Австралия", "澳大利亚"},
    {"NZ", "New Zealand", "Новая Зеландия", "新西兰"},
    {"ZA", "South Africa", "ЮАР", "南非"},
    {"LT", "Lithuania", "Литва", "立陶宛"},
    {"LV", "Latvia", "Латвия", "拉脱维亚"},
    {"EE", "Estonia", "Эстония", "爱沙尼亚"},
    {"AL", "Albania", "Албания", "阿尔巴尼亚"},
    {"RS", "Serbia", "Сербия", "塞尔维亚"},
    {"BG", "Bulgaria", "Болгария", "保加利亚"},
    {"RO", "Romania", "Румыния", "罗马尼亚"},
    {"HU", "Hungary", "Венгрия", "匈牙利"},
    {"GR", "Greece", "Греция", "希腊"},
    {"CY", "Cyprus", "Кипр", "塞浦路斯"},
    {"IL", "Israel", "Израиль", "以色列"},
    {"SG", "Singapore", "Сингапур", "新加坡"},
    {"HK", "Hong Kong", "Гонконг", "香港"},
    {"MD", "Moldova", "Молдова", "摩尔多瓦"},
    {"BE", "Belgium", "Бельгия", "比利时"},
    {"LU", "Luxembourg", "Люксембург", "卢森堡"},
    {"IS", "Iceland", "Исландия", "冰岛"},
    {"SK", "Slovakia", "Словакия", "斯洛伐克"},
    {"SI", "Slovenia", "Словения", "斯洛文尼亚"},
    {"HR", "Croatia", "Хорватия", "克罗地亚"},
    {"ME", "Montenegro", "Черногория", "黑山"},
    {"MK", "North Macedonia", "Северная Македония", "北马其顿"},
    {"BA", "Bosnia and Herzegovina", "Босния и Герцеговина", "波黑"},
    {"MT", "Malta", "Мальта", "马耳他"},
    {"MY", "Malaysia", "Малайзия", "马来西亚"},
    {"PH", "Philippines", "Филиппины", "菲律宾"},
    {"EG", "Egypt", "Египет", "埃及"},
    {"SA", "Saudi Arabia", "Саудовская Аравия", "沙特阿拉伯"},
}};

// Two-letter codes that pass the A-Z test but are still turned down; none of them has a row in
// kCountries.
constexpr std::array<const char*, 7> kPseudoCodes{"ZZ", "EU", "EZ", "QO", "XA", "XB", "UN"};

}  // namespace

std::optional<QString> countryNameFor(const QString& code) { return countryNameIn(currentLang(), code); }

// A linear scan that respects case: "DE" in English gives "Germany", while "de" gives nothing.
std::optional<QString> countryNameIn(AppLang lang, const QString& code) {
  for (const Country& c : kCountries) {
    if (code == QLatin1String(c.code)) {
      switch (lang) {
        case AppLang::en: return QString::fromUtf8(c.english);
        case AppLang::ru: return QString::fromUtf8(c.russian);
        case AppLang::zh: return QString::fromUtf8(c.chinese);
      }
    }
  }
  return std::nullopt;
}

// No trimming or case folding here either, and a name in English or Chinese finds nothing.
std::optional<QString> countryCodeForRussianName(const std::optional<QString>& name) {
  if (!name) return std::nullopt;
  for (const Country& c : kCountries) {
    if (*name == QString::fromUtf8(c.russian)) return QString::fromLatin1(c.code);
  }
  return std::nullopt;
}

std::optional<QString> normalizeCountryCode(const QVariant& value) {
  // Trimming and upper-casing come before the checks, so " de " passes as "DE". A value of another
  // type becomes an empty text, which the length test refuses.
  const QString code = value.typeId() == QMetaType::QString ? value.toString().trimmed().toUpper() : QString();
  if (code.size() != 2) return std::nullopt;
  for (QChar ch : code) {
    // A range test rather than a general letter test, which would let Cyrillic through; the
    // arithmetic in countryFlagFor holds for A-Z only.
    if (ch < QLatin1Char('A') || ch > QLatin1Char('Z')) return std::nullopt;
  }
  for (const char* pseudo : kPseudoCodes) {
    if (code == QLatin1String(pseudo)) return std::nullopt;
  }
  return code;
}

std::optional<QString> countryFlagFor(const QVariant& value) {
  std::optional<QString> code = normalizeCountryCode(value);
  if (!code) return std::nullopt;
  QString flag;
  for (QChar letter : *code) {
    // The offset maps A-Z in order onto the regional indicators: R is 82, and 82 + 127397 = 127479
    // (U+1F1F7). That lies above U+FFFF, so it is added as a UCS-4 character and takes two QChars;
    // a whole flag takes four.
    const char32_t symbol = static_cast<char32_t>(letter.unicode()) + 127397;  // regional indicator
    flag += QString::fromUcs4(&symbol, 1);
  }
  return flag;
}

}  // namespace kalo::app
