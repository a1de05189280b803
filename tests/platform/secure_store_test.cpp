// The encrypted store on disk: what it keeps, what its files show, and how it
// survives damage and refusals of the file system.
#include "platform/secure_store.h"

#include "tests/support/case_name.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/spare_user.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kalo::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::MemorySecureStore;

constexpr char kStore[] = "secure_store.bin";
constexpr char kKey[] = "secure_store.key";

// A file that cannot be opened is recorded as a failure and gives an empty string, so the caller
// goes on.
std::string bytesOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), {}};
}

// The assertion returns from this helper, not from the test that called it.
void putBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file) << path;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// stray special bit fails the comparison as well.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> namesIn(const fs::path& folder, std::string_view prefix = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// A store file made here from the documented layout, independent of the
// code under test: "KBSS", the version, a nonce, the ciphertext, the tag,
// with the magic and version as authenticated data.
std::string sealed(const std::string& key, std::string_view plaintext, unsigned char version = 1) {
  std::string header = "KBSS";
  header += static_cast<char>(version);
  // Twelve bytes is the default nonce size of GCM, so the context needs no call to set another. A
  // fixed value does here, since the reader takes the nonce from the file.
  const std::string nonce = "nonce-12byte";
  // GCM adds no padding: the ciphertext is as long as the plaintext, and a whole file has 4 + 1 +
  // 12 + 16 = 33 bytes more than that.
  std::string out(plaintext.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  const auto u = [](auto* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); };
  // The update with a null output feeds the header in as authenticated data and must come before
  // the plaintext. The final step writes no bytes in GCM, so the tag buffer can serve as its
  // output and is filled by the control call after it. A failed step stops the chain, and the
  // context is still freed below.
  const bool ok =
      EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, u(key.data()), u(nonce.data())) == 1 &&
      EVP_EncryptUpdate(context, nullptr, &length, u(header.data()), static_cast<int>(header.size())) == 1 &&
      EVP_EncryptUpdate(context, u(out.data()), &length, u(plaintext.data()), static_cast<int>(plaintext.size())) ==
          1 &&
      EVP_EncryptFinal_ex(context, tag, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  return header + nonce + out + std::string(reinterpret_cast<char*>(tag), sizeof tag);
}

// Runs `body` in a child process and gives its exit code (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // The child leaves by _exit, so it neither runs the remaining tests nor flushes output buffers
  // copied from the parent.
  if (child == 0) {
    // Stays 100 if the body throws, a value apart from the outcomes 0 to 3 that a write can
    // report.
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  // A failed fork, a failed wait and a death by signal all give -1, which matches no outcome a
  // test expects.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// How a write went, as a child's exit code.
enum WriteOutcome { kIoError = 0, kWrote = 1, kOtherError = 2, kCannotSetUp = 3 };

int tryWrite(const std::string& folder, const std::string& key, const std::string& value) {
  try {
    openSecureStore(folder)->write(key, value);
    return kWrote;
  } catch (const SecureStoreIoError&) {
    // Caught ahead of the general case, so that a test expecting a refusal by the file system does
    // not pass on some other exception.
    return kIoError;
  } catch (...) {
    return kOtherError;
  }
}

// Gives a test its own temporary folder and a store opened on it. The same store object stays in
// use while tests change the files beneath it, so a read has to show what is on disk now and not
// what an earlier call left in memory.
class SecureStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "secure-store-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the name is a string that can
    // be changed and is copied to base_ afterwards.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    base_ = base;
    folder_ = base_ / "data" / "Kalo Brio";  // neither exists yet
    store_ = openSecureStore(folder_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(base_, ignored)) {
      // A test that stopped early may leave its folder read-only, and remove_all could not empty
      // it. The rights are added when the walk reaches a folder, before it steps inside.
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(base_, ignored);
  }

  fs::path storeFile() const { return folder_ / kStore; }
  fs::path keyFile() const { return folder_ / kKey; }
  // A fresh object over the same folder, so what it reads must have come from the files.
  std::unique_ptr<SecureStore> reopened() const { return openSecureStore(folder_.string()); }

  fs::path base_;
  fs::path folder_;
  std::unique_ptr<SecureStore> store_;
};

