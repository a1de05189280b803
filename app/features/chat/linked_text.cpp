#include "app/features/chat/linked_text.h"

#include <QRegularExpression>

namespace kalo::app {
namespace {

// Unicode properties make \s every white space, not ASCII's alone: a
// no-break or ideographic space must end a link too.
const QRegularExpression& linkPattern() {
  static const QRegularExpression pattern(QStringLiteral(u"https://[^\\s<>«»\"]+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

bool trailing(QChar c) { return QStringView(u".,;:!?)»").contains(c); }

}  // namespace

std::vector<TextPart> LinkedText::parts(const QString& text) {
  std::vector<TextPart> out;
  qsizetype cursor = 0;
  QRegularExpressionMatchIterator matches = linkPattern().globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    QString link = match.captured(0);
    while (!link.isEmpty() && trailing(link.back())) link.chop(1);
    const QUrl uri(link, QUrl::StrictMode);
    if (!uri.isValid() || uri.host().isEmpty()) continue;  // its characters stay plain
    const qsizetype start = match.capturedStart(0);
    if (cursor < start) out.push_back({text.mid(cursor, start - cursor), std::nullopt});
    out.push_back({link, uri});
    cursor = start + link.size();
  }
  if (cursor < text.size()) out.push_back({text.mid(cursor), std::nullopt});
  return out;
}

}  // namespace kalo::app
