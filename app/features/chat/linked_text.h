#pragma once

// A chat message's text cut into plain runs and https links, so that each
// link can be tapped while everything else stays plain text.

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace kalo::app {

// One run of a message's text: a link when `uri` is set.
struct TextPart {
  QString text;
  std::optional<QUrl> uri;
  bool operator==(const TextPart&) const = default;
};

class LinkedText {
 public:
  // The runs of `text`, in order, which together spell it whole. A link
  // starts with "https://" and runs to a blank (any Unicode white space),
  // "<", ">", "«", "»" or '"'; the characters . , ; : ! ? ) and » at its end
  // stay outside it; one that does not parse as a URL with a host stays
  // plain text.
  static std::vector<TextPart> parts(const QString& text);
};

}  // namespace kalo::app
