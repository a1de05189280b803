/*
 * Builds a one-way pipe inside this process from a named pipe: the read end is created as the
 * server, then the write end is opened by name as its client. makePipe asks for overlapped I/O on
 * both ends, so that waits on them can be stopped.
 */
#include "platform/pipe_pair.h"

#include "platform/pipe_win.h"
#include "platform/random_bytes.h"
#include "platform/text_win.h"

#include <windows.h>

#include <atomic>

namespace kalo::platform::win {

std::optional<PipePair> makeBytePipe(bool overlappedRead, bool overlappedWrite) {
  static std::atomic<unsigned long> counter{0};
  // Unique in this process by the counter, and not to be guessed by another
  // one, which could otherwise take the name first.
  std::optional<std::string> salt = randomBytes(8);
  if (!salt) return std::nullopt;
  std::string name = "\\\\.\\pipe\\KALOZuna-stream-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-";
  // Two hex digits a byte, high half first: 0xa3 adds "a3", and 8 bytes make 16 digits.
  for (unsigned char byte : *salt) name += "0123456789abcdef"[byte >> 4], name += "0123456789abcdef"[byte & 15];
  const std::wstring wideName = widen(name);
  constexpr DWORD kBuffer = 64 * 1024;
  HANDLE readEnd = ::CreateNamedPipeW(
      wideName.c_str(),
      PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlappedRead ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer, kBuffer, 0, nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) return std::nullopt;
  PipePair pair{Handle(readEnd), Handle()};
  // Opening the name connects to the waiting instance, so no ConnectNamedPipe call is needed. The
  // null security attributes keep the handle from being inherited.
  HANDLE writeEnd = ::CreateFileW(wideName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  overlappedWrite ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (writeEnd == INVALID_HANDLE_VALUE) return std::nullopt;
  pair.write = Handle(writeEnd);
  return pair;
}

}  // namespace kalo::platform::win

namespace kalo::platform {

std::optional<PipePair> makePipe() { return win::makeBytePipe(true, true); }

}  // namespace kalo::platform