TEST_F(SecureStoreFile, KeepsTextsAcrossOpensThroughOverwritesAndRemovals) {
  // Strings with nulls are built with a length, as a plain literal would end at the first one. The
  // length 14 of the last name takes in the literal's own terminator, so that name both contains
  // and ends with a null. The text named utf8 ends with U+10FFFF, the highest code point.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"plain", "token-1"},
      {"nul", std::string("a\0b\0", 4)},
      {"utf8", "Grüße, 日本語, 🎉, \xf4\x8f\xbf\xbf"},
      {"lines", "one\ntwo\r\nthree\n"},
      {"empty", ""},
      {"json", R"({"a":"\\\"","b":[1]})"},
      {std::string("k\xc3\xa9y\nwith\0nul", 14), "v"},
  };
  for (const auto& [key, value] : pairs) store_->write(key, value);

  auto again = reopened();
  for (const auto& [key, value] : pairs) EXPECT_EQ(again->read(key), value) << key;
  EXPECT_EQ(again->read("absent"), std::nullopt);

  again->write("plain", "token-2");
  again->remove("nul");
  // Removing a name that is not there is no error and must leave the other entries alone.
  again->remove("absent");
  auto third = reopened();
  EXPECT_EQ(third->read("plain"), "token-2");
  EXPECT_EQ(third->read("nul"), std::nullopt);
  EXPECT_EQ(third->read("lines"), "one\ntwo\r\nthree\n");
  EXPECT_EQ(third->read(pairs.back().first), "v");
}

TEST_F(SecureStoreFile, ReadsNothingWhereNoStoreIsAndCreatesNothing) {
  EXPECT_EQ(store_->read("k"), std::nullopt);
  // A removal without a store has nothing to do and must not create the folders as a side effect.
  store_->remove("k");
  EXPECT_FALSE(fs::exists(base_ / "data"));
}

TEST_F(SecureStoreFile, FilesShowNoPlaintextAndEachWriteHasAFreshNonce) {
  const std::vector<std::string> texts = {"refresh_token_name", "secret-value-0123456789", "ключ-имя",
                                          "значение-секрет"};
  store_->write(texts[0], texts[1]);
  store_->write(texts[2], texts[3]);
  const std::string store = bytesOf(storeFile());
  const std::string key = bytesOf(keyFile());
  EXPECT_EQ(key.size(), 32u);
  for (const std::string& text : texts) {
    EXPECT_EQ(store.find(text), std::string::npos) << text;
    EXPECT_EQ(key.find(text), std::string::npos) << text;
  }
  // This sequence stands between name and value in compact JSON, so finding it would mean that the
  // structure lies open even though the texts do not.
  EXPECT_EQ(store.find("\":\""), std::string::npos);

  store_->write(texts[0], texts[1]);  // the same contents again
  const std::string rewritten = bytesOf(storeFile());
  EXPECT_EQ(rewritten.size(), store.size());
  // The nonce begins after four bytes of magic and one of version, at 5, and ends at 17, where the
  // ciphertext starts. With equal contents and key, a repeated nonce would give an identical file.
  EXPECT_NE(rewritten.substr(5, 12), store.substr(5, 12));  // the nonce
  EXPECT_NE(rewritten.substr(17), store.substr(17));
  EXPECT_EQ(bytesOf(keyFile()), key);  // one key for the store's life
}

TEST_F(SecureStoreFile, FilesAndFoldersAreTheUsersAloneWhateverTheUmask) {
  // With an umask of 0 nothing takes bits away, so the modes checked below are those the store
  // itself asked for. The umask belongs to the whole process and is put back right after the
  // write.
  const mode_t saved = ::umask(0);
  store_->write("k", "v");
  ::umask(saved);
  EXPECT_EQ(modeOf(base_ / "data"), 0700u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(storeFile()), 0600u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  // No temporary file is left behind.
  const std::vector<std::string> names = namesIn(folder_);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{kStore, kKey}));
}

TEST_F(SecureStoreFile, AWriteClearsTheLeftoversOfAnInterruptedOne) {
  store_->write("k", "v");
  // Leftovers are known by the name of a store file followed by .tmp- and a suffix; notes.txt has
  // no such name and must survive.
  putBytes(folder_ / "secure_store.bin.tmp-Ab12Cd", "cut off");
  putBytes(folder_ / "secure_store.key.tmp-Ef34Gh", "cut");
  putBytes(folder_ / "notes.txt", "not ours");
  store_->write("k", "w");
  const std::vector<std::string> names = namesIn(folder_);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{kStore, kKey, "notes.txt"}));
  EXPECT_EQ(store_->read("k"), "w");
}

TEST_F(SecureStoreFile, ReadsAFileMadeToTheDocumentedLayout) {
  store_->write("k", "v");
  // The key comes from the store's own first write, so just the file's layout and its JSON are
  // made by hand. If the store and this helper disagreed on either, the read would throw.
  putBytes(storeFile(), sealed(bytesOf(keyFile()), R"({"k":"made here","e":""})"));
  EXPECT_EQ(store_->read("k"), "made here");
  EXPECT_EQ(store_->read("e"), "");
}

