#pragma once

// For the Windows build's tests, which run under Wine here: where Wine
// cannot show a Windows behaviour, a test skips with the reason.
#include <windows.h>

namespace kalo::testing_support {

// Wine shows itself by an export of its ntdll.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kalo::testing_support
