/*
 * Converts the arguments by position and stops at a null pointer; one that fails to decode keeps
 * its place, so later ones do not shift.
 */
#include "host/command_line.h"

#include <QStringDecoder>

#include <cstring>

namespace kalo::host {

QStringList readCommandLineArguments(int argc, const char* const* argv) {
  QStringList arguments;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    // A fresh decoder for each argument keeps one's error from marking the next.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(argv[i], qsizetype(std::strlen(argv[i]))));
    arguments.append(decoder.hasError() ? QString() : text);
  }
  return arguments;
}

}  // namespace kalo::host
