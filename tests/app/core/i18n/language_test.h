#pragma once

// The fixture of the language tests: Russian before and after each test, as
// until the start-up load, and a private preferences store.
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kalo::app::testing {

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { setCurrentLang(AppLang::ru); }
  void TearDown() override { setCurrentLang(AppLang::ru); }
  std::function<std::shared_ptr<Preferences>()> store() {
    return [this] { return Preferences::open(dir_.path()); };
  }
  QTemporaryDir dir_;
};

}  // namespace kalo::app::testing