TEST_F(SecureStoreFile, EveryFlippedByteIsRefusedWithoutShowingThePlaintext) {
  store_->write("the-key-name", "value-that-must-not-leak");
  const std::string good = bytesOf(storeFile());
  // Goes through magic, version, nonce, ciphertext and tag in turn. The damaged copy starts from
  // the good bytes on each round, so exactly one bit is wrong at a time.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string damaged = good;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    putBytes(storeFile(), damaged);
    try {
      store_->read("the-key-name");
      ADD_FAILURE() << "a flip at byte " << i << " was read";
    } catch (const SecureStoreUnreadable& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find("value-that"), std::string::npos) << message;
      EXPECT_EQ(message.find("the-key-name"), std::string::npos) << message;
    }
  }
}

// A way to damage the store, what the refusal says, and whether the key
// file is set aside too.
struct Damage {
  std::string name;
  std::function<void(const fs::path& folder)> apply;
  std::string says;
  // Left out in the case list wherever the key file is absent or has the right size.
  bool keySetAside = false;
};
// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void cutStore(const fs::path& folder, std::size_t size) { fs::resize_file(folder / kStore, size); }

// A store whose contents are properly encrypted under its key but say `plaintext`.
std::function<void(const fs::path&)> holding(std::string plaintext, unsigned char version = 1) {
  // Copies the text and version, as the returned function runs long after this call has ended. The
  // key is read when the damage is applied, so a write must have created it by then.
  return [=](const fs::path& folder) { putBytes(folder / kStore, sealed(bytesOf(folder / kKey), plaintext, version)); };
}

constexpr char kNotTexts[] = "does not hold an object of texts";
constexpr char kNotAKey[] = "not a secure store key";

class SecureStoreDamage : public SecureStoreFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(SecureStoreDamage, IsRefusedOnReadThenSetAsideByTheNextWrite) {
  store_->write("old", "old-value");
  store_->write("other", "x");
  GetParam().apply(folder_);
  const std::string damagedStore = bytesOf(storeFile());
  // In the case where the key is missing there is no file to read, and bytesOf would record that
  // as a failure.
  const std::string damagedKey = fs::exists(keyFile()) ? bytesOf(keyFile()) : "";

  try {
    store_->read("old");
    ADD_FAILURE() << "the damaged store was read";
  } catch (const SecureStoreUnreadable& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("old-value"), std::string::npos) << error.what();
  }
  // A name that was never stored must throw too: answering that it is absent would make a damaged
  // store look like an empty one.
  EXPECT_THROW(store_->read("absent"), SecureStoreUnreadable);
  EXPECT_EQ(bytesOf(storeFile()), damagedStore);  // a read changes nothing

  ASSERT_NO_THROW(store_->write("new", "new-value"));
  const auto storesAside = namesIn(folder_, std::string(kStore) + ".damaged-");
  ASSERT_EQ(storesAside.size(), 1u);
  EXPECT_EQ(bytesOf(folder_ / storesAside[0]), damagedStore);
  const auto keysAside = namesIn(folder_, std::string(kKey) + ".damaged-");
  // A key of the wrong size is moved aside with the store. A key of 32 bytes that merely does not
  // fit stays, as nothing shows it to be damaged.
  ASSERT_EQ(keysAside.size(), GetParam().keySetAside ? 1u : 0u);
  if (GetParam().keySetAside) {
    EXPECT_EQ(bytesOf(folder_ / keysAside[0]), damagedKey);
  }

  auto again = reopened();
  EXPECT_EQ(again->read("new"), "new-value");
  // Nothing is carried over from the damaged store: the new one holds what was written after it.
  EXPECT_EQ(again->read("old"), std::nullopt);
  EXPECT_EQ(again->read("other"), std::nullopt);
}

