#pragma once

// Drives a window of the app as a user would: finds its items by name,
// clicks and types into them, takes checked pictures of it and walks it
// through the three languages by its flags.
#include "app/core/i18n/app_lang.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kalo::app::testing {

class WindowDriver {
 public:
  explicit WindowDriver(QQuickWindow* window = nullptr) : driven_(window) {}
  void drive(QQuickWindow* window) { driven_ = window; }

  QQuickItem* item(const char* name) const {
    return driven_ != nullptr ? findShownItem(driven_->contentItem(), name) : nullptr;
  }
  // Whether `name` is on screen: present and visible.
  bool shows(const char* name) const {
    QQuickItem* found = item(name);
    return found != nullptr && found->isVisible();
  }
  void click(const char* name) {
    QQuickItem* target = item(name);
    ASSERT_TRUE(target) << name;
    const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(driven_, Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
  }
  bool focused(const char* name) const {
    QQuickItem* found = item(name);
    return found != nullptr && found->hasActiveFocus();
  }
  // Saves a picture of the window as `fileName`.png in the screenshots
  // folder and checks it: not blank, every text drawable, every control
  // inside the window and clear of the others.
  QImage shoot(const QString& fileName) {
    settle();
    const QImage image = driven_->grabWindow();
    EXPECT_FALSE(image.isNull()) << fileName.toStdString();
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + QLatin1Char('/') + fileName + QStringLiteral(".png"))) << fileName.toStdString();
    EXPECT_GT(inkShare(image), 0.001) << fileName.toStdString() << ": blank";
    for (const std::string& box : missingGlyphs(driven_->contentItem())) {
      ADD_FAILURE() << fileName.toStdString() << ": no glyphs for " << box;
    }
    for (const std::string& fault : layoutFaults(driven_->contentItem())) {
      ADD_FAILURE() << fileName.toStdString() << ": " << fault;
    }
    return image;
  }
  // Runs `step` in each language, chosen through the window's flags, and
  // goes back to English.
  void inEveryLanguage(const std::function<void(AppLang)>& step) {
    for (AppLang lang : kAppLangs) {
      const std::string flag = "flag_" + langCode(lang).toStdString();
      click(flag.c_str());
      EXPECT_EQ(currentLang(), lang);
      step(lang);
    }
    click("flag_en");
  }
  void type(const char* field, const QString& text) {
    if (!focused(field)) click(field);
    for (QChar c : text) QTest::keyClick(driven_, c.toLatin1());
    QTest::keyClick(driven_, Qt::Key_Return);
    QCoreApplication::processEvents();
  }

 protected:
  QQuickWindow* driven_ = nullptr;
};

}  // namespace kalo::app::testing
