/*
 * Tests path cleaning, query parsing, target parsing and the canonical form of header keys, each
 * on small literal inputs. Several inputs pack many edge cases into one string, so the assertions
 * after them belong together.
 */
#include "goutils/gohttp/url.h"

#include <gtest/gtest.h>

#include "goutils/gohttp/header.h"

namespace {

// The rows cover an added leading slash, collapsed slashes, dot segments, ".." at the root and the
// kept trailing slash.
TEST(Url, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},        {"/a/./b", "/a/b"},
      {"/a//b/", "/a/b/"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"},        {"/a/..", "/"},
      {"/a/b/.", "/a/b"},  {"//", "/"},          {"/plug/status/", "/plug/status/"},
  };
  for (const Case& c : cases) EXPECT_EQ(gohttp::CleanPath(c.in), c.out) << c.in;
}

TEST(Url, ParseQuerySplitsAtAmpersandOnly) {
  // One query holds a repeated name, a piece without "=", an empty piece, a bad escape, a ";"
  // inside a value, an empty name and an escaped name.
  gohttp::Values q = gohttp::ParseQuery("a=1&b=x+y&a=2&c&&d=%zz&e=1;f=2&=v&%41=%42");
  // List returns null for a missing name, so this dereference relies on "a" having been parsed.
  EXPECT_EQ(*q.List("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_TRUE(q.Has("c"));
  // Get gives "" for a missing name too, which is why Has is checked first.
  EXPECT_EQ(q.Get("c"), "");
  EXPECT_FALSE(q.Has("d"));  // bad escape: pair skipped
  EXPECT_EQ(q.Get("e"), "1;f=2");
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(q.Get("A"), "B");
}

TEST(Url, ParseRequestURI) {
  auto [u, err] = gohttp::ParseRequestURI("/a%20b/c%2Fd?x=1&y=%41");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Path, "/a b/c/d");
  EXPECT_EQ(u.RawQuery, "x=1&y=%41");
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c%2Fd");  // the received form is kept

  // The upper-case scheme checks lower-casing, and the port must stay part of Host.
  auto abs = gohttp::ParseRequestURI("HTTP://example.com:8080/p?q=1");
  ASSERT_FALSE(abs.err);
  EXPECT_EQ(abs.url.Scheme, "http");
  EXPECT_EQ(abs.url.Host, "example.com:8080");
  EXPECT_EQ(abs.url.Path, "/p");
  EXPECT_EQ(abs.url.String(), "http://example.com:8080/p?q=1");

  EXPECT_TRUE(gohttp::ParseRequestURI("/bad%zz").err);
  EXPECT_TRUE(gohttp::ParseRequestURI("relative").err);
  EXPECT_EQ(gohttp::ParseRequestURI("*").url.Path, "*");
}

TEST(Header, CanonicalKeys) {
  EXPECT_EQ(gohttp::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(gohttp::CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  // A key with a blank in it comes back unchanged.
  EXPECT_EQ(gohttp::CanonicalHeaderKey("bad key"), "bad key");
  gohttp::Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("connection", "keep-alive, Upgrade");
  // Both spellings passed to Add must end up under one key.
  EXPECT_EQ(h.Values("SET-COOKIE")->size(), 2u);
  EXPECT_TRUE(gohttp::HeaderValuesContainsToken(h, "Connection", "upgrade"));
  EXPECT_FALSE(gohttp::HeaderValuesContainsToken(h, "Connection", "close"));
}

}  // namespace
