/*
 * Runs the key-value preferences store against real folders, mostly temporary ones, and checks
 * what it holds in memory, what a later open reads back and what lies on disk. The store keeps its
 * values in preferences.json inside the folder given to open(). A store still held is handed out
 * again for the same folder, so tests that mean to read the file first let go of theirs with
 * reset() or a closing scope. Failures come back as null or false with an optional error text,
 * while the OrThrow forms raise PreferencesError.
 */
#include "app/core/storage/preferences.h"

#include "app/core/app_info.h"
#include "app/core/i18n/app_lang.h"
#include "tests/app/support/log_capture.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(Preferences, KeepsKeysInTheOrderFirstAddedAcrossReopening) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("b", 1));
  ASSERT_TRUE(store->set("a", "x"));
  ASSERT_TRUE(store->set("b", 2));  // keeps its place
  ASSERT_TRUE(store->remove("missing"));
  store.reset();  // nobody holds it: the next open reads the file
  auto reopened = Preferences::open(dir.path());
  // "b" was added first and its second set changed only the value, so the order is b, a; sorted
  // keys would give a, b.
  EXPECT_EQ(reopened->keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*reopened->get("b"), 2);
  EXPECT_EQ(reopened->getString("a"), "x");
  EXPECT_EQ(reopened->getString("b"), std::nullopt);  // not a text
}

TEST(Preferences, TwoStoresOnOneFileKeepEachOthersKeys) {
  QTemporaryDir dir;
  auto first = Preferences::open(dir.path());
  auto second = Preferences::open(dir.path());
  ASSERT_TRUE(second->set("x", 1));
  ASSERT_TRUE(first->set("y", 2));
  ASSERT_TRUE(first->remove("missing"));
  // Both stores are still held, so all three opens share one key list: x set through one and y
  // through the other stand in it together.
  EXPECT_EQ(Preferences::open(dir.path())->keys(), (std::vector<std::string>{"x", "y"}));
}

TEST(Preferences, RefusesAValueItCannotWrite) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path());
  // The bytes ff and fe never occur in UTF-8, which JSON text needs. The refused value must not
  // linger in memory either, hence the check for no keys.
  EXPECT_FALSE(store->set("bad", std::string("\xff\xfe")));  // not UTF-8
  EXPECT_TRUE(store->keys().empty());
}

TEST(Preferences, MovesADamagedFileAsideAndStoresTheChoiceAgain) {
  // Kinds of damage include an object cut off midway, valid JSON whose root is an array instead of
  // an object, and bytes that are no JSON at all.
  for (const QByteArray& bytes :
       {QByteArray(""), QByteArray("{\"a\":"), QByteArray("[1,2]"), QByteArray::fromHex("00ff")}) {
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // Made before the open, so it catches the message about the move, and made anew for each case,
    // so the counts below start from zero.
    testing::LogCapture log;
    QString error;
    {
      // The inner scope lets go of this store, so the open at the end of the loop has to read the
      // fresh file.
      auto store = Preferences::open(dir.path(), &error);
      ASSERT_TRUE(store) << error.toStdString();
      EXPECT_TRUE(store->keys().empty());
      ASSERT_TRUE(store->set(kLangOverrideKey, "en"));
    }
    // Nothing is destroyed: the damaged bytes wait beside the fresh file.
    const QStringList aside = QDir(dir.path()).entryList({"preferences.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << bytes.toHex().constData();
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), bytes);
    EXPECT_EQ(log.count("moved to"), 1);
    // The next start reads the stored choice and says nothing more.
    EXPECT_EQ(Preferences::open(dir.path())->getString(kLangOverrideKey), "en");
    EXPECT_EQ(log.count("moved to"), 1);
  }
}

