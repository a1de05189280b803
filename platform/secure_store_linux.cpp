// The store is one file of AES-256-GCM ciphertext with its key in a file of
// its own beside it, both readable by the user alone:
//
//   secure_store.bin  "KBSS" | version (1 byte) | nonce (12) | ciphertext | tag (16)
//   secure_store.key  32 random bytes
//
// The magic and the version are the authenticated data, so neither can be
// changed without the tag failing. The plaintext is a JSON object of texts.
// Each write encrypts the whole store under a fresh nonce and replaces the
// file by renaming a finished, synced copy over it.
#include "platform/secure_store.h"

#include "platform/handle.h"
#include "platform/random_bytes.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kalo::platform {
namespace {

constexpr char kStoreName[] = "secure_store.bin";
constexpr char kKeyName[] = "secure_store.key";
constexpr std::string_view kMagic = "KBSS";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// No store of texts comes near this; a larger file is refused unread.
constexpr std::size_t kMaxStoreSize = 16 * 1024 * 1024;

// Overwrites every byte a string holds, its spare capacity included, before
// the memory goes back to the allocator.
void wipe(std::string& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// Bytes that are wiped when they go: the key and any plaintext.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  ~Secret() { wipe(bytes_); }
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }
  Secret& operator=(Secret&& other) noexcept {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    wipe(other.bytes_);
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

 private:
  std::string bytes_;
};

// The decrypted pairs, wiped when they go.
class Entries {
 public:
  Entries() = default;
  ~Entries() { clear(); }
  Entries(Entries&& other) noexcept : map_(std::move(other.map_)) { other.clear(); }
  Entries& operator=(Entries&& other) noexcept {
    clear();
    map_ = std::move(other.map_);
    other.clear();
    return *this;
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  std::map<std::string, std::string, std::less<>>& map() { return map_; }
  const std::map<std::string, std::string, std::less<>>& map() const { return map_; }

  void clear() {
    while (!map_.empty()) {
      auto node = map_.extract(map_.begin());
      wipe(node.key());
      wipe(node.mapped());
    }
  }

 private:
  std::map<std::string, std::string, std::less<>> map_;
};

std::string errnoText() { return std::strerror(errno); }

SecureStoreIoError ioError(const std::string& what, const std::string& path) {
  return SecureStoreIoError(what + " " + path + ": " + errnoText());
}

// The whole file, at most `limit` bytes and one more to show that it is
// larger; nothing when it does not exist.
std::optional<std::string> readWhole(const std::string& path, std::size_t limit) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throw ioError("cannot open", path);
  }
  struct stat info {};
  if (::fstat(file.native(), &info) != 0) throw ioError("cannot inspect", path);
  if (!S_ISREG(info.st_mode)) throw SecureStoreIoError(path + " is not a regular file");
  // Sized once, so that no copy of the bytes is left behind by a reallocation.
  std::string bytes(std::min(static_cast<std::size_t>(info.st_size), limit) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.native(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const SecureStoreIoError error = ioError("cannot read", path);
      wipe(bytes);
      throw error;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

void syncFolder(const std::string& folder) {
  Handle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) throw ioError("cannot open the folder", folder);
  // Some file systems cannot sync a folder; what they hold is then as safe as they make it.
  if (::fsync(handle.native()) != 0 && errno != EINVAL) throw ioError("cannot sync the folder", folder);
}

// Replaces `path` with `bytes` in one step: a complete, synced copy with
// mode 0600 is renamed over it, so a reader sees the old file or the new one.
void writeAtomically(const std::string& folder, const std::string& path, std::string_view bytes) {
  std::string temp = path + ".tmp-XXXXXX";
  Handle file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) throw ioError("cannot create a file in", folder);
  const auto fail = [&](const char* what) {
    const SecureStoreIoError error = ioError(what, temp);
    ::unlink(temp.c_str());
    throw error;
  };
  if (::fchmod(file.native(), 0600) != 0) fail("cannot set the mode of");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.native(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.native()) != 0) fail("cannot sync");
  if (::close(file.release()) != 0) fail("cannot close");
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename");
  syncFolder(folder);
}

// Removes what writes cut off by a crash left: their temporary files.
void removeLeftovers(const std::string& folder) {
  const std::string prefixes[] = {std::string(kStoreName) + ".tmp-", std::string(kKeyName) + ".tmp-"};
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool leftover = std::any_of(std::begin(prefixes), std::end(prefixes),
                                      [&](const std::string& prefix) { return name.starts_with(prefix); });
    if (leftover && it->symlink_status(error).type() == std::filesystem::file_type::regular) {
      ::unlink(it->path().c_str());
    }
  }
}

