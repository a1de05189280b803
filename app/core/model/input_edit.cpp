/*
 * Applies a field's length limit: a text that fits is accepted, a full field refuses, anything
 * else is cut.
 */
#include "app/core/model/input_edit.h"

namespace kalo::app {

InputEdit limitLength(const QString& oldText, const QString& newText, int maxLength) {
  if (newText.size() <= maxLength) return InputEdit::accept(newText);
  if (oldText.size() == maxLength) return InputEdit::refuse(oldText);
  qsizetype cut = maxLength;
  // Reading newText[cut] stays in range, as the text is longer than maxLength here.
  if (cut > 0 && newText[cut - 1].isHighSurrogate() && newText[cut].isLowSurrogate()) --cut;
  return InputEdit::replace(newText.left(cut));
}

}  // namespace kalo::app
