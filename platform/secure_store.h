#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalo::platform {

// The store's file cannot be read back: damaged, cut short, its tag does
// not match, or its key is missing or unusable. Nothing is decrypted or
// shown then; the file stays where it is until a write or a removal moves
// it aside and starts afresh.
class SecureStoreUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file system refused a read or a write of the store.
class SecureStoreIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text values under text keys, kept encrypted for the current user. Every
// call reads or writes the whole store.
class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The value under `key`, nothing when absent. Throws SecureStoreUnreadable
  // or SecureStoreIoError.
  virtual std::optional<std::string> read(std::string_view key) = 0;
  // Throws SecureStoreIoError; an unreadable file is moved aside first. A
  // key or value that is not UTF-8 text, or a store that would pass 16 MiB,
  // is refused with std::invalid_argument.
  virtual void write(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;
};

// The user's store in `folder`, which a first write creates (mode 0700).
// The store file and its key file, both mode 0600, lie in that folder; a
// file moved aside keeps its name with ".damaged-<UTC time>-<n>" added.
std::unique_ptr<SecureStore> openSecureStore(const std::string& folder);

}  // namespace kalo::platform
