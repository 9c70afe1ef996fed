#include "api/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace onyx::api {
namespace {

TEST(NoProxyMatches, HostsAndDomainsAsLibcurlReadsThem) {
  // Each list with the hosts it names and some it does not.
  struct Case {
    std::string_view List;
    std::vector<std::string_view> Named, Others;
  } cases[] = {
      {"*", {"example.com", "127.0.0.1"}, {}},
      {"example.com",
       {"example.com", "EXAMPLE.com", "www.example.com"},
       {"badexample.com", "example.com.evil", "example.org"}},
      {".example.com", {"www.example.com", "example.com"}, {"example.org"}},
      {" a.org , example.com ", {"example.com", "a.org"}, {"b.org"}},
      {"a.org,,b.org", {"b.org"}, {"c.org"}},
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.10"}},
      {"[::1]", {"[::1]"}, {"[::2]"}},
      {"::1", {"[::1]"}, {}},
      {"", {}, {"example.com"}},
      {"*.example.com", {}, {"www.example.com"}},  // no wildcards but the lone "*"
  };
  for (const auto& c : cases) {
    for (auto host : c.Named) EXPECT_TRUE(NoProxyMatches(c.List, host)) << c.List << " / " << host;
    for (auto host : c.Others)
      EXPECT_FALSE(NoProxyMatches(c.List, host)) << c.List << " / " << host;
  }
}

TEST(ParseEnvProxy, ServerAndCredentials) {
  struct Case {
    std::string_view Value;
    std::optional<EnvProxy> Want;  // nothing: an error
  } cases[] = {
      {"http://proxy:3128", EnvProxy{"proxy:3128", "", ""}},
      {"proxy:3128", EnvProxy{"proxy:3128", "", ""}},
      {"HTTP://proxy", EnvProxy{"proxy:1080", "", ""}},
      {" http://proxy:8080/ignored?x#y ", EnvProxy{"proxy:8080", "", ""}},
      {"http://[::1]", EnvProxy{"[::1]:1080", "", ""}},
      {"http://[::1]:3128", EnvProxy{"[::1]:3128", "", ""}},
      {"http://me:s%40cret@proxy:1", EnvProxy{"proxy:1", "me", "s@cret"}},
      {"http://me@proxy:1", EnvProxy{"proxy:1", "me", ""}},
      {"http://m%zz:pw@proxy:1", EnvProxy{"proxy:1", "m%zz", "pw"}},  // kept as it stands
      {"https://proxy:443", std::nullopt},
      {"socks5://proxy:1080", std::nullopt},
      {"http://", std::nullopt},
      {"http://me:pw@", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseEnvProxy(c.Value);
    if (!c.Want) {
      EXPECT_FALSE(got) << c.Value;
      continue;
    }
    ASSERT_TRUE(got) << c.Value << ": " << got.error().Message();
    EXPECT_EQ(got->Server, c.Want->Server) << c.Value;
    EXPECT_EQ(got->User, c.Want->User) << c.Value;
    EXPECT_EQ(got->Password, c.Want->Password) << c.Value;
  }
}

}  // namespace
}  // namespace onyx::api