// A store cut to 33 bytes still has room for magic, version, nonce and tag with no ciphertext, so
// it passes the length check and fails on the tag. The version 2 file is sealed with that version
// in its authenticated data, so the version number is all that is wrong with it. The JSON cases
// decrypt properly and fail on their contents, for instance on a repeated name or on text after
// the object.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureStoreDamage,
    ::testing::Values(
        Damage{"CutToNothing", [](const fs::path& f) { cutStore(f, 0); }, "too short"},
        Damage{"CutInTheHeader", [](const fs::path& f) { cutStore(f, 3); }, "too short"},
        Damage{"CutToHeaderNonceAndTagSize", [](const fs::path& f) { cutStore(f, 33); }, "integrity"},
        Damage{"CutByOneByte", [](const fs::path& f) { cutStore(f, fs::file_size(f / kStore) - 1); }, "integrity"},
        Damage{"NewerFormatVersion", holding(R"({"old":"v"})", 2), "format version 2"},
        Damage{"NotAnObject", holding(R"(["old","v"])"), kNotTexts},
        Damage{"TopLevelText", holding(R"("old")"), kNotTexts},
        Damage{"NumberValue", holding(R"({"old":1})"), kNotTexts},
        Damage{"NullValue", holding(R"({"old":null})"), kNotTexts},
        Damage{"NestedObject", holding(R"({"old":{"a":"b"}})"), kNotTexts},
        Damage{"RepeatedName", holding(R"({"old":"a","old":"b"})"), kNotTexts},
        Damage{"TextAfterTheObject", holding(R"({"old":"v"} {})"), kNotTexts},
        Damage{"NulAfterTheObject", holding(std::string(R"({"old":"v"})") + '\0'), kNotTexts},
        Damage{"ByteOrderMark", holding("\xEF\xBB\xBF{}"), kNotTexts},
        Damage{"CutJson", holding(R"({"old":"v")"), kNotTexts}, Damage{"EmptyPlaintext", holding(""), kNotTexts},
        Damage{"KeyMissing", [](const fs::path& f) { fs::remove(f / kKey); }, "is missing"},
        Damage{"KeyShort", [](const fs::path& f) { fs::resize_file(f / kKey, 31); }, kNotAKey, true},
        Damage{"KeyLong", [](const fs::path& f) { fs::resize_file(f / kKey, 33); }, kNotAKey, true},
        Damage{"KeyEmpty", [](const fs::path& f) { fs::resize_file(f / kKey, 0); }, kNotAKey, true},
        Damage{"OtherKey", [](const fs::path& f) { putBytes(f / kKey, std::string(32, 'k')); }, "integrity"}),
    testing_support::CaseName{});

TEST_F(SecureStoreFile, RemovalSetsAnUnreadableStoreAside) {
  store_->write("old", "old-value");
  cutStore(folder_, 10);
  const std::string damaged = bytesOf(storeFile());
  // Removal follows the same path as a write, even for a name that could not be looked up.
  ASSERT_NO_THROW(store_->remove("anything"));
  const auto aside = namesIn(folder_, std::string(kStore) + ".damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytesOf(folder_ / aside[0]), damaged);
  // After the removal the damaged file is out of the way, so a read reports an absent name and no
  // longer throws.
  EXPECT_EQ(store_->read("old"), std::nullopt);
  store_->write("new", "v");
  EXPECT_EQ(store_->read("new"), "v");
}

TEST_F(SecureStoreFile, RepeatedDamageKeepsEveryDamagedFile) {
  // A multiset keeps count of equal contents, so a damaged file that overwrote another would be
  // missed even if their bytes were the same.
  std::multiset<std::string> damaged;
  store_->write("k", "v");
  for (std::size_t cut : {7, 20, 40}) {
    cutStore(folder_, cut);
    damaged.insert(bytesOf(storeFile()));
    store_->write("k", "v");  // within one second, so the names differ only by their count
  }
  std::multiset<std::string> kept;
  for (const auto& name : namesIn(folder_, std::string(kStore) + ".damaged-")) kept.insert(bytesOf(folder_ / name));
  EXPECT_EQ(kept, damaged);
}

TEST_F(SecureStoreFile, ADamagedKeyWithoutAStoreIsSetAsideAndReplaced) {
  // No write has made the folder yet, so the test makes it to have a place for the bad key.
  fs::create_directories(folder_);
  putBytes(keyFile(), "short");
  EXPECT_EQ(store_->read("k"), std::nullopt);  // no store: nothing to read, nothing wrong
  store_->write("k", "v");
  const auto aside = namesIn(folder_, std::string(kKey) + ".damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytesOf(folder_ / aside[0]), "short");
  EXPECT_EQ(bytesOf(keyFile()).size(), 32u);
  EXPECT_EQ(reopened()->read("k"), "v");
}

TEST_F(SecureStoreFile, RefusesTextThatIsNotUtf8AndChangesNothing) {
  store_->write("k", "old");
  const std::string before = bytesOf(storeFile());
  // In order: a byte that UTF-8 does not use, a slash encoded overlong in two and in three bytes,
  // the surrogate U+D800, U+110000 just past the last code point, and a three-byte sequence cut
  // after two. They are tried in the value and in the name.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_THROW(store_->write("k", "ok" + bad), std::invalid_argument);
    EXPECT_THROW(store_->write(bad, "v"), std::invalid_argument);
  }
  // Equal bytes include the nonce, which a rewrite would have changed, so the refusal came before
  // the store file was replaced.
  EXPECT_EQ(bytesOf(storeFile()), before);
  EXPECT_EQ(store_->read("k"), "old");
}

TEST_F(SecureStoreFile, AFolderThatCannotBeWrittenFailsAndKeepsTheStore) {
  store_->write("k", "old");
  const std::string before = bytesOf(storeFile());
  // Root writes anywhere: the write is then tried by a spare user who owns
  // the files but whose folder is read-only.
  const bool root = ::geteuid() == 0;
  const unsigned user = test_users::spareUser();
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
    }
    // The walk above visits what lies inside base_ but not base_ itself, which the spare user also
    // has to own.
    ASSERT_EQ(::chown(base_.c_str(), user, user), 0);
  }
  // Reading and entering stay allowed, so the old store can still be opened and the refusal comes
  // at creating a file.
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  // Giving up root cannot be undone in general, so it happens in a child and the test process
  // keeps its rights.
  const int outcome = inChild([&] {
    if (root && !test_users::becomeUser(user)) return int{kCannotSetUp};
    return tryWrite(folder_.string(), "k", "new");
  });
  fs::permissions(folder_, fs::perms::owner_all);
  EXPECT_EQ(outcome, kIoError);
  EXPECT_EQ(bytesOf(storeFile()), before);
  EXPECT_EQ(reopened()->read("k"), "old");
  // Two names are the store and its key; a third would be a temporary file left by the failed
  // write.
  EXPECT_EQ(namesIn(folder_).size(), 2u);
}

