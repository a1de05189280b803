#pragma once

// The standard method codec's wire form of a method call, as far as the
// host's calls need it: the method name as a codec string, then the
// arguments as a codec value, a string or null.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace kalo::app {

struct MethodCall {
  QString method;
  QVariant arguments;  // null, or a QString
};

// The call's bytes; `arguments` must be null or a string.
QByteArray encodeMethodCall(const MethodCall& call);

// The call `message` holds, or none when it is no whole call of that form
// (a cut, a value of another type, bytes after the arguments, text that is
// not UTF-8).
std::optional<MethodCall> decodeMethodCall(const QByteArray& message);

}  // namespace kalo::app
