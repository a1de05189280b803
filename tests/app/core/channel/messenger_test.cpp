/*
 * Fixes the byte layout of method calls and the way a messenger hands them out. A call is a string
 * for its name followed by its argument, either null or another string; a string is a type byte, a
 * size and UTF-8 bytes. The messenger passes decoded calls to the handler of their channel, so
 * what the codec refuses does not reach a handler.
 */
#include "app/core/channel/messenger.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalo::app {
namespace {

// The size is passed because a plain C string would end at its first zero byte, and several of
// these messages contain one.
QByteArray bytes(const char* data, qsizetype size) { return QByteArray(data, size); }

TEST(MethodCodec, CallsRoundTripWithNullOrStringArguments) {
  // The last call uses both long size forms: 300 bytes in the name and 70000 in the argument.
  for (const MethodCall& call :
       {MethodCall{"wake", {}}, MethodCall{"routeChanged", {}}, MethodCall{"say", QStringLiteral("héllo, 世界")},
        MethodCall{"", {}}, MethodCall{QString(300, QLatin1Char('m')), QString(70000, QLatin1Char('a'))}}) {
    const QByteArray encoded = encodeMethodCall(call);
    const std::optional<MethodCall> decoded = decodeMethodCall(encoded);
    ASSERT_TRUE(decoded) << call.method.left(20).toStdString();
    EXPECT_EQ(decoded->method, call.method);
    EXPECT_EQ(decoded->arguments, call.arguments);
  }
  // Sizes of 254 bytes and more take a marker and two or four bytes.
  EXPECT_EQ(encodeMethodCall({QString(254, QLatin1Char('m')), {}}).left(4), bytes("\x07\xFE\xFE\x00", 4));
  // 70000 is 0x00011170, written with its low byte first as 70 11 01 00.
  EXPECT_EQ(encodeMethodCall({QString(70000, QLatin1Char('m')), {}}).left(6), bytes("\x07\xFF\x70\x11\x01\x00", 6));
  EXPECT_THROW(encodeMethodCall({"n", 5}), std::invalid_argument);
}

TEST(MethodCodec, AnythingButAWholeCallIsRefused) {
  const std::vector<QByteArray> refused = {
      {},
      bytes("\x07", 1),                      // no size
      bytes("\x07\x05wake", 6),              // cut name
      bytes("\x07\x04wake", 6),              // no arguments
      bytes("\x07\x04wake\x00\x00", 8),      // bytes after the call
      bytes("\x03\x04wake\x00", 7),          // the name is no string
      bytes("\x07\x04wake\x03\x01", 8),      // arguments of another type
      bytes("\x07\x02\xC3\x28\x00", 5),      // no UTF-8
      bytes("\x07\xFE\x05", 3),              // cut long size
      bytes("\x07\xFF\xFF\xFF\xFF\x7F", 6),  // a size beyond the bytes
  };
  for (const QByteArray& message : refused) EXPECT_FALSE(decodeMethodCall(message)) << message.toHex().toStdString();
}

TEST(Messenger, EachChannelHasOneHandlerAndUndecodableCallsAreDropped) {
  Messenger messenger;
  std::vector<QString> calls;
  messenger.setMethodCallHandler("a", [&calls](const MethodCall& call) { calls.push_back("a:" + call.method); });
  messenger.setMethodCallHandler("b", [&calls](const MethodCall& call) { calls.push_back("b:" + call.method); });
  messenger.send("a", encodeMethodCall({"one", {}}));
  messenger.send("b", encodeMethodCall({"two", {}}));
  messenger.send("c", encodeMethodCall({"three", {}}));  // no handler: dropped
  messenger.send("a", bytes("\x07\x09", 2));             // undecodable: dropped
  messenger.setMethodCallHandler("a", [&calls](const MethodCall& call) { calls.push_back("new a:" + call.method); });
  messenger.send("a", encodeMethodCall({"four", {}}));
  // An empty handler unregisters the channel, so "five" is dropped, whereas the second handler for
  // "a" replaced the first.
  messenger.setHandler("b", {});
  messenger.send("b", encodeMethodCall({"five", {}}));
  EXPECT_EQ(calls, (std::vector<QString>{"a:one", "b:two", "new a:four"}));
  EXPECT_FALSE(messenger.hasHandler("b"));
}

}  // namespace
}  // namespace kalo::app
