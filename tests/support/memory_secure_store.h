#pragma once

// A secure store in memory for tests of its users: the pairs in a map, calls
// counted, and failures and altered reads on demand.
#include "platform/secure_store.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::testing_support {

class MemorySecureStore : public platform::SecureStore {
 public:
  enum class Failure { unreadable, ioError };
  // A count that never runs out.
  static constexpr int kAlways = -1;
  // Gives what a read of a key returns in place of what is stored.
  using ReadHook = std::function<std::optional<std::string>(std::optional<std::string> stored)>;

  // The next `count` calls of the kind (every call for kAlways) throw
  // `failure`; with `key`, only calls for that key. Rules are tried in the
  // order they were given; the first that applies is used up.
  void failReads(Failure failure, int count = 1, std::optional<std::string> key = std::nullopt) {
    readFailures_.push_back({failure, count, std::move(key)});
  }
  void failWrites(Failure failure, int count = 1, std::optional<std::string> key = std::nullopt) {
    writeFailures_.push_back({failure, count, std::move(key)});
  }
  void failRemoves(Failure failure, int count = 1, std::optional<std::string> key = std::nullopt) {
    removeFailures_.push_back({failure, count, std::move(key)});
  }
  void clearFailures() {
    readFailures_.clear();
    writeFailures_.clear();
    removeFailures_.clear();
  }

  // Reads of `key` return what `hook` makes of the stored value; the stored
  // value itself stays. An empty hook ends this.
  void alterReads(std::string key, ReadHook hook) {
    if (hook) {
      readHooks_.insert_or_assign(std::move(key), std::move(hook));
    } else {
      readHooks_.erase(key);
    }
  }

  std::optional<std::string> read(std::string_view key) override {
    ++reads_;
    maybeFail(readFailures_, key);
    std::optional<std::string> stored;
    if (auto found = entries_.find(key); found != entries_.end()) stored = found->second;
    if (auto hook = readHooks_.find(key); hook != readHooks_.end()) return hook->second(std::move(stored));
    return stored;
  }

  void write(std::string_view key, std::string_view value) override {
    ++writes_;
    maybeFail(writeFailures_, key);
    entries_.insert_or_assign(std::string(key), std::string(value));
  }

  void remove(std::string_view key) override {
    ++removes_;
    maybeFail(removeFailures_, key);
    if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
  }

  // Every call is counted, a failing one too.
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  int removes() const { return removes_; }

  // The stored pairs, to set up or inspect without counting.
  std::map<std::string, std::string, std::less<>>& entries() { return entries_; }
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  struct Rule {
    Failure failure;
    int remaining;
    std::optional<std::string> key;
  };

  static void maybeFail(std::vector<Rule>& rules, std::string_view key) {
    for (Rule& rule : rules) {
      if (rule.remaining == 0 || (rule.key && *rule.key != key)) continue;
      if (rule.remaining > 0) --rule.remaining;
      if (rule.failure == Failure::unreadable) throw platform::SecureStoreUnreadable("injected: store unreadable");
      throw platform::SecureStoreIoError("injected: store I/O error");
    }
  }

  std::map<std::string, std::string, std::less<>> entries_;
  std::map<std::string, ReadHook, std::less<>> readHooks_;
  std::vector<Rule> readFailures_, writeFailures_, removeFailures_;
  int reads_ = 0, writes_ = 0, removes_ = 0;
};

}  // namespace kalo::testing_support