TEST(Preferences, ADamagedFileNeverCostsTheLanguageChoice) {
  QTemporaryDir dir;
  QFile file(dir.filePath("preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();  // empty, as a crash mid-write can leave it
  // The notifier and the loader both get this function rather than a store, so each opens the
  // folder through it.
  auto open = [&] { return Preferences::open(dir.path()); };
  AppLangNotifier notifier(open);
  notifier.choose(AppLang::zh);
  QCoreApplication::processEvents();
  // The locale offered is Russian, so zh can only come from the choice made above, not from the
  // system's language.
  EXPECT_EQ(QCoro::waitFor(loadAppLang(open, [] { return QLocale("ru_RU"); })), AppLang::zh);
  // The current language is shared by the whole process; later tests expect ru.
  setCurrentLang(AppLang::ru);
}

TEST(Preferences, OneStorePerFileSoEveryReaderSeesEveryWrite) {
  QTemporaryDir dir;
  auto reader = Preferences::open(dir.path());
  // The same folder spelled differently: stores are matched by the place the path leads to, not by
  // its text.
  auto writer = Preferences::open(dir.path() + "/.");
  EXPECT_EQ(reader.get(), writer.get());
  ASSERT_TRUE(writer->set("seen", true));
  EXPECT_EQ(reader->get("seen"), Preferences::Value(true));
}

TEST(Preferences, AFileThatCannotBeReadAtAllIsLeftAsItIs) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("preferences.json"));  // no file to read, nothing damaged to keep
  // A marker inside the folder: had open() replaced or moved what stands at the path, the check
  // for it below would fail.
  ASSERT_TRUE(QDir(dir.filePath("preferences.json")).mkdir("inside"));
  QString error;
  EXPECT_FALSE(Preferences::open(dir.path(), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(QFileInfo(dir.filePath("preferences.json/inside")).isDir());
  EXPECT_TRUE(QDir(dir.path()).entryList({"*.damaged-*"}).isEmpty());
}

TEST(Preferences, AFailedWriteLeavesTheStoreAsItWas) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path() + "/inner");
  ASSERT_TRUE(store->set("kept", true));
  // The folder gives way to a plain file: no write can succeed now.
  QDir(dir.path() + "/inner").removeRecursively();
  QFile blocker(dir.path() + "/inner");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QString error;
  EXPECT_FALSE(store->set("lost", true, &error));
  EXPECT_FALSE(error.isEmpty());
  // A value whose write failed must not be listed, or readers would see a setting that is gone at
  // the next start.
  EXPECT_EQ(store->keys(), std::vector<std::string>{"kept"});
}

QFileDevice::Permissions modeOf(const QString& path) { return QFileInfo(path).permissions(); }
// Qt reports the rights of the owner and of the current user as separate flags, and both show for
// a file the test itself made. Compared for equality, so a single group or other bit fails the
// test.
constexpr QFileDevice::Permissions kOwnerFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
// A folder also needs the execute right, without which its owner could not reach the files in it.
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner | QFileDevice::ExeUser;

TEST(Preferences, TheFolderAndTheFileAreTheUsersAlone) {
  QTemporaryDir dir;
  // Made by the store: every folder it makes and the file.
  auto store = Preferences::open(dir.path() + "/company/product");
  ASSERT_TRUE(store->set("email", "a@b.c"));
  EXPECT_EQ(modeOf(dir.path() + "/company"), kOwnerFolder);
  EXPECT_EQ(modeOf(dir.path() + "/company/product"), kOwnerFolder);
  EXPECT_EQ(modeOf(dir.path() + "/company/product/preferences.json"), kOwnerFile);
  // Let go, so that the open further down starts afresh instead of handing back the held store.
  store.reset();

  // Left open to others by an earlier run: closed at the open, and the file
  // at the next write.
  const QFileDevice::Permissions open =
      kOwnerFolder | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
  ASSERT_TRUE(QFile::setPermissions(dir.path() + "/company/product", open));
  ASSERT_TRUE(QFile::setPermissions(dir.path() + "/company/product/preferences.json",
                                    kOwnerFile | QFileDevice::ReadGroup | QFileDevice::ReadOther));
  store = Preferences::open(dir.path() + "/company/product");
  EXPECT_EQ(modeOf(dir.path() + "/company/product"), kOwnerFolder);
  ASSERT_TRUE(store->set("email", "d@e.f"));
  EXPECT_EQ(modeOf(dir.path() + "/company/product/preferences.json"), kOwnerFile);
}

