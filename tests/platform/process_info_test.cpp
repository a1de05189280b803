// What the system shows of a process that this one did not start.
#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::platform {
namespace {

TEST(ExecutableLinkNames, TakesThePathAndThePathOfAReplacedFileOnly) {
  const std::string path = "/opt/KaloZuna/runtime/xray";
  const struct {
    std::string link;
    bool names;
  } cases[] = {
      {path, true},
      {path + " (deleted)", true},
      {"/opt/KaloZuna/runtime/xray2 (deleted)", false},
      {"/opt/KaloZuna/runtime/xra (deleted)", false},
      {"/usr/bin/sleep (deleted)", false},
      {path + " (deleted)x", false},
      {path + " (deleted) (deleted)", false},
      {path + "(deleted)", false},
      {path + " (Deleted)", false},
      {path + " ", false},
      {path + "/", false},
      {"/opt/KaloZuna/runtime", false},
      {" (deleted)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(executableLinkNames(c.link, path), c.names);
  }
  // A path that ends in the mark itself is taken only as it is.
  EXPECT_TRUE(executableLinkNames("/a/xray (deleted)", "/a/xray (deleted)"));
  EXPECT_FALSE(executableLinkNames("/a/xray", "/a/xray (deleted)"));
  EXPECT_FALSE(executableLinkNames(" (deleted)", ""));
  EXPECT_FALSE(executableLinkNames("", ""));
}

}  // namespace
}  // namespace kalo::platform
