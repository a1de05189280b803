// The broker's named pipe: message mode, the end message, the peer ids, one
// connection only, its security descriptor and the dialler's check of its
// server, run under Wine.
#include "platform/credentials.h"
#include "platform/install_location.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "platform/random_bytes.h"

#include "tests/platform/win_child.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <future>
#include <string>
#include <thread>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

using testing_support::underWine;

// The string form of this process's user SID.
std::wstring ownSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Holds the TOKEN_USER and, behind it, the SID that it points to. A SID takes at most 68 bytes,
  // so the size is ample.
  unsigned char buffer[256];
  DWORD size = 0;
  // The result is kept rather than tested here, so that the token is closed on failure too.
  const BOOL read = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  // The system allocates the text, which is why it is copied into a string and then given back
  // with LocalFree.
  if (!read || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

std::string freshKey() {
  // Should no random bytes be had, the key is "5a" sixteen times: still 32 lower-case hex digits,
  // but no longer unique.
  const std::string bytes = randomBytes(16).value_or(std::string(16, '\x5a'));
  std::string key;
  // Unsigned, because a plain char of 0x80 or more could be negative and index in front of the
  // digits.
  for (unsigned char byte : bytes) {
    key += "0123456789abcdef"[byte >> 4];
    key += "0123456789abcdef"[byte & 15];
  }
  return key;
}

// Joins the pieces until a read gives anything but Data. A timeout or a failure therefore ends the
// text just as the end message does, and the caller notices only by what is missing. The 5 seconds
// hold for a single read, not for the whole.
std::string readToEnd(InputStream& input) {
  std::string out;
  char buffer[7];  // smaller than a message: messages are read in pieces
  std::size_t got = 0;
  while (input.readWithin(buffer, sizeof buffer, got, 5s) == InputStream::Status::Data) out.append(buffer, got);
  return out;
}

// A listener and one dialled connection in this process.
struct Connected {
  // A constructor cannot use ASSERT, so a failure is recorded and the pointers stay null; a test
  // has to check client and server before it uses them.
  explicit Connected(const std::string& pipeKey) : key(pipeKey) {
    std::string error;
    listener = PipeListener::create(key, error);
    EXPECT_TRUE(listener) << error;
    if (!listener) return;
    // The accept blocks until a client comes, so it runs on its own thread while this one dials.
    // It has its own error string because both threads may write one at the same time.
    auto accepted = std::async(std::launch::async, [&] {
      std::string why;
      return listener->accept(why);
    });
    client = dialPipe(key, 5s, 0, error);
    EXPECT_TRUE(client) << error;
    server = accepted.get();
    EXPECT_TRUE(server);
  }
  std::string key;
  // Members are destroyed in reverse order: both connections go before the listener.
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeConnection> client;
  std::unique_ptr<PipeConnection> server;
};

TEST(PrivatePipe, IsNamedByItsKey) {
  EXPECT_EQ(pipePath("0123456789abcdef0123456789abcdef"), R"(\\.\pipe\KALOZuna-0123456789abcdef0123456789abcdef)");
}

TEST(PrivatePipe, CarriesMessagesBothWaysUntilTheEndMessage) {
  Connected c(freshKey());
  ASSERT_TRUE(c.client && c.server);
  ASSERT_TRUE(c.server->send("first line\n"));
  ASSERT_TRUE(c.server->send("second\n", 1s));
  ASSERT_TRUE(c.client->send("from the worker\n"));
  auto serverReads = std::async(std::launch::async, [&] { return readToEnd(c.server->input()); });
  // The end message waits until the peer has read everything before it.
  auto clientReads = std::async(std::launch::async, [&] { return readToEnd(c.client->input()); });
  ASSERT_TRUE(c.server->send({}));
  // Two messages come out as one text: message borders are not passed on to the reader.
  EXPECT_EQ(clientReads.get(), "first line\nsecond\n");
  // Once the end was read, it stays the end.
  char byte = 0;
  std::size_t got = 0;
  // Must be End and not a timeout, although nothing more was sent.
  EXPECT_EQ(c.client->input().readWithin(&byte, 1, got, 100ms), InputStream::Status::End);
  ASSERT_TRUE(c.client->send({}));
  EXPECT_EQ(serverReads.get(), "from the worker\n");
}

TEST(PrivatePipe, ReadsAClosedPeerAsTheEnd) {
  Connected c(freshKey());
  ASSERT_TRUE(c.client && c.server);
  ASSERT_TRUE(c.client->send("last\n"));
  // No end message was sent. What the client wrote before it closed must still reach the server.
  c.client.reset();
  EXPECT_EQ(readToEnd(c.server->input()), "last\n");
}

TEST(PrivatePipe, NamesThePeerProcessOnBothSides) {
  Connected c(freshKey());
  ASSERT_TRUE(c.client && c.server);
  // Client and server are this process here: each side asks for the other.
  ASSERT_TRUE(c.server->peer());
  ASSERT_TRUE(c.client->peer());
  EXPECT_EQ(c.server->peer()->pid, ownProcessId());
  EXPECT_EQ(c.client->peer()->pid, ownProcessId());
}

TEST(PrivatePipe, ServesOneConnectionAndRefusesASecondClient) {
  Connected c(freshKey());
  ASSERT_TRUE(c.client && c.server);
  std::string error;
  EXPECT_FALSE(dialPipe(c.key, 300ms, 0, error));
  EXPECT_FALSE(error.empty());
  // With its one connection given away, the listener must fail here instead of waiting for another
  // client.
  EXPECT_FALSE(c.listener->accept(error));
}

TEST(PrivatePipe, IsTheFirstInstanceOfItsNameOrNothing) {
  const std::string key = freshKey();
  std::string error;
  auto first = PipeListener::create(key, error);
  ASSERT_TRUE(first) << error;
  auto second = PipeListener::create(key, error);
  // Skips only if the second creation succeeded; a refusal under Wine still counts as a pass.
  if (second && underWine()) GTEST_SKIP() << "Wine lets a second instance join a pipe made as the first instance only";
  EXPECT_FALSE(second);
}

TEST(PrivatePipe, DiallingAPipeThatDoesNotExistFailsAtOnce) {
  std::string error;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(dialPipe(freshKey(), 5s, 0, error));
  // Well below the 5 second limit: a missing pipe is not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

TEST(PrivatePipe, AnInterruptStopsAWaitingAccept) {
  std::string error;
  auto listener = PipeListener::create(freshKey(), error);
  ASSERT_TRUE(listener) << error;
  auto accepted = std::async(std::launch::async, [&] {
    std::string why;
    return listener->accept(why);
  });
  std::this_thread::sleep_for(50ms);
  listener->interrupt();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
}

TEST(PrivatePipe, TheDiallerRefusesAServerCreatedAfterIt) {
  // A process that got the id of a broker which has ended is younger than
  // the worker.
  const std::string key = freshKey();
  test_child::Listener younger(key);
  ASSERT_TRUE(younger.ready);
  std::string error;
  bool foreign = false;
  EXPECT_FALSE(dialPipe(key, 5s, 0, error, &foreign));
  // The flag separates a server that was reached and refused from one that was never reached; a
  // null result alone would not show which it was.
  EXPECT_TRUE(foreign) << error;
}

TEST(PrivatePipe, TheDiallerTakesAServerCreatedBeforeIt) {
  // This process is the older one: the child dials its pipe.
  const std::string key = freshKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  auto accepted = std::async(std::launch::async, [&] {
    std::string why;
    return listener->accept(why);
  });
  Child dialler = test_child::start(test_child::spec({"dial", key}));
  EXPECT_EQ(waitForChild(dialler.process), 0) << "5: refused as foreign, 6: not reached";
  // Comes after the child has ended, so it cannot cut off a dial in progress. If the child never
  // reached the pipe, this releases the accept, and the wait below can return.
  listener->interrupt();
  accepted.wait();
}

TEST(PrivatePipe, TheDiallerWantsThePipeOwnedByTheUserItsServerRunsAs) {
  struct Case {
    std::wstring owner;
    bool taken;
  };
  // BA is the Administrators group and SY the local system. This process serves the pipe in each
  // round, so only its own SID matches. That row comes first and is checked before a later one can
  // skip the test.
  for (const Case& c : {Case{ownSid(), true}, Case{L"BA", false}, Case{L"SY", false}}) {
    const std::string key = freshKey();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The access list gives everyone full access, so that a refusal can only come from the owner.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:" + c.owner + L"D:P(A;;GA;;;WD)").c_str(),
                                                                       SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const std::string path = pipePath(key);
    const std::wstring name(path.begin(), path.end());
    // Made by hand because the owner must be chosen. Nothing accepts on it: a client can open a
    // new pipe instance before the server waits for one.
    HANDLE made = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                     4096, 0, &security);
    // Read before LocalFree, which may change the last error.
    const DWORD failure = ::GetLastError();
    ::LocalFree(descriptor);
    // Windows lets a token name as owner only its user or certain of its groups, unless it holds a
    // special privilege.
    if (made == INVALID_HANDLE_VALUE && failure == ERROR_INVALID_OWNER) {
      GTEST_SKIP() << "this token may not make a pipe owned by another";
    }
    ASSERT_NE(made, INVALID_HANDLE_VALUE) << failure;
    const Handle pipe(made);
    std::string error;
    bool foreign = false;
    const std::string owner(c.owner.begin(), c.owner.end());
    EXPECT_EQ(dialPipe(key, 5s, 0, error, &foreign) != nullptr, c.taken) << owner << ": " << error;
    EXPECT_EQ(foreign, !c.taken) << owner;
  }
}

TEST(PrivatePipe, IsThisUsersAndAdmitsOnlySystemAdministratorsAndThisUser) {
  const std::string key = freshKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  std::unique_ptr<PipeConnection> client = dialPipe(key, 5s, 0, error);
  ASSERT_TRUE(client) << error;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The owner is asked for as well, so the text below starts with O: and not with the access list.
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD read = ::GetSecurityInfo(client->handle().native(), SE_KERNEL_OBJECT, wanted, nullptr, nullptr, nullptr,
                                       nullptr, &descriptor);
  if (read != ERROR_SUCCESS && underWine()) GTEST_SKIP() << "Wine keeps no security descriptor on named pipes";
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(
      ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, wanted, &text, nullptr));
  const std::wstring dacl(text);
  ::LocalFree(text);
  ::LocalFree(descriptor);
  // The generic right as given, or as the system maps it for a file.
  const std::wstring sid = ownSid();
  // The whole text is compared, so an extra entry, another order or a missing P, which keeps
  // inherited entries out, fails the test. GA is generic access, FA the file rights it maps to.
  EXPECT_TRUE(dacl == L"O:" + sid + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + L")" ||
              dacl == L"O:" + sid + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + sid + L")")
      << std::string(dacl.begin(), dacl.end());
}

}  // namespace
}  // namespace kalo::platform
