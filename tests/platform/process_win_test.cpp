// The Windows forms of starting, ending and breaking children, run under
// Wine with a child program of the tests (child_win.cpp).
#include "platform/command_line.h"
#include "platform/credentials.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"
#include "platform/pipe_pair.h"
#include "platform/process.h"

#include "tests/platform/win_child.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

using testing_support::underWine;

using test_child::start;
// Starts the tests' own helper program in one of its modes, named by the first argument, and
// checks what it reports over its output pipe and by its exit code. Further tests compare the
// quoting of arguments with the system's own parser and look at this process's folder and
// environment. A usual test builds a spec here, starts it, reads the output to its end and then
// waits for the child, in that order, so that a child with much to say cannot block on a full
// pipe.
ChildSpec childSpec(std::vector<std::string> arguments) { return test_child::spec(std::move(arguments)); }

// Everything the stream gives until its end, or until `limit` passes.
std::string readToEnd(InputStream& input, std::chrono::milliseconds limit = 10s) {
  std::string out;
  // One deadline serves the whole read, so a child that sends many small pieces cannot stretch the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t got = 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left can fall to zero or below after the loop's check, hence the floor of 1 ms. A
    // status other than Data ends the loop, so a caller gets the same partial text for a timeout
    // as for a closed pipe.
    if (input.readWithin(buffer, sizeof buffer, got, std::max(left, 1ms)) != InputStream::Status::Data) break;
    out.append(buffer, got);
  }
  return out;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Takes the separator as the end of a part, not as something between parts: "a\nb\n" gives a and
  // b, and text after the last separator is dropped. Empty parts are kept, which the empty word
  // among the awkward ones needs.
  for (std::size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1) {
    parts.push_back(text.substr(at, end - at));
  }
  return parts;
}

// What CommandLineToArgvW, the system's own reading, makes of a line.
std::vector<std::string> systemWords(const std::string& line) {
  // With -1 for the length, the count takes in the terminating null, so the buffer has room for it
  // and the parser below gets a terminated string.
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), wideLength);
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    // The count again includes the null, which is not part of the word; the conversion writes it
    // over the string's own terminator.
    std::string word(static_cast<std::size_t>(length - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, word.data(), length, nullptr, nullptr);
    out.push_back(word);
  }
  ::LocalFree(words);
  return out;
}

// Words that need no quotes, quotes, backslashes before quotes and at the
// end, and text beyond ASCII.
const std::vector<std::string> kAwkwardWords = {"plain",
                                                "",
                                                "two words",
                                                "tab\there",
                                                R"(say "hi")",
                                                R"(C:\Program Files\KaloZuna\)",
                                                R"(a\\b)",
                                                R"(ends\)",
                                                R"(\"quoted\")",
                                                R"(back\\"slash)",
                                                "\xd0\x9a\xd0\xb0\xd0\xbb\xd0\xbe",
                                                "line\nfeed"};

TEST(CommandLine, QuotesEveryWordSoThatTheSystemReadsItBack) {
  for (const std::string& word : kAwkwardWords) {
    // A program name first, as CommandLineToArgvW reads the first word by
    // other rules.
    EXPECT_EQ(systemWords("prog " + quoteArgument(word)), (std::vector<std::string>{"prog", word})) << word;
  }
  // Joined in one line, a word quoted wrongly would also spoil its neighbours, for example when a
  // final backslash escapes the closing quote and the next word runs into it.
  std::vector<std::string> all{"prog"};
  all.insert(all.end(), kAwkwardWords.begin(), kAwkwardWords.end());
  EXPECT_EQ(systemWords(joinCommandLine(all)), all);
}

TEST(CommandLine, LeavesPlainWordsAsTheyAre) {
  EXPECT_EQ(quoteArgument("--worker"), "--worker");
  EXPECT_EQ(quoteArgument(R"(C:\dir\file.exe)"), R"(C:\dir\file.exe)");
  EXPECT_EQ(quoteArgument(""), R"("")");
  // Inside quotes a backslash before the closing quote would escape it, so it is doubled; in the
  // unquoted path above the backslashes stay single.
  EXPECT_EQ(quoteArgument(R"(a b\)"), R"("a b\\")");
}

