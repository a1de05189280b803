// A child program for the Windows platform tests. The first argument picks
// what it does:
//   args   writes every argument after the program name, each followed by NUL
//   env    writes every environment entry, each followed by a line feed
//   wait   reads its standard input to the end, then exits 0
//   break  writes "ready\n", then exits 0 with "break\n" on a console break,
//          or exits 3 after 30 s without one
//   exit N exits with code N
//   sleep  exits 3 after 30 s
//   guard  ties its children to itself (protectChildren), starts "sleep"
//          as one, writes that child's process id and a line feed, and
//          exits 4 after 30 s
//   parent writes its parent's process id (parentProcessId) and a line feed
//   listen K  makes the private pipe for key K, writes "ready\n", accepts
//          one connection, sends it the byte 0x01 and reads it to the end
//   dial K dials the private pipe for key K: exits 0 when connected, 5 when
//          its server was refused, 6 when it was not reached
//   worker K P I  runs the worker role for key K and broker id P with I as
//          the installed path, its own parent and user taken from the
//          system, and writes "ok" or why it ended and a line feed
#include "platform/credentials.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "tunnel/worker.h"

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <chrono>
#include <string>
#include <string_view>

namespace {

void put(std::string_view bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

BOOL WINAPI onBreak(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  put("break\n");
  ::ExitProcess(0);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr || count < 2) return 100;
  const std::wstring mode = words[1];
  if (mode == L"args") {
    for (int i = 2; i < count; ++i) put(utf8(words[i]) + '\0');
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) put(utf8(entry) + "\n");
    return 0;
  }
  if (mode == L"wait") {
    char buffer[256];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
  }
  if (mode == L"break") {
    ::SetConsoleCtrlHandler(onBreak, TRUE);
    put("ready\n");
    ::Sleep(30000);
    return 3;
  }
  if (mode == L"exit" && count > 2) return std::stoi(words[2]);
  if (mode == L"sleep") {
    ::Sleep(30000);
    return 3;
  }
  if (mode == L"guard") {
    if (!kalo::platform::protectChildren()) return 102;
    kalo::platform::ChildSpec spec;
    spec.program = utf8(words[0]);
    spec.arguments = {"sleep"};
    spec.environment = kalo::platform::fixedChildEnvironment();
    spec.input = spec.output = spec.errors = kalo::platform::ChildStream::Discard;
    spec.endsWithParent = true;
    auto started = kalo::platform::startChild(spec);
    auto* child = std::get_if<kalo::platform::Child>(&started);
    if (child == nullptr) return 103;
    put(std::to_string(child->process.id()) + "\n");
    ::Sleep(30000);
    return 4;
  }
  if (mode == L"parent") {
    put(std::to_string(kalo::platform::parentProcessId()) + "\n");
    return 0;
  }
  if (mode == L"listen" && count > 2) {
    std::string error;
    auto listener = kalo::platform::PipeListener::create(utf8(words[2]), error);
    if (!listener) return 104;
    put("ready\n");
    auto connection = listener->accept(error);
    if (!connection || !connection->send("\x01")) return 105;
    char buffer[256];
    std::size_t got = 0;
    while (connection->input().read(buffer, sizeof buffer, got) == kalo::platform::InputStream::Status::Data) {
    }
    return 0;
  }
  if (mode == L"dial" && count > 2) {
    std::string error;
    bool foreign = false;
    if (kalo::platform::dialPipe(utf8(words[2]), std::chrono::seconds(5), 0, error, &foreign)) return 0;
    return foreign ? 5 : 6;
  }
  if (mode == L"worker" && count > 4) {
    const kalo::tunnel::Outcome outcome = kalo::tunnel::runWorker(utf8(words[4]), utf8(words[3]), utf8(words[2]));
    put((outcome ? outcome->what : std::string("ok")) + "\n");
    return outcome ? 1 : 0;
  }
  return 101;
}
