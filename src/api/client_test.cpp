#include <gtest/gtest.h>
#include "api/client.hpp"
#include "tests/support/test_site.hpp"
using namespace onyx;
TEST(Smoke, Fetch) {
  support::TestSite site;
  site.On("/api/tracks", support::Reply::JSON(R"({"tracks":[{"id":"a1","title":"T"}],"hasMore":false})"));
  auto c = api::Client::New(site.URL() + "/", "ua/1");
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->FetchAllTracks(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  for (auto& q : site.Requests()) { printf("%s %s\n", q.method.c_str(), q.target.c_str()); for (auto& [k,v]: q.headers) printf("  %s: %s\n", k.c_str(), v.c_str()); }
}
