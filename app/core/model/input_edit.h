#pragma once

// What a text field keeps of an edit, and the length limit fields share.

#include <QString>

#include <utility>

namespace kalo::app {

// What an edit leaves in a field.
struct InputEdit {
  enum class Outcome {
    accepted,  // the edit stands as typed, caret and all
    refused,   // the old text stays, with its caret
    replaced,  // the field takes `text`, the caret at its end, no selection
  };
  Outcome outcome = Outcome::accepted;
  QString text;  // what the field holds afterwards

  static InputEdit accept(QString newText) { return {Outcome::accepted, std::move(newText)}; }
  static InputEdit refuse(QString oldText) { return {Outcome::refused, std::move(oldText)}; }
  static InputEdit replace(QString text) { return {Outcome::replaced, std::move(text)}; }
  bool operator==(const InputEdit&) const = default;
};

// Keeps a field to `maxLength` UTF-16 units: a longer text is cut there
// (never inside a surrogate pair), and one typed into a full field is
// refused.
InputEdit limitLength(const QString& oldText, const QString& newText, int maxLength);

}  // namespace kalo::app
