// A message's text cut into plain runs and https links.
#include "app/features/chat/linked_text.h"

#include "app/features/chat/chat_items.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TextPart plain(const QString& text) { return {text, std::nullopt}; }
TextPart link(const QString& text) { return {text, QUrl(text)}; }

TEST(LinkedText, CutsATextIntoPlainRunsAndHttpsLinks) {
  struct Case {
    const char* name;
    QString text;
    std::vector<TextPart> parts;
  };
  for (const Case& c : {
           Case{"a full stop after it", "see https://a.b/x.", {plain("see "), link("https://a.b/x"), plain(".")}},
           Case{"several closing marks", "https://a.b).»,", {link("https://a.b"), plain(").»,")}},
           Case{"http is no link", "http://a.b", {plain("http://a.b")}},
           Case{"nothing after the scheme", "https://", {plain("https://")}},
           Case{"a full stop alone", "https://.", {plain("https://.")}},
           Case{"angle brackets", "<https://a.b>", {plain("<"), link("https://a.b"), plain(">")}},
           Case{"guillemets", "«https://a.b»", {plain("«"), link("https://a.b"), plain("»")}},
           Case{"a no-break space", u"https://a.b\u00A0x"_qs, {link("https://a.b"), plain(u"\u00A0x"_qs)}},
           Case{"an ideographic space", u"https://a.b\u3000x"_qs, {link("https://a.b"), plain(u"\u3000x"_qs)}},
           Case{"a double quote", "\"https://a.b/p?q=1\"", {plain("\""), link("https://a.b/p?q=1"), plain("\"")}},
           Case{"two links", "https://a.b and https://c.d", {link("https://a.b"), plain(" and "), link("https://c.d")}},
           Case{"markup stays text", "<b>hi</b>", {plain("<b>hi</b>")}},
           Case{"empty", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkedText::parts(c.text), c.parts);
  }
}

// What the view draws reads as the message stood: runs of spaces and line
// breaks kept, markup as text, and only the link an anchor in the link
// colour.
TEST(LinkedTextModel, DrawsTheMessageAsItStandsWithItsLinkAnchored) {
  LinkedTextModel model;
  model.setLinkColour(QColor(0x12, 0x34, 0x56));
  const QString message = u"two  spaces\n<b>bold</b> & https://a.b/x."_qs;
  model.setText(message);
  QTextDocument document;
  document.setHtml(model.styled());
  EXPECT_EQ(document.toPlainText(), message);

  QStringList anchors;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      if (!format.isAnchor()) continue;
      anchors << it.fragment().text() + QLatin1Char('>') + format.anchorHref();
      EXPECT_EQ(format.foreground().color(), QColor(0x12, 0x34, 0x56));
    }
  }
  EXPECT_EQ(anchors, QStringList{QStringLiteral("https://a.b/x>1")});
}

}  // namespace
}  // namespace kalo::app
