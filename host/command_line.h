#pragma once

#include <QStringList>

namespace kalo::host {

// The program's arguments after its name, each read as strict UTF-8: an
// argument that is not valid UTF-8 arrives as an empty string.
QStringList readCommandLineArguments(int argc, const char* const* argv);

}  // namespace kalo::host