TEST(StartChild, PassesExactlyTheArguments) {
  std::vector<std::string> arguments{"args"};
  arguments.insert(arguments.end(), kAwkwardWords.begin(), kAwkwardWords.end());
  Child child = start(childSpec(arguments));
  auto output = inputStreamFrom(child.output);
  EXPECT_EQ(splitAt(readToEnd(*output), '\0'), kAwkwardWords);
  EXPECT_EQ(waitForChild(child.process), 0);
}

TEST(StartChild, GivesTheChildExactlyTheFixedEnvironment) {
  wchar_t windows[MAX_PATH + 1];
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH + 1);
  ASSERT_GT(length, 0u);
  std::string folder(length, '\0');
  for (UINT i = 0; i < length; ++i) folder[i] = static_cast<char>(windows[i]);  // ASCII under Wine
  const std::vector<std::string> expected{"SystemRoot=" + folder, "WINDIR=" + folder, "PATH=" + folder + "\\System32",
                                          "TEMP=" + folder + "\\Temp", "TMP=" + folder + "\\Temp"};
  EXPECT_EQ(fixedChildEnvironment(), expected);

  Child child = start(childSpec({"env"}));
  auto output = inputStreamFrom(child.output);
  std::vector<std::string> seen = splitAt(readToEnd(*output), '\n');
  if (underWine()) {
    // Wine adds entries of its own to every environment (its folders and
    // the system drive) and puts SystemRoot last; what the program gave
    // must be there all the same, and nothing else.
    std::erase_if(seen,
                  [](const std::string& e) { return e.rfind("WINE", 0) == 0 || e.rfind("SystemDrive=", 0) == 0; });
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted);
  } else {
    EXPECT_EQ(seen, expected);  // exactly these, in this order
  }
  EXPECT_EQ(waitForChild(child.process), 0);
}

TEST(StartChild, ReportsTheExitCodeAndAMissingProgram) {
  Child child = start(childSpec({"exit", "42"}));
  EXPECT_EQ(waitForChild(child.process), 42);
  // A wait does not use the status up: Windows keeps the exit code for as long as a handle to the
  // process is open.
  EXPECT_EQ(exitStatusIfEnded(child.process), 42);

  ChildSpec missing = childSpec({});
  missing.program = "C:\\nowhere\\missing.exe";
  auto started = startChild(missing);
  ASSERT_TRUE(std::holds_alternative<StartFailure>(started));
  EXPECT_EQ(std::get<StartFailure>(started), StartFailure::Launch);
}

// A handle this process marked inheritable reaches no child: the child's
// standard input is the only pipe it holds, so the pipe below ends when
// this process closes its own end, while the child still runs.
TEST(StartChild, InheritsNothingButTheStandardHandles) {
  std::optional<PipePair> pipe = makePipe();
  ASSERT_TRUE(pipe);
  HANDLE inheritable = nullptr;
  // TRUE makes the copy inheritable, so a start that let the child inherit handles freely would
  // pass this write end on.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), pipe->write.native(), ::GetCurrentProcess(), &inheritable, 0,
                                TRUE, DUPLICATE_SAME_ACCESS));
  Handle inheritableWrite(inheritable);
  Child child = start(childSpec({"wait"}));
  // Both write ends of this process go, and they go after the child has started. A copy in the
  // child would now be the last one and keep the pipe open, and the read below would time out
  // instead of seeing the end.
  pipe->write.reset();
  inheritableWrite.reset();
  auto input = inputStreamFrom(pipe->read);
  char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(input->readWithin(&byte, 1, got, 5s), InputStream::Status::End);
  // Had the child already ended, its copy of the handle would have been closed with it and the end
  // of the pipe would prove nothing.
  EXPECT_FALSE(exitStatusIfEnded(child.process)) << "the child should still wait for its input";
  child.closeInput();
  EXPECT_EQ(waitForChild(child.process), 0);
}

