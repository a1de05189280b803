// The release manifest's rules: which manifests are accepted, which
// releases are newer than the app, which file records are valid, and the
// update this build's platform gets.
#include "app/features/update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::app {
namespace {

// Sixty-four lower-case hex letters, the length of a SHA-256 in hex, so a record built from it
// passes the digest rule. The cases further down break that rule with upper case and with 63
// letters.
const std::string kDigest(64, 'a');

// The defaults make a valid record, so a case names just the fields up to the one it breaks. The
// parameters are Json rather than text and number, which lets a case pass a value of the wrong
// type, such as the text "1000" or the floating 1000.0.
Json record(Json name = "Kalo-Brio_amd64.deb", Json sha256 = kDigest, Json size = 1000) {
  return Json{{"name", std::move(name)}, {"sha256", std::move(sha256)}, {"size", std::move(size)}};
}

TEST(UpdateManifest, AcceptsARelease) {
  struct Case {
    const char* name;
    // A braced list of pairs that each begin with a text becomes a JSON object here. The case that
    // needs a list therefore has to say Json::array.
    Json manifest;
    bool accepted;
  };
  // Valid under either key that uses it below: it carries a release even beside a top-level
  // version that is refused, and even with no top-level version at all.
  const Json store = {{"version", "1.2.3"}, {"url", "https://apps.apple.com/app/id1"}};
  for (const Case& c : {
           // A platform counts by being there and not null: true, an empty object and 1 all pass,
           // while null is the same as no entry. The version needs two to four numbers and nothing
           // around them, so "v1.2.3" and a trailing line end both fail.
           Case{"three numbers and a platform", {{"version", "1.2.3"}, {"linux", true}}, true},
           Case{"two numbers", {{"version", "1.2"}, {"windows", Json::object()}}, true},
           Case{"four numbers", {{"version", "1.2.3.4"}, {"macos", 1}}, true},
           Case{"five numbers", {{"version", "1.2.3.4.5"}, {"linux", true}}, false},
           Case{"a letter prefix", {{"version", "v1.2.3"}, {"linux", true}}, false},
           Case{"a line end", {{"version", "1.2.3\n"}, {"linux", true}}, false},
           Case{"one number", {{"version", "1"}, {"linux", true}}, false},
           Case{"a number for a version", {{"version", 1.2}, {"linux", true}}, false},
           Case{"no platform", {{"version", "1.2.3"}}, false},
           Case{"a null platform", {{"version", "1.2.3"}, {"linux", nullptr}}, false},
           Case{"five numbers with a store entry", {{"version", "1.2.3.4.5"}, {"ios_store", store}}, true},
           Case{"a store entry alone", {{"android_store", store}}, true},
           Case{"a store entry elsewhere",
                {{"ios_store", {{"version", "1.2.3"}, {"url", "https://example.org/app"}}}},
                false},
           Case{"a store entry over http",
                {{"ios_store", {{"version", "1.2.3"}, {"url", "http://apps.apple.com/"}}}},
                false},
           Case{"a store entry of a bad version",
                {{"play_store", {{"version", "1.2.3.4.5"}, {"url", "https://play.google.com/store"}}}},
                false},
           Case{"a list", Json::array({{{"version", "1.2.3"}, {"linux", true}}}), false},
       }) {
    EXPECT_EQ(acceptsManifest(c.manifest), c.accepted) << c.name;
  }
}

TEST(UpdateManifest, AReleaseOfTheSameVersionIsNewerOnlyForALargerBuild) {
  struct Case {
    const char* name;
    QString version;
    // Optional around Json keeps two cases apart: no build in the manifest, and a build of a type
    // that can't be compared.
    std::optional<Json> build;
    QString appVersion;
    QString appBuild;
    bool newer;
  };
  for (const Case& c : {
           // The version decides first, which is why 0.3.19 loses even with build 1000. Versions
           // compare number by number: 1.10 beats 1.9 because 10 > 9, though as text it would sort
           // lower. Builds count when the versions are equal: 72 and "72" beat 71, but the
           // floating 72.0 is no build. An app build of "x" stands for 2^30, so 1073741824 only
           // ties with it and 1073741825 is the first to win.
           Case{"a newer version", "0.3.21", std::nullopt, "0.3.20", "71", true},
           Case{"an older version", "0.3.19", Json(1000), "0.3.20", "71", false},
           Case{"1.10 after 1.9", "1.10", std::nullopt, "1.9", "71", true},
           Case{"build 72", "0.3.20", Json(72), "0.3.20", "71", true},
           Case{"build \"72\"", "0.3.20", Json("72"), "0.3.20", "71", true},
           Case{"build 72.0", "0.3.20", Json(72.0), "0.3.20", "71", false},
           Case{"build 71", "0.3.20", Json(71), "0.3.20", "71", false},
           Case{"no build", "0.3.20", std::nullopt, "0.3.20", "71", false},
           Case{"a build of another type", "0.3.20", Json::array({99}), "0.3.20", "71", false},
           Case{"an app build that is no number", "0.3.20", Json(1'073'741'824), "0.3.20", "x", false},
           Case{"a larger build than that", "0.3.20", Json(1'073'741'825), "0.3.20", "x", true},
           Case{"the same version written longer", "0.3.20.0", Json(72), "0.3.20", "71", true},
       }) {
    // A null pointer is how the call is told that there is no build. Otherwise it points into the
    // row, which outlives the call.
    const Json* build = c.build ? &*c.build : nullptr;
    EXPECT_EQ(isNewerRelease(c.version, build, c.appVersion, c.appBuild), c.newer) << c.name;
  }
}

TEST(UpdateManifest, AFileRecordIsValidOnlyByEveryRule) {
  EXPECT_EQ(UpdateFile::from(Json{{"linux", record()}}, "linux"),
            (UpdateFile{"Kalo-Brio_amd64.deb", QString::fromStdString(kDigest), 1000}));
  // The limit is inclusive: kMaxSize itself is valid, and one byte more is refused in the rows
  // below.
  EXPECT_EQ(
      UpdateFile::from(Json{{"linux", record("Kalo-Brio_amd64.deb", kDigest, UpdateFile::kMaxSize)}}, "linux")->size,
      UpdateFile::kMaxSize);
  struct Case {
    const char* name;
    Json files;
  };
  for (const Case& c : {
           // Every row asks for "linux" and breaks one rule. A record must sit under the key asked
           // for and carry that platform's own file name, so a Windows name under "linux" fails
           // just as a good record under "windows" does.
           Case{"an upper-case digest", {{"linux", record("Kalo-Brio_amd64.deb", std::string(64, 'A'))}}},
           Case{"a short digest", {{"linux", record("Kalo-Brio_amd64.deb", std::string(63, 'a'))}}},
           Case{"size 0", {{"linux", record("Kalo-Brio_amd64.deb", kDigest, 0)}}},
           Case{"size 2^30 + 1", {{"linux", record("Kalo-Brio_amd64.deb", kDigest, UpdateFile::kMaxSize + 1)}}},
           Case{"a size of 1000.0", {{"linux", record("Kalo-Brio_amd64.deb", kDigest, 1000.0)}}},
           Case{"a size as text", {{"linux", record("Kalo-Brio_amd64.deb", kDigest, "1000")}}},
           Case{"another file's name", {{"linux", record("Kalo-Brio-Windows-x64.exe")}}},
           Case{"another platform's record", {{"windows", record()}}},
           Case{"a record that is no object", {{"linux", "Kalo-Brio_amd64.deb"}}},
           Case{"files that are no object", Json::array({record()})},
       }) {
    EXPECT_EQ(UpdateFile::from(c.files, "linux"), std::nullopt) << c.name;
  }
}

// updateFrom takes no platform, it uses that of the build, so these expectations hold in a Linux
// build.
TEST(UpdateManifest, TheUpdateOfThisPlatform) {
  const Json manifest = {{"version", "0.4.0"}, {"linux", true}, {"files", {{"linux", record()}}}};
  // The app's build comes before its version here, the reverse of isNewerRelease. Both are texts,
  // so swapped arguments would still compile.
  const std::optional<AppUpdate> update = updateFrom(manifest, "71", "0.3.20");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.4.0");
  EXPECT_EQ(update->url, releaseFileAddress());
  EXPECT_TRUE(update->url.toString().endsWith("/brio/Kalo-Brio_amd64.deb"));
  EXPECT_EQ(update->file, UpdateFile::from(manifest["files"], "linux"));
  EXPECT_EQ(update->platform, "linux");

  // A broken record keeps the update, as a browser download.
  Json broken = manifest;
  // One field differs from the good manifest, so the missing file can come from the digest alone:
  // the length is right, the case is wrong.
  broken["files"]["linux"]["sha256"] = std::string(64, 'A');
  ASSERT_TRUE(updateFrom(broken, "71", "0.3.20"));
  EXPECT_EQ(updateFrom(broken, "71", "0.3.20")->file, std::nullopt);

  struct Case {
    const char* name;
    Json manifest;
  };
  for (const Case& c : {
           // Each row gives no update at all, unlike the broken record above. In the last one both
           // comparisons tie, 0.3.20 with 0.3.20 and build 71 with 71.
           Case{"other platforms only", {{"version", "0.4.0"}, {"windows", true}, {"macos", true}}},
           Case{"a null entry", {{"version", "0.4.0"}, {"linux", nullptr}}},
           Case{"no version text", {{"version", 4}, {"linux", true}}},
           Case{"not newer", {{"version", "0.3.20"}, {"linux", true}, {"build", 71}}},
       }) {
    EXPECT_EQ(updateFrom(c.manifest, "71", "0.3.20"), std::nullopt) << c.name;
  }
}

TEST(UpdateManifest, TheMirrorsAddresses) {
  const QString base = releaseMirrorBase().toString();
  EXPECT_TRUE(base.startsWith("https://")) << base.toStdString();
  EXPECT_TRUE(base.endsWith("/kalo-brio/releases")) << base.toStdString();
  // The manifest is read from the latest release, while a file is tied to its version. The "v" in
  // that path is added by mirrorFileAddress: the version goes in as "0.4.0", and a manifest's
  // version may not carry the letter.
  EXPECT_EQ(mirrorManifestAddress().toString(), base + "/latest/download/version.json");
  EXPECT_EQ(mirrorFileAddress("0.4.0", "Kalo-Brio_amd64.deb").toString(),
            base + "/download/v0.4.0/Kalo-Brio_amd64.deb");
}

}  // namespace
}  // namespace kalo::app