TEST_F(SecureStoreFile, AWriteCutShortLeavesTheOldStoreAndNoPartialFile) {
  store_->write("k", "old");
  const std::string before = bytesOf(storeFile());
  // A file size limit makes the write of the new store fail part of the way.
  const int outcome = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The value of 4096 bytes passes the limit of 256. Because the signal is ignored, the write
    // call reports an error instead of the process being killed. The hard limit is lowered too and
    // could not be raised again without privileges, hence the child.
    const rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return int{kCannotSetUp};
    return tryWrite(folder_.string(), "k", std::string(4096, 'n'));
  });
  EXPECT_EQ(outcome, kIoError);
  EXPECT_EQ(bytesOf(storeFile()), before);
  EXPECT_EQ(reopened()->read("k"), "old");
  EXPECT_EQ(namesIn(folder_).size(), 2u);
}

TEST(MemorySecureStore, FailsAsToldCountsEveryCallAndAltersReads) {
  using Failure = MemorySecureStore::Failure;
  MemorySecureStore store;
  store.write("a", "1");
  // Two failures for this one name: the third read of it succeeds again.
  store.failReads(Failure::unreadable, 2, "a");
  store.failWrites(Failure::ioError, MemorySecureStore::kAlways);
  EXPECT_EQ(store.read("b"), std::nullopt);  // another key is not affected
  EXPECT_THROW(store.read("a"), SecureStoreUnreadable);
  EXPECT_THROW(store.read("a"), SecureStoreUnreadable);
  EXPECT_EQ(store.read("a"), "1");
  for (int i = 0; i < 3; ++i) EXPECT_THROW(store.write("a", "2"), SecureStoreIoError);
  // Without a count the failure applies once, so the second removal goes through.
  store.failRemoves(Failure::unreadable);
  EXPECT_THROW(store.remove("a"), SecureStoreUnreadable);
  store.remove("a");
  EXPECT_EQ(store.entries().count("a"), 0u);

  store.clearFailures();
  store.write("a", "stored");
  // The change is applied to what a read returns, while the stored entry stays as written; passing
  // null below takes it away.
  store.alterReads("a", [](std::optional<std::string> stored) { return stored.value_or("") + "-changed"; });
  EXPECT_EQ(store.read("a"), "stored-changed");
  EXPECT_EQ(store.entries().at("a"), "stored");
  store.alterReads("a", nullptr);
  EXPECT_EQ(store.read("a"), "stored");
  // Failed calls count as well. Reads are one of b, three of a and two around the alteration, 6 in
  // all; writes are 1 + 3 failed + 1 = 5.
  EXPECT_EQ(store.reads(), 6);
  EXPECT_EQ(store.writes(), 5);
  EXPECT_EQ(store.removes(), 2);
}

}  // namespace
}  // namespace kalo::platform