TEST(ProtectChildren, AProtectedChildEndsWhenItsParentIsKilled) {
  // The test's child ties its own child to itself; killing it closes the
  // job's last handle, and the job ends the grandchild.
  Child child = start(childSpec({"guard"}));
  auto output = inputStreamFrom(child.output);
  std::string line;
  char buffer[32];
  std::size_t got = 0;
  // The line may come in several pieces, so reading goes on until the newline; a timeout or the
  // end of the output leaves the line incomplete, which the assertion after the loop reports.
  while (line.find('\n') == std::string::npos &&
         output->readWithin(buffer, sizeof buffer, got, 10s) == InputStream::Status::Data) {
    line.append(buffer, got);
  }
  ASSERT_NE(line.find('\n'), std::string::npos)
      << "no grandchild was started: " << exitStatusIfEnded(child.process).value_or(-1);
  const DWORD grandchildId = static_cast<DWORD>(std::stoul(line));
  // Opened before the kill: the handle keeps the id from being reused and lets the exit code be
  // read after the end.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchildId);
  ASSERT_NE(grandchild, nullptr);
  // Still running after 300 ms, so the end seen further down follows from the kill and not from an
  // exit of its own.
  EXPECT_EQ(::WaitForSingleObject(grandchild, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "the grandchild ended early";
  killChild(child.process);
  EXPECT_EQ(waitForChild(child.process), 1);
  EXPECT_EQ(::WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0) << "the job did not end the grandchild";
  DWORD code = 0;
  ::GetExitCodeProcess(grandchild, &code);
  EXPECT_NE(code, 3u) << "the grandchild ran out its time instead of being ended";
  ::CloseHandle(grandchild);
}

TEST(StartChild, AConsoleBreakReachesAChildInANewGroup) {
  ChildSpec spec = childSpec({"break"});
  // Windows delivers a console break to a process group; in a group of its own the child gets it
  // without the test program being hit as well.
  spec.newProcessGroup = true;
  Child child = start(spec);
  auto output = inputStreamFrom(child.output);
  char buffer[16];
  std::size_t got = 0;
  // Six bytes are just "ready\n", which leaves the later "break\n" in the pipe for the last check.
  // The break is sent after this line has come, not while the child is still starting.
  ASSERT_EQ(output->readWithin(buffer, 6, got, 10s), InputStream::Status::Data);
  ASSERT_EQ(std::string(buffer, got), "ready\n");
  sendConsoleBreak(child.process);
  ExitWatch watch(child.process);
  const std::optional<int> status = watch.wait(5s);
  // The kill stands before the skip and the assertion because both return from the test and would
  // leave the child running.
  if (!status) killChild(child.process);
  if (!status && underWine()) GTEST_SKIP() << "Wine delivers no console break to a process group here";
  ASSERT_TRUE(status) << "the break did not reach the child";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readToEnd(*output, 2s), "break\n");
}

TEST(ExitWatch, WaitsWithALimitAndCanBeInterrupted) {
  Child child = start(childSpec({"wait"}));
  ExitWatch watch(child.process);
  EXPECT_FALSE(watch.wait(100ms));
  // Nobody is waiting at this moment, so the interrupt has to be remembered by the watch for the
  // unlimited wait below to return.
  watch.interrupt();
  EXPECT_FALSE(watch.wait());  // returns at once once interrupted
  killChild(child.process);
  EXPECT_EQ(waitForExit(child.process), 1);
}

TEST(OwnProcess, AChildIsToldThisProcessForItsParent) {
  Child child = start(childSpec({"parent"}));
  auto output = inputStreamFrom(child.output);
  EXPECT_EQ(readToEnd(*output), std::to_string(ownProcessId()) + "\n");
  EXPECT_EQ(waitForChild(child.process), 0);
}

TEST(OwnProcess, KnowsItsExecutableFolderAndEnvironment) {
  std::optional<std::string> folder = ownExecutableFolder();
  ASSERT_TRUE(folder);
  // For a missing file the call returns all bits set, directory bit included, so this one check
  // fails both for a missing file and for a folder. Widening the path char by char holds for ASCII
  // paths.
  EXPECT_EQ(::GetFileAttributesW((std::wstring(folder->begin(), folder->end()) + L"\\platform_tests.exe").c_str()) &
                FILE_ATTRIBUTE_DIRECTORY,
            0u)
      << *folder;
  ::SetEnvironmentVariableW(L"KALO_TEST_VARIABLE", L"\x041a");
  // The variable was set to the single UTF-16 unit 041A, which must come back as the two UTF-8
  // bytes D0 9A.
  const std::vector<std::string> own = ownEnvironment();
  EXPECT_NE(std::find(own.begin(), own.end(), "KALO_TEST_VARIABLE=\xd0\x9a"), own.end());
}

}  // namespace
}  // namespace kalo::platform
