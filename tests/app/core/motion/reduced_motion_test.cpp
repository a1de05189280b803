/*
 * Checks how the reduced-motion setting is derived from two desktop settings and kept up to date
 * over D-Bus. A fake portal answers reads on a private bus through one connection, and the object
 * under test reads and listens through another. Replies and signals arrive through the event loop,
 * so tests wait for the state to change. Where a signal follows, they first settle the client's
 * earlier messages. With no portal or no bus the setting stays off.
 */
#include "app/core/motion/reduced_motion.h"

#include "testing/private-bus/private_bus.h"
#include "tests/app/support/waits.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <map>
#include <utility>

namespace kalo::app {
namespace {

TEST(ReducedMotion, TheAppearanceKeyWinsOverTheAnimationsSwitch) {
  struct Case {
    std::optional<unsigned> reducedMotion;
    std::optional<bool> enableAnimations;
    bool on;
  };
  // When the appearance key is present it decides alone: 0 with animations disabled is off, and 1
  // with animations enabled is on. Only 1 means on, so 2 is off. Without the key, disabled
  // animations mean on, and with neither setting the result is off.
  for (const Case& c : {Case{std::nullopt, std::nullopt, false}, Case{1u, std::nullopt, true},
                        Case{0u, std::nullopt, false}, Case{std::nullopt, false, true}, Case{std::nullopt, true, false},
                        Case{0u, false, false}, Case{1u, true, true}, Case{2u, std::nullopt, false}}) {
    EXPECT_EQ(ReducedMotion::fromSettings(c.reducedMotion, c.enableAnimations), c.on)
        << c.reducedMotion.value_or(99) << " " << c.enableAnimations.value_or(false);
  }
}

// A settings portal on a private session bus: answers Read from its table
// (an unknown key is the portal's error), wrapped twice as version 1 of the
// portal does.
class FakePortal : public QDBusVirtualObject {
 public:
  std::map<std::pair<QString, QString>, QVariant> values;
  QDBusConnection* connection = nullptr;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    // Returning false tells Qt the call was not handled here; only Read with a group and a key is
    // answered.
    if (message.member() != QLatin1String("Read") || message.arguments().size() != 2) return false;
    auto found = values.find({message.arguments()[0].toString(), message.arguments()[1].toString()});
    if (found == values.end()) {
      connection->send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                QStringLiteral("no such key")));
    } else {
      // The inner QDBusVariant holds the value and the outer one is the reply's own variant, so a
      // reader has to unwrap twice.
      connection->send(
          message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(found->second))))));
    }
    return true;
  }
};

// Owns the bus and both connections. Setting up registers the portal object but not its service
// name, so a test can fill in the values first or leave the name without an owner.
class ReducedMotionOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that lacks the bus program skips these tests, while a bus that is there but fails
    // to start is a failure.
    if (bus_.missing()) GTEST_SKIP() << bus_.error().toStdString();
    ASSERT_TRUE(bus_.running()) << bus_.error().toStdString();
    service_ =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), QStringLiteral("portal")));
    ASSERT_TRUE(service_->isConnected());
    portal_.connection = service_.get();
    ASSERT_TRUE(service_->registerVirtualObject(QString::fromLatin1(ReducedMotion::kPortalPath), &portal_));
  }
  // Connections are registered in Qt under global names, so both are dropped by name to let the
  // next test open fresh ones to its own bus.
  void TearDown() override {
    if (service_) QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    if (client_) QDBusConnection::disconnectFromBus(QStringLiteral("app"));
  }
  // The bus handles each connection's messages in order: once a call sent
  // now is answered, so is all the client sent before (its match rules and
  // reads).
  void settle() {
    QDBusMessage ping =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // The blocking call returns once the bus has replied; the events processed next deliver what
    // has reached the client by then.
    ASSERT_EQ(client().call(ping).type(), QDBusMessage::ReplyMessage);
    QCoreApplication::processEvents();
  }
  void publish() { ASSERT_TRUE(service_->registerService(QString::fromLatin1(ReducedMotion::kPortalService))); }
  // The app's own connection to the bus.
  QDBusConnection& client() {
    if (!client_)
      client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), QStringLiteral("app")));
    return *client_;
  }
  // Emits the change as a signal with the value wrapped once, unlike the reply to Read. The
  // portal's table is left alone, so the new value reaches the client only through the signal.
  void changeSetting(const char* group, const char* key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(ReducedMotion::kPortalPath),
                                                     QString::fromLatin1(ReducedMotion::kSettingsInterface),
                                                     QStringLiteral("SettingChanged"));
    signal << QString::fromLatin1(group) << QString::fromLatin1(key) << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(service_->send(signal));
  }

  // Members are destroyed in reverse order, so being declared first keeps the bus alive until the
  // connections have been released.
  testing_support::PrivateBus bus_;  // stops after the connections below are gone
  std::unique_ptr<QDBusConnection> service_;
  std::unique_ptr<QDBusConnection> client_;
  FakePortal portal_;
};

TEST_F(ReducedMotionOnABus, ReadsTheAppearanceKeyWithoutWaitingAndFollowsItsChanges) {
  portal_.values[{ReducedMotion::kAppearance, ReducedMotion::kReducedMotionKey}] = QVariant::fromValue(1u);
  // Enabled animations alone would mean off, so turning on below proves that the appearance key
  // was read and preferred.
  portal_.values[{ReducedMotion::kGnomeInterface, ReducedMotion::kEnableAnimationsKey}] = true;
  publish();
  ReducedMotion motion(nullptr);
  motion.followDesktop(client());
  EXPECT_FALSE(motion.on());  // the answer has not come yet: nothing waited for it
  ASSERT_TRUE(testing::runUntil([&] { return motion.on(); }, 5000));
  // The client's match rule must be in place before the signal is sent, since the bus does not
  // keep signals for later subscribers.
  settle();
  changeSetting(ReducedMotion::kAppearance, ReducedMotion::kReducedMotionKey, QVariant::fromValue(0u));
  ASSERT_TRUE(testing::runUntil([&] { return !motion.on(); }, 5000));
}

TEST_F(ReducedMotionOnABus, WithoutTheAppearanceKeyTheAnimationsSwitchCounts) {
  // The appearance key is left out of the table, so reading it gets the error reply and the switch
  // decides.
  portal_.values[{ReducedMotion::kGnomeInterface, ReducedMotion::kEnableAnimationsKey}] = false;
  publish();
  ReducedMotion motion(nullptr);
  motion.followDesktop(client());
  ASSERT_TRUE(testing::runUntil([&] { return motion.on(); }, 5000));
  settle();
  changeSetting(ReducedMotion::kGnomeInterface, ReducedMotion::kEnableAnimationsKey, true);
  ASSERT_TRUE(testing::runUntil([&] { return !motion.on(); }, 5000));
}

TEST_F(ReducedMotionOnABus, NoPortalLeavesAnimationsOn) {
  ReducedMotion motion(nullptr);
  motion.followDesktop(client());  // nobody owns the portal's name
  settle();
  EXPECT_FALSE(motion.on());
}

TEST(ReducedMotion, NoBusLeavesAnimationsOn) {
  ReducedMotion motion(nullptr);
  // A QDBusConnection made from an unknown name is simply not connected, which stands for a
  // session without a bus.
  motion.followDesktop(QDBusConnection(QStringLiteral("never connected")));
  EXPECT_FALSE(motion.on());
}

}  // namespace
}  // namespace kalo::app