TEST(Preferences, AFileBeyondTheLimitIsMovedAsideAndNoneIsWritten) {
  QTemporaryDir dir;
  {
    QFile file(dir.filePath("preferences.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A valid object, one byte too large.
    const QByteArray head = "{\"a\":\"";
    // The head is 6 bytes and the tail 2, so the size is 6 + (limit - 6 - 1) + 2 = limit + 1.
    // Being valid JSON, the file can be turned down for its size alone.
    file.write(head + QByteArray(Preferences::kMaxFileBytes - head.size() - 1, 'x') + "\"}");
  }
  testing::LogCapture log;
  auto store = Preferences::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->keys().empty());
  EXPECT_EQ(QDir(dir.path()).entryList({"preferences.json.damaged-*"}, QDir::Files).size(), 1);
  EXPECT_EQ(log.count("moved to"), 1);

  // A value that would take the file beyond the limit is refused, and the
  // file stays readable.
  ASSERT_TRUE(store->set("kept", 1));
  QString error;
  // The text alone fills the limit; its quotes, its key and the entry already there take the file
  // past it.
  EXPECT_FALSE(store->set("large", std::string(Preferences::kMaxFileBytes, 'y'), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(store->keys(), std::vector<std::string>{"kept"});
  EXPECT_LT(QFileInfo(dir.filePath("preferences.json")).size(), 100);
}

TEST(Preferences, SeveralChangesAreOneWrite) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path());
  ASSERT_TRUE(store->set("a", 1));
  ASSERT_TRUE(store->set("b", 2));
  const std::uint64_t before = store->writes();
  // An empty optional removes a key, a value sets it. From a=1, b=2: a goes, c=3 joins at the end,
  // b becomes 4 in its place and "missing" changes nothing, which leaves b, c after a single
  // write.
  ASSERT_TRUE(store->apply(
      {{"a", std::nullopt}, {"c", Preferences::Value(3)}, {"b", Preferences::Value(4)}, {"missing", std::nullopt}}));
  EXPECT_EQ(store->writes(), before + 1);
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(*store->get("b"), 4);
  // Nothing to change: nothing written.
  ASSERT_TRUE(store->apply({{"missing", std::nullopt}}));
  EXPECT_EQ(store->writes(), before + 1);
  store.reset();
  EXPECT_EQ(Preferences::open(dir.path())->keys(), (std::vector<std::string>{"b", "c"}));
}

TEST(Preferences, TheDefaultStoreIsReadOncePerProcess) {
  // Unlike a store opened by folder, the default one stays alive in the process after its last
  // holder lets go.
  auto first = Preferences::openDefault();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->set("read_once", 1));
  first.reset();
  // A change from outside is not read again: nobody held the store, yet the
  // process kept it.
  QFile file(QDir(AppInfo::dataFolder()).filePath("preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // A valid object without keys: reading it again would succeed and lose "read_once", so finding
  // the key below proves the file was not read.
  file.write("{}");
  file.close();
  auto again = Preferences::openDefault();
  EXPECT_EQ(again->get("read_once"), Preferences::Value(1));
  // The default store outlives this test, so the key is taken out again for the tests that follow.
  ASSERT_TRUE(again->remove("read_once"));
}

TEST(Preferences, EachReasonAnOpenFailsIsLoggedOnceWithItsPath) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("preferences.json"));
  ASSERT_TRUE(QDir(dir.filePath("preferences.json")).mkdir("inside"));
  testing::LogCapture log;
  EXPECT_FALSE(Preferences::open(dir.path()));
  EXPECT_FALSE(Preferences::open(dir.path()));
  // Two failed opens, one message: the repeated failure stays silent.
  EXPECT_EQ(log.count(dir.filePath("preferences.json")), 1);
  // Another reason is logged in its turn.
  QFile blocker(dir.filePath("other"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Here the folder itself is a plain file, a different cause from a folder standing where the
  // file belongs, so it gets its own message.
  EXPECT_FALSE(Preferences::open(dir.filePath("other")));
  EXPECT_EQ(log.count(dir.filePath("other")), 1);
}
}  // namespace
}  // namespace kalo::app

namespace kalo::app {
namespace {

TEST(Preferences, TheThrowingFormsNameWhatFailed) {
  // The opener is passed in as a function; a null store from it becomes the exception.
  EXPECT_THROW(Preferences::openOrThrow([] { return std::shared_ptr<Preferences>(); }), PreferencesError);
  QTemporaryDir dir;
  auto store = Preferences::openOrThrow([&dir] { return Preferences::open(dir.path()); });
  store->setOrThrow("kept", 1);
  // A file where the folder was: nothing can be written any more.
  ASSERT_TRUE(QDir(dir.path()).removeRecursively());
  QFile blocker(dir.path());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  try {
    store->setOrThrow("new", 2);
    ADD_FAILURE() << "stored in a folder that is a file";
  } catch (const PreferencesError& e) {
    // The message has to carry the key, so that a log shows which setting was not stored.
    EXPECT_NE(std::string(e.what()).find("new"), std::string::npos) << e.what();
  }
  // Removing a key that exists needs a write too, so it fails in the same way and the key stays.
  EXPECT_THROW(store->removeOrThrow("kept"), PreferencesError);
  EXPECT_EQ(*store->get("kept"), 1);  // a failed write leaves the store as it was
}

}  // namespace
}  // namespace kalo::app
