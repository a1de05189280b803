#pragma once

#include <string>
#include <vector>

namespace kalo::platform {

// One argument as Windows programs read their command line back into words
// (the C runtime's and CommandLineToArgvW's rules): as it is when it holds
// no blank, tab, line feed, vertical tab or double quote and is not empty;
// otherwise in double quotes, with every double quote escaped by a
// backslash and the backslashes before a double quote (or the closing
// quote) doubled.
std::string quoteArgument(const std::string& argument);

// The words quoted and joined by single blanks.
std::string joinCommandLine(const std::vector<std::string>& words);

}  // namespace kalo::platform
