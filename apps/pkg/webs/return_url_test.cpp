/*
 * Feeds addresses to AcceptReturnUrl and compares the cleaned result or the refusal. The first
 * test holds one prefix fixed and varies the address; the second varies the prefix, including ones
 * that name no host.
 */
#include "apps/pkg/webs/return_url.h"

#include <gtest/gtest.h>

namespace webs {
namespace {

TEST(ReturnUrl, JudgedAsABrowserReadsIt) {
  // The capital letter in the host shows that the prefix is lowered for the comparison just like
  // the address.
  const std::string prefix = "https://App.example/api";
  struct Case {
    std::string addr;
    const char* want;  // null: refused
  } cases[] = {
      {"/page?a=1#f", "/page?a=1#f"},
      {"page.html", "page.html"},
      {"?x=1", "?x=1"},
      {"https://app.example/other", "https://app.example/other"},
      {"HTTPS://APP.EXAMPLE:443/x", "HTTPS://APP.EXAMPLE:443/x"},
      {"https://user:pw@app.example/x", "https://user:pw@app.example/x"},
      {"  /trimmed \x01", "/trimmed"},
      {"/a\tb\r\nc", "/abc"},
      {"/a\\b", "/a/b"},
      {"", nullptr},
      {" \t ", nullptr},
      {"https://evil.example/", nullptr},
      {"http://app.example/", nullptr},  // other scheme
      {"https://app.example:8443/", nullptr},
      {"https://app.example.evil.example/", nullptr},
      {"https://app.example@evil.example/", nullptr},
      {"//evil.example/x", nullptr},
      {"/\\evil.example", nullptr},
      {"\\/evil.example", nullptr},
      {"/\t/evil.example", nullptr},
      {"https:///evil.example", nullptr},
      {"https:evil.example", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,x", nullptr},
      {"/a\x7f", nullptr},
      {std::string("/a\0b", 4), nullptr},
      {"https://app.example:99999/", nullptr},
  };
  for (const Case& c : cases) {
    auto got = AcceptReturnUrl(c.addr, prefix);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.addr << " → " << got.value_or("");
    } else {
      // Stops the test here on a refusal, since the next line reads the value.
      ASSERT_TRUE(got.has_value()) << c.addr;
      EXPECT_EQ(*got, c.want) << c.addr;
    }
  }
}

TEST(ReturnUrl, PrefixWithoutHostTakesRelativeOnly) {
  EXPECT_EQ(AcceptReturnUrl("/x", "").value_or("-"), "/x");
  EXPECT_FALSE(AcceptReturnUrl("http://a/", ""));
  EXPECT_FALSE(AcceptReturnUrl("http://a/", "/api"));
  // The colons within the brackets must not be taken for the start of the port.
  EXPECT_EQ(AcceptReturnUrl("http://[::1]:8080/x", "http://[::1]:8080/api").value_or("-"),
            "http://[::1]:8080/x");
  // The port 80 written out in the prefix equals the default of an http address without one.
  EXPECT_EQ(AcceptReturnUrl("http://h/x", "http://h:80").value_or("-"), "http://h/x");
}

}  // namespace
}  // namespace webs
