/*
 * Pins the exact text of the protocol's status lines and the spelling of its reason codes. The
 * builders return a complete line with its closing line feed, and whole strings are compared, so
 * the order of members counts.
 */
#include "common/protocol/frames.h"

#include <gtest/gtest.h>

#include <set>

namespace kalo::protocol {
namespace {

TEST(Frames, HaveTheirExactBytes) {
  EXPECT_EQ(stateFrame(state::kConnected), "{\"state\":\"connected\"}\n");
  EXPECT_EQ(stateFrame(state::kDisconnected), "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(errorFrame(reason::kCoreStopped), "{\"reason\":\"core_stopped\",\"state\":\"error\"}\n");
  // The broker's own failure line carries no reason.
  EXPECT_EQ(stateFrame(state::kError), "{\"state\":\"error\"}\n");

  TrafficFrame frame;
  frame.epoch = "run-1";
  frame.rxBytes = 10;
  frame.txBytes = 20;
  // No routes were added, and the list is still written, as [].
  EXPECT_EQ(trafficFrameLine(frame),
            "{\"state\":\"traffic\",\"stats\":{\"epoch\":\"run-1\",\"rxBytes\":10,\"txBytes\":20,\"routes\":[]}}\n");
}

TEST(Frames, ReasonCodesAreTheEighteenOfTheProtocol) {
  // The constants go into a set, which drops duplicates: two constants with the same text would
  // leave 17 entries against the 18 expected. A new reason needs an entry in both lists to be
  // covered.
  const std::set<std::string_view> codes{
      reason::kExpired,     reason::kProfile,    reason::kCoreStopped,    reason::kRequest,  reason::kCoreStart,
      reason::kAdapterBusy, reason::kCoreLaunch, reason::kAdapterTimeout, reason::kCoreExit, reason::kCoreDns,
      reason::kCoreAddress, reason::kCoreRoute,  reason::kCoreOutbound,   reason::kCoreTun,  reason::kCorePort,
      reason::kCoreGeodata, reason::kCoreDenied, reason::kCoreConfig};
  const std::set<std::string_view> expected{"expired",      "profile",     "core_stopped",    "request",   "core_start",
                                            "adapter_busy", "core_launch", "adapter_timeout", "core_exit", "core_dns",
                                            "core_address", "core_route",  "core_outbound",   "core_tun",  "core_port",
                                            "core_geodata", "core_denied", "core_config"};
  EXPECT_EQ(codes, expected);
}

}  // namespace
}  // namespace kalo::protocol