// Makes the folder and any missing folder above it, each with mode 0700.
void makeFolder(const std::string& folder) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    partial /= part;
    const std::string path = partial.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw SecureStoreIoError(path + " is not a folder");
      continue;
    }
    if (errno != ENOENT) throw ioError("cannot inspect", path);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw ioError("cannot create the folder", path);
    }
    if (::chmod(path.c_str(), 0700) != 0) throw ioError("cannot set the mode of", path);  // whatever the umask
  }
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// Renames `path` to "<path>.damaged-<UTC time>-<n>" with the first n that no
// file has, so that no earlier file is replaced. Returns the new name.
std::string moveAside(const std::string& path) {
  const std::string stem = path + ".damaged-" + utcStamp() + "-";
  for (int n = 1; n <= 1000; ++n) {
    const std::string aside = stem + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) throw ioError("cannot move aside", path);
    // No exclusive rename on this file system: a hard link fails on an existing name too.
    if (::link(path.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      throw ioError("cannot move aside", path);
    }
    if (::unlink(path.c_str()) != 0) throw ioError("cannot move aside", path);
    return aside;
  }
  throw SecureStoreIoError("no free name to move " + path + " aside");
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

std::string header() {
  std::string bytes(kMagic);
  bytes += static_cast<char>(kVersion);
  return bytes;
}

unsigned char* bytesOf(std::string& text, std::size_t at = 0) {
  return reinterpret_cast<unsigned char*>(text.data() + at);
}

// The store file for `plaintext`, under a fresh nonce.
std::string seal(const Secret& key, const Secret& plaintext) {
  std::optional<std::string> nonce = randomBytes(kNonceSize);
  if (!nonce) throw SecureStoreIoError("the system's random source failed");
  std::string file = header() + *nonce;
  const std::size_t textAt = file.size();
  const std::size_t size = plaintext.bytes().size();
  file.resize(textAt + size + kTagSize);

  CipherContext context = newContext();
  int length = 0;
  int finalLength = 0;
  const bool sealed =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(file, kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(file), static_cast<int>(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(context.get(), bytesOf(file, textAt), &length, plaintext.data(), static_cast<int>(size)) == 1 &&
      static_cast<std::size_t>(length) == size &&
      EVP_EncryptFinal_ex(context.get(), bytesOf(file, textAt + size), &finalLength) == 1 && finalLength == 0 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytesOf(file, textAt + size)) == 1;
  if (!sealed) throw SecureStoreIoError("the secure store cannot be encrypted");
  return file;
}

// The plaintext of a store file; throws SecureStoreUnreadable.
Secret unseal(const Secret& key, std::string& file, const std::string& path) {
  if (file.size() > kMaxStoreSize) throw SecureStoreUnreadable(path + " is too large to be a secure store");
  if (file.size() < kHeaderSize + kNonceSize + kTagSize) {
    throw SecureStoreUnreadable(path + " is too short to be a secure store (" + std::to_string(file.size()) +
                                " bytes)");
  }
  if (!file.starts_with(kMagic)) throw SecureStoreUnreadable(path + " is not a secure store");
  const auto version = static_cast<unsigned char>(file[kMagic.size()]);
  if (version != kVersion) {
    throw SecureStoreUnreadable(path + " has format version " + std::to_string(version) +
                                ", which this version cannot read");
  }
  const std::size_t textAt = kHeaderSize + kNonceSize;
  const std::size_t size = file.size() - textAt - kTagSize;
  Secret plaintext(std::string(size, '\0'));

  CipherContext context = newContext();
  int length = 0;
  int finalLength = 0;
  const bool ready =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(file, kHeaderSize)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(file), static_cast<int>(kHeaderSize)) == 1 &&
      EVP_DecryptUpdate(context.get(), bytesOf(plaintext.bytes()), &length, bytesOf(file, textAt),
                        static_cast<int>(size)) == 1 &&
      static_cast<std::size_t>(length) == size &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          bytesOf(file, textAt + size)) == 1;
  if (!ready) throw SecureStoreUnreadable(path + " cannot be decrypted");
  // The plaintext counts only once the tag matches; until then it is wiped with the rest.
  unsigned char rest[kTagSize];
  if (EVP_DecryptFinal_ex(context.get(), rest, &finalLength) != 1) {
    throw SecureStoreUnreadable(path + " fails its integrity check: damaged, or encrypted with another key");
  }
  return plaintext;
}

// Parser events that accept one flat JSON object of texts and nothing else;
// a repeated name refuses the text, as its meaning would be unclear.
class EntriesReader {
 public:
  using string_t = std::string;
  explicit EntriesReader(Entries& entries) : entries_(entries) {}

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(nlohmann::json::number_integer_t) { return false; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return false; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return false; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }

  bool start_object(std::size_t) {
    if (begun_) return false;
    begun_ = true;
    return true;
  }
  bool key(std::string& name) {
    if (entries_.map().contains(name)) return false;
    name_ = std::move(name);
    return true;
  }
  bool string(std::string& value) {
    if (!begun_) return false;
    entries_.map().emplace(std::move(name_), std::move(value));
    wipe(name_);
    return true;
  }
  bool end_object() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  ~EntriesReader() { wipe(name_); }

 private:
  Entries& entries_;
  bool begun_ = false;
  std::string name_;
};

Entries parseEntries(const Secret& plaintext, const std::string& path) {
  const std::string& text = plaintext.bytes();
  Entries entries;
  EntriesReader reader(entries);
  // A raw NUL would end the parser's input early; a byte-order mark it would skip.
  const bool parsed =
      text.find('\0') == std::string::npos && !text.starts_with("\xEF\xBB\xBF") &&
      nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!parsed) throw SecureStoreUnreadable(path + " does not hold an object of texts");
  return entries;
}

