/*
 * Keeps the session's token pair in the secure store and moves a pair found in a legacy place into
 * the current record. The derived store's read consults the flag preference first, then the
 * current record, and last the base class's read, which knows the legacy places. Its write stores
 * the pair, reads it back and then finishes the migration, which raises the flag and clears those
 * places. The flag has three states: false means signed out, true means a record must exist, and
 * absent leaves the legacy places open as a source.
 */
#include "app/core/auth/secure_token_store.h"

#include "app/core/app_info.h"
#include "app/core/shell/shell_plugins.h"
#include "app/core/storage/preferences.h"
#include "common/json/strict_json.h"
#include "platform/secure_store.h"

#include <QByteArray>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace kalo::app {
namespace {

// Gives nothing both for a missing value and for one that is not a boolean, so a damaged flag acts
// like one that was never set.
std::optional<bool> flagOf(const Preferences& preferences) {
  std::optional<Preferences::Value> value = preferences.get(kHasSessionKey);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A legacy place that cannot be read counts as empty.
std::optional<std::string> readQuietly(platform::SecureStore& secure, const char* key) {
  try {
    return secure.read(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The fallback preference: base64 of the UTF-8 bytes of a pair text.
std::optional<StoredTokens> fromFallback(const Preferences& preferences) {
  const std::optional<std::string> encoded = preferences.getString(kLegacyFallbackKey);
  if (!encoded || encoded->empty()) return std::nullopt;
  // With the abort option, one character outside the base64 alphabet gives no pair, instead of
  // being skipped and leaving altered bytes.
  const auto decoded =
      QByteArray::fromBase64Encoding(QByteArray::fromStdString(*encoded), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  // Stateless makes an incomplete sequence at the end count as an error instead of being held for
  // a next chunk, so `hasError` also catches a text cut inside a character.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(*decoded);
  if (utf8.hasError()) return std::nullopt;
  return SecureTokenStore::parse(text.toStdString());
}

// Gives the text that `parse` reads back: tokens x and y become {"a":"x","r":"y"}. `write`
// compares this exact text with what the store returns.
std::string pairText(const QString& accessToken, const QString& refreshToken) {
  nlohmann::ordered_json pair;
  pair["a"] = accessToken.toStdString();
  pair["r"] = refreshToken.toStdString();
  return pair.dump();
}

}  // namespace

SecureTokenStore::SecureTokenStore(std::shared_ptr<platform::SecureStore> secure, OpenPreferences preferences)
    : secure_(std::move(secure)), preferences_(std::move(preferences)) {}

std::optional<StoredTokens> SecureTokenStore::parse(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::optional<json::Value> value = json::parseStrict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  // A missing member, a member that is no string and an empty one all come out as an empty string,
  // so the one test below refuses each of them.
  auto member = [&](const char* name) -> QString {
    auto found = value->find(name);
    if (found == value->end() || !found->is_string()) return {};
    return QString::fromStdString(found->get<std::string>());
  };
  StoredTokens tokens{member("a"), member("r")};
  if (tokens.accessToken.isEmpty() || tokens.refreshToken.isEmpty()) return std::nullopt;
  return tokens;
}

QCoro::Task<std::optional<StoredTokens>> SecureTokenStore::read() {
  // The first place that gives a pair wins; a failing place is passed by.
  try {
    // A null pointer from the opener is passed by just like an exception, and the secure store is
    // still tried.
    if (std::shared_ptr<Preferences> preferences = preferences_()) {
      if (auto tokens = fromFallback(*preferences)) co_return tokens;
    }
  } catch (const std::exception&) {
  }
  if (auto tokens = parse(readQuietly(*secure_, kLegacyPairKey))) co_return tokens;
  const std::optional<std::string> access = readQuietly(*secure_, kLegacyAccessKey);
  const std::optional<std::string> refresh = readQuietly(*secure_, kLegacyRefreshKey);
  // The two separate entries count only together: one token without the other gives nothing.
  if (access && refresh && !access->empty() && !refresh->empty()) {
    co_return StoredTokens{QString::fromStdString(*access), QString::fromStdString(*refresh)};
  }
  co_return std::nullopt;
}

QCoro::Task<> SecureTokenStore::clear() {
  // Every step runs, whatever the others did.
  try {
    if (std::shared_ptr<Preferences> preferences = preferences_()) preferences->remove(kLegacyFallbackKey);
  } catch (const std::exception&) {
  }
  for (const char* key : {kLegacyPairKey, kLegacyAccessKey, kLegacyRefreshKey}) {
    try {
      secure_->remove(key);
    } catch (const std::exception&) {
    }
  }
  co_return;
}

QCoro::Task<> SecureTokenStore::write(QString, QString) {
  throw std::logic_error("the legacy token store does not write");
  // Never reached, but its presence makes the function a coroutine, so the exception is kept in
  // the task and surfaces where the task is awaited.
  co_return;
}

std::shared_ptr<Preferences> AppSecureTokenStore::openPreferences() const {
  return Preferences::openOrThrow(preferences_);
}

QCoro::Task<std::optional<StoredTokens>> AppSecureTokenStore::read() {
  std::shared_ptr<Preferences> preferences = openPreferences();
  const std::optional<bool> flag = flagOf(*preferences);
  // Only a stored false ends the read here; an absent flag compares unequal to false and goes on.
  if (flag == false) co_return std::nullopt;

  std::optional<StoredTokens> current;
  // Holds the reason the record was unusable while the legacy places are tried; it is rethrown
  // only when the flag is absent and they give nothing either.
  std::exception_ptr noted;
  try {
    const std::optional<std::string> text = secure_->read(kTokenPairKey);
    current = parse(text);
    // Text that holds no pair is noted as invalid, while no text at all is simply no record.
    if (!current && text) {
      noted = std::make_exception_ptr(TokenStoreError(TokenStoreError::Kind::state, kInvalidSession));
    }
  } catch (const platform::SecureStoreUnreadable&) {
    noted = std::current_exception();
  } catch (const platform::SecureStoreIoError&) {
    noted = std::current_exception();
  }
  if (current) {
    try {
      // Called on each read that finds a record, so a migration interrupted after the record was
      // written is completed here.
      co_await finishMigration(*preferences);
    } catch (const std::exception&) {
      // The pair was read; the migration is tried again next time.
    }
    co_return current;
  }
  // A raised flag promises a record, so its absence is reported as a state error and not as signed
  // out. The legacy places are not consulted then.
  if (flag == true) throw TokenStoreError(TokenStoreError::Kind::state, kSessionTemporarilyUnavailable);

  // Never stored by this version: an earlier version's pair moves over.
  if (std::optional<StoredTokens> legacy = co_await SecureTokenStore::read()) {
    try {
      co_await write(legacy->accessToken, legacy->refreshToken);
    } catch (const std::exception&) {
      // The next read tries the move again.
    }
    co_return legacy;
  }
  if (noted) std::rethrow_exception(noted);
  co_return std::nullopt;
}

QCoro::Task<> AppSecureTokenStore::write(QString accessToken, QString refreshToken) {
  const std::string text = pairText(accessToken, refreshToken);
  // The order protects the old pair: the new record must read back unchanged before the flag is
  // raised and the legacy places are cleared, so a failure up to that point leaves them as they
  // were.
  secure_->write(kTokenPairKey, text);
  if (secure_->read(kTokenPairKey) != text) throw TokenStoreError(TokenStoreError::Kind::format, kSessionDidNotPersist);
  std::shared_ptr<Preferences> preferences = openPreferences();
  co_await finishMigration(*preferences);
}

QCoro::Task<> AppSecureTokenStore::finishMigration(Preferences& preferences) {
  // Spares later reads the flag write and the removals once the flag is up and the fallback
  // preference is gone.
  if (flagOf(preferences) == true && !preferences.get(kLegacyFallbackKey)) co_return;
  preferences.setOrThrow(kHasSessionKey, true);
  co_await SecureTokenStore::clear();
}

QCoro::Task<> AppSecureTokenStore::clear() {
  // Every step runs; the first failure of the flag or the record is
  // reported after them, so a flag that cannot be lowered still leaves no
  // record behind.
  std::exception_ptr failure;
  try {
    // The flag goes down first because `read` stops at false: a pair whose removal fails below is
    // then no longer given out.
    openPreferences()->setOrThrow(kHasSessionKey, false);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await SecureTokenStore::clear();
  try {
    secure_->remove(kTokenPairKey);
  } catch (const std::exception&) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

const Provider<SecureTokenStore> secureTokenStoreProvider{
    [](ProviderContainer&) -> std::unique_ptr<SecureTokenStore> {
      // The host's secure-storage plug-in when one is registered.
      const SecureStorage& registered = ShellRegistry::instance().secureStorage;
      const std::string folder = AppInfo::dataFolder().toStdString();
      // The preferences come as a function that is called at each use, so creating the store does
      // not open them.
      return std::make_unique<AppSecureTokenStore>(registered ? registered(folder) : platform::openSecureStore(folder),
                                                   [] { return Preferences::openDefault(); });
    },
    "secureTokenStoreProvider"};

}  // namespace kalo::app
