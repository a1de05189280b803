// The adapter lookup the engine's readiness rule polls.
#include "platform/network_adapter.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::platform {
namespace {

TEST(InterfaceUpWithAddress, AsksTheKernelForTheNamedInterfaceAndItsAddress) {
  EXPECT_TRUE(interfaceUpWithAddress("lo", "127.0.0.1"));
  EXPECT_FALSE(interfaceUpWithAddress("lo", "10.67.0.1"));         // up, another address
  EXPECT_FALSE(interfaceUpWithAddress("kalonone0", "10.67.0.1"));  // no such interface
  EXPECT_FALSE(interfaceUpWithAddress("lo", "not an address"));
  EXPECT_FALSE(interfaceUpWithAddress(std::string(40, 'l'), "127.0.0.1"));
}

}  // namespace
}  // namespace kalo::platform
