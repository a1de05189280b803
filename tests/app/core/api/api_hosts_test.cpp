/*
 * Checks the host list that apiHosts builds from a comma-separated text, and how originOf maps a
 * front host to its origin.
 */
#include "app/core/api/api_hosts.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(ApiHosts, AreTheApiHostThenTheNamedFrontHostsOnceEach) {
  const QString api = apiHost();
  const QString front1 = frontOrigins()[0].front;
  const QString front2 = frontOrigins()[1].front;
  struct Case {
    QString text;
    QStringList hosts;
  };
  // The API host leads even if the text is empty or names it last. Spaces, empty entries, repeats
  // and unknown hosts drop out; front hosts keep the text's order.
  const Case cases[] = {
      {builtInFrontHostsText(), {api, front1, front2}},
      {" " + front2 + " ,," + front1 + "," + front2, {api, front2, front1}},
      {"elsewhere.invalid," + api, {api}},
      {"", {api}},
  };
  for (const Case& c : cases) EXPECT_EQ(apiHosts(c.text), c.hosts) << c.text.toStdString();
}

TEST(ApiHosts, FrontHostsMapToTheirOrigins) {
  EXPECT_EQ(originOf(frontOrigins()[0].front), frontOrigins()[0].origin);
  EXPECT_EQ(originOf(frontOrigins()[1].front), frontOrigins()[1].origin);
  // Neither the API host nor an origin is a front host, so both give nothing.
  EXPECT_FALSE(originOf(apiHost()));
  EXPECT_FALSE(originOf(frontOrigins()[0].origin));
}

}  // namespace
}  // namespace kalo::app