// The store's JSON text; std::invalid_argument for a text that is not UTF-8.
Secret serialize(const Entries& entries) {
  nlohmann::json object = nlohmann::json::object();
  const auto wipeCopies = [&] {
    for (auto& member : object.items()) wipe(member.value().get_ref<std::string&>());
  };
  for (const auto& [name, value] : entries.map()) object[name] = value;
  try {
    Secret text(object.dump());
    wipeCopies();
    return text;
  } catch (const nlohmann::json::type_error&) {
    wipeCopies();
    throw std::invalid_argument("a key or value for the secure store is not UTF-8 text");
  }
}

enum class KeyState { missing, good, damaged };

struct KeyFile {
  KeyState state = KeyState::missing;
  Secret bytes;
};

class FileSecureStore final : public SecureStore {
 public:
  explicit FileSecureStore(std::string folder)
      : folder_(std::move(folder)), storePath_(folder_ + "/" + kStoreName), keyPath_(folder_ + "/" + kKeyName) {}

  std::optional<std::string> read(std::string_view key) override {
    std::optional<std::string> file = readWhole(storePath_, kMaxStoreSize);
    if (!file) return std::nullopt;
    const KeyFile keyFile = readKey();
    const Entries entries = decode(keyFile, *file);
    auto found = entries.map().find(key);
    if (found == entries.map().end()) return std::nullopt;
    return found->second;
  }

  void write(std::string_view key, std::string_view value) override {
    KeyFile keyFile;
    Entries entries = current(keyFile);
    auto found = entries.map().find(key);
    if (found == entries.map().end()) {
      entries.map().emplace(std::string(key), std::string(value));
    } else {
      wipe(found->second);
      found->second.assign(value);
    }
    save(entries, keyFile);
  }

  void remove(std::string_view key) override {
    KeyFile keyFile;
    Entries entries = current(keyFile);
    auto found = entries.map().find(key);
    if (found == entries.map().end()) return;  // an unreadable store is aside by now, and reads as empty
    auto node = entries.map().extract(found);
    wipe(node.key());
    wipe(node.mapped());
    save(entries, keyFile);
  }

 private:
  KeyFile readKey() const {
    KeyFile keyFile;
    std::optional<std::string> bytes = readWhole(keyPath_, kKeySize);
    if (!bytes) return keyFile;
    keyFile.state = bytes->size() == kKeySize ? KeyState::good : KeyState::damaged;
    keyFile.bytes = Secret(std::move(*bytes));
    return keyFile;
  }

  Entries decode(const KeyFile& keyFile, std::string& file) const {
    switch (keyFile.state) {
      case KeyState::missing: throw SecureStoreUnreadable("the key of " + storePath_ + " is missing");
      case KeyState::damaged:
        throw SecureStoreUnreadable(keyPath_ + " is not a secure store key (" +
                                    std::to_string(keyFile.bytes.bytes().size()) + " bytes, not " +
                                    std::to_string(kKeySize) + ")");
      case KeyState::good: break;
    }
    return parseEntries(unseal(keyFile.bytes, file, storePath_), storePath_);
  }

  // The store's pairs for a change. Whatever cannot be read is moved aside
  // and the change starts from an empty store (and a new key where the key
  // was missing or damaged).
  Entries current(KeyFile& keyFile) {
    std::optional<std::string> file = readWhole(storePath_, kMaxStoreSize);
    keyFile = readKey();
    if (keyFile.state == KeyState::damaged) {
      moveAside(keyPath_);
      keyFile = KeyFile{};
    }
    Entries entries;
    if (file) {
      try {
        entries = decode(keyFile, *file);
      } catch (const SecureStoreUnreadable&) {
        moveAside(storePath_);
      }
    }
    return entries;
  }

  void save(const Entries& entries, KeyFile& keyFile) {
    const Secret plaintext = serialize(entries);
    if (plaintext.bytes().size() > kMaxStoreSize - kHeaderSize - kNonceSize - kTagSize) {
      throw std::invalid_argument("the secure store cannot hold more than 16 MiB");
    }
    makeFolder(folder_);
    removeLeftovers(folder_);
    if (keyFile.state != KeyState::good) {
      std::optional<std::string> fresh = randomBytes(kKeySize);
      if (!fresh) throw SecureStoreIoError("the system's random source failed");
      keyFile.bytes = Secret(std::move(*fresh));
      writeAtomically(folder_, keyPath_, keyFile.bytes.bytes());
      keyFile.state = KeyState::good;
    }
    writeAtomically(folder_, storePath_, seal(keyFile.bytes, plaintext));
  }

  const std::string folder_;
  const std::string storePath_;
  const std::string keyPath_;
};

}  // namespace

std::unique_ptr<SecureStore> openSecureStore(const std::string& folder) {
  if (folder.empty()) throw std::invalid_argument("the secure store needs a folder");
  return std::make_unique<FileSecureStore>(folder);
}

}  // namespace kalo::platform
