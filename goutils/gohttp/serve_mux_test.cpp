/*
 * Checks the route table directly and, in the last test, through the default dispatcher. Handlers
 * made by Named reply with their own label and Serve returns the recorded body, so a reply shows
 * which handler answered. Two tests race threads over registration and withdrawal, and one moves
 * into a scratch directory to read the dump a fault leaves. The last test creates the process-wide
 * table, which then stays for the rest of the process.
 */
#include "goutils/gohttp/serve_mux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "goutils/gohttp/default_mux.h"
#include "rt/fault.h"
#include "testsupport/httptest/recorder.h"

namespace fs = std::filesystem;

namespace {

// A handler that answers its own name.
gohttp::HandlerPtr Named(const std::string& name) {
  // name is captured by value because the handler outlives the caller's string.
  return gohttp::HandlerFunc(
      [name](gohttp::ResponseWriter& w, gohttp::Request&) { w.Write(name); });
}

// Only the body is returned, so an unmatched path shows up as the 404 text, not as a status.
std::string Serve(gohttp::Handler& h, std::string_view target) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", target);
  h.ServeHTTP(w, *r);
  return w.Body;
}

TEST(GoHttpServeMux, MatchesExactThenLongestPrefix) {
  gohttp::GoHttpServeMux mux("/");
  // "/plug/" is registered before the longer "/plug/status/", so the right answers below depend on
  // insertion by length, not on registration order. Each handler is labelled with its pattern, so
  // the reply can be compared with it.
  for (const char* p : {"/plug/", "/plug/status/", "/plug/status", "/echo", "/a/b/c/"}) {
    ASSERT_TRUE(mux.RegisterHandler(p, Named(p))) << p;
  }
  struct Case {
    const char* path;
    const char* pattern;  // "" for no match
  } cases[] = {
      {"/plug/status/x", "/plug/status/"},
      {"/plug/statusx", "/plug/"},
      {"/plug/status", "/plug/status"},
      {"/plug/", "/plug/"},
      {"/plug", ""},  // not its exact entry, not its prefix entry
      {"/echo", "/echo"},
      {"/echo/x", ""},  // an exact pattern is no prefix
      {"/a/b/c/d/e", "/a/b/c/"},
      {"/a/b/c", ""},
      {"/PLUG/", ""},  // case-sensitive
  };
  for (const Case& c : cases) {
    auto m = mux.Match(c.path);
    EXPECT_EQ(m.pattern, c.pattern) << c.path;
    // An empty expected pattern stands for no match, in which case the handler must be null as
    // well.
    EXPECT_EQ(m.handler != nullptr, *c.pattern != '\0') << c.path;
    if (*c.pattern) {
      EXPECT_EQ(Serve(mux, c.path), c.pattern);
    }
  }
  // With the web root registered nothing falls to the 404 any more.
  ASSERT_TRUE(mux.RegisterHandler("/", Named("/")));
  // "/" is the shortest prefix pattern possible, so it sits last and catches only what the others
  // miss.
  EXPECT_EQ(mux.Match("/plug").pattern, "/");
  EXPECT_EQ(mux.Match("/echo/x").pattern, "/");
}

TEST(GoHttpServeMux, RegistrationKeepsTheFirstAndUnregisterFreesThePattern) {
  gohttp::GoHttpServeMux mux("");
  EXPECT_TRUE(mux.RegisterHandler("/plug/", Named("first")));
  EXPECT_FALSE(mux.RegisterHandler("/plug/", Named("second")));
  // "/plug/x" has no exact entry, so this reply comes through the prefix list and shows that the
  // refused registration did not displace the first handler there.
  EXPECT_EQ(Serve(mux, "/plug/x"), "first");

  mux.UnRegisterHandleFunc("/plug/");
  // "/plug/" could be found through either the map or the prefix list, so a null result means both
  // entries are gone.
  EXPECT_EQ(mux.Match("/plug/").handler, nullptr);
  EXPECT_EQ(mux.Match("/plug/x").handler, nullptr);  // the prefix entry went too
  mux.UnRegisterHandleFunc("/plug/");                // absent: nothing

  // Succeeds only if the withdrawal freed the map entry, since an occupied pattern is refused.
  EXPECT_TRUE(mux.RegisterHandler("/plug/", Named("second")));
  EXPECT_EQ(Serve(mux, "/plug/x"), "second");

  EXPECT_FALSE(mux.RegisterHandler("", Named("empty")));
  EXPECT_FALSE(mux.RegisterHandler("/null", nullptr));
}

TEST(GoHttpServeMux, UnmatchedPathGetsThePlainText404) {
  gohttp::GoHttpServeMux mux("/");
  httptest::ResponseRecorder w;
  w.Header().Set("Content-Length", "99");  // dropped by the error reply
  auto r = httptest::NewRequest("GET", "/nothing");
  mux.ServeHTTP(w, *r);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
  gohttp::Header h = w.Result();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(h.Has("Content-Length"));
}

TEST(GoHttpServeMux, EntryHookRefusalLeavesTheReplyToTheHook) {
  gohttp::GoHttpServeMux mux("/");
  bool called = false;
  mux.RegisterHandleFunc("/x", [&](gohttp::ResponseWriter&, gohttp::Request&) { called = true; });
  std::vector<std::string> seen;
  mux.SetOnHttpRequestEntry([&](gohttp::ResponseWriter& w, gohttp::Request& r) {
    seen.push_back(r.Url.Path);
    if (r.Url.Path == "/x") {
      w.WriteHeader(503);
      // Returning false ends the dispatch before Match, so neither the handler nor the 404 reply
      // adds to the 503.
      return false;
    }
    return true;
  });
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/x");
  mux.ServeHTTP(w, *r);
  EXPECT_FALSE(called);
  EXPECT_EQ(w.Code, 503);
  EXPECT_EQ(w.Body, "");

  EXPECT_EQ(Serve(mux, "/y"), "404 page not found\n");  // admitted, then unmatched
  EXPECT_EQ(seen, (std::vector<std::string>{"/x", "/y"}));

  // nullptr becomes an empty function, which is stored as no hook, so "/x" now reaches its
  // handler.
  mux.SetOnHttpRequestEntry(nullptr);
  Serve(mux, "/x");
  EXPECT_TRUE(called);
}

TEST(GoHttpServeMux, PrefixTableRoutesByTheShortenedPath) {
  gohttp::GoHttpServeMux mux("/api/");
  EXPECT_EQ(mux.PrefixPattern(), "/api");
  std::string routed;
  mux.RegisterHandleFunc("/x",
                         [&](gohttp::ResponseWriter&, gohttp::Request& r) { routed = r.Url.Path; });
  Serve(mux, "/api/x");
  // Removing the four characters of "/api" from "/api/x" leaves "/x", and the handler sees that
  // shortened path in the request itself.
  EXPECT_EQ(routed, "/x");
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/other");
  mux.ServeHTTP(w, *r);
  // A path outside the prefix is not rejected up front: it is looked up unchanged, and gets the
  // 404 because nothing matches.
  EXPECT_EQ(r->Url.Path, "/other");
  EXPECT_EQ(w.Code, 404);
}

// Outside the anonymous namespace so the dump's stack can name it.
}  // namespace

// Inlining could merge this frame into its caller and lose the name that the test searches for in
// the dump.
[[gnu::noinline]] void GohttpFaultingHandlerForTest() { rt::Panic("handler broke"); }

namespace {

TEST(GoHttpServeMux, HandlerFaultIsRecordedWithThePathAndNoErrorReply) {
  fs::path saved = fs::current_path();
  // The process id keeps concurrent runs apart, and clearing the directory first removes leftovers
  // that would upset the count of one dump.
  fs::path dir = fs::temp_directory_path() / ("gohttp-fault-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The dump is read from the relative directory "log", so the working directory is moved to keep
  // it out of the caller's tree.
  fs::current_path(dir);

  gohttp::GoHttpServeMux mux("/");
  mux.RegisterHandleFunc("/boom/", [](gohttp::ResponseWriter& w, gohttp::Request&) {
    w.Write("partial");
    GohttpFaultingHandlerForTest();
  });
  // Output printed during the fault is captured and discarded.
  testing::internal::CaptureStdout();
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/boom/now");
  mux.ServeHTTP(w, *r);
  testing::internal::GetCapturedStdout();
  // Writing a body without a status gives 200, and the fault neither changes it nor appends to the
  // partial body.
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "partial");

  std::vector<fs::path> dumps(fs::directory_iterator("log"), fs::directory_iterator{});
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(dumps[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("handler broke"), std::string::npos);
  EXPECT_NE(text.str().find("GohttpFaultingHandlerForTest"), std::string::npos);
  // The note carries the full routed path, not the matched pattern "/boom/".
  EXPECT_NE(text.str().find("数据:/boom/now"), std::string::npos) << text.str();

  // Goes back before deleting, so the process is not left in a directory that no longer exists.
  fs::current_path(saved);
  fs::remove_all(dir);
}

TEST(GoHttpServeMux, RegistrationRacesWithMatching) {
  gohttp::GoHttpServeMux mux("/");
  ASSERT_TRUE(mux.RegisterHandler("/stable/", Named("stable")));
  ASSERT_TRUE(mux.RegisterHandler("/stable/deep/", Named("deep")));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each writer cycles through seven patterns of its own, such as "/churn0/0/" to
        // "/churn0/6/", so the two never compete for a pattern but keep changing the shared prefix
        // list.
        std::string p = "/churn" + std::to_string(t) + "/" + std::to_string(i % 7) + "/";
        mux.RegisterHandler(p, Named(p));
        mux.UnRegisterHandleFunc(p);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The stable routes are never withdrawn, so any other answer means a reader saw the list
        // in a broken state.
        if (mux.Match("/stable/x").pattern != "/stable/") wrong++;
        if (mux.Match("/stable/deep/x").pattern != "/stable/deep/") wrong++;
        auto m = mux.Match("/churn0/3/x");
        // The churned route may be present or absent at this moment; only a match with a different
        // pattern is wrong.
        if (m.handler != nullptr && m.pattern != "/churn0/3/") wrong++;
      }
    });
  }
  // The writers have a fixed amount of work and are joined first; the readers loop until stop is
  // set, so joining them earlier would hang.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mux.Match("/churn0/3/x").handler, nullptr);
}

// A prefix pattern registered on one thread while another withdraws it:
// whatever the interleaving, after a last withdrawal nothing serves it, and
// a later owner's registration serves that owner.
TEST(GoHttpServeMux, RegistrationAndWithdrawalOfOnePatternAreOneStep) {
  gohttp::GoHttpServeMux mux("/");
  auto old = Named("old");
  constexpr int kRounds = 5000;
  // Each round both threads spin until the round number moves, so that they
  // start together: one registers, one withdraws.
  std::atomic<int> round{-1}, done{0};
  // step is copied into the thread because the parameter dies when racer returns; the counters are
  // captured by reference and outlive the threads, which are joined below.
  auto racer = [&](auto step) {
    return std::thread([&, step] {
      for (int i = 0; i < kRounds; ++i) {
        // Spin hard for a while (so the two start together), then let
        // others run on a busy machine.
        for (int spins = 0; round.load() != i; ++spins) {
          if (spins > 5000) std::this_thread::yield();
        }
        step();
        done.fetch_add(1);
      }
    });
  };
  std::thread reg = racer([&] { mux.RegisterHandler("/p/x/", old); });
  std::thread withdraw = racer([&] { mux.UnRegisterHandleFunc("/p/x/"); });
  int stale = 0, misrouted = 0;
  for (int i = 0; i < kRounds; ++i) {
    round.store(i);
    while (done.load() != 2 * (i + 1)) std::this_thread::yield();
    // Both racers have finished the round here (done is 2 after round 0, 4 after round 1) and wait
    // for the next store, so the checks run undisturbed. Whichever step came last, this call must
    // leave nothing behind.
    mux.UnRegisterHandleFunc("/p/x/");
    // "/p/x/y" can match only through the prefix list, so a hit exposes a prefix entry that
    // outlived its map entry.
    if (mux.Match("/p/x/y").handler != nullptr) ++stale;
    auto next = Named("new");
    // A leftover map entry would make the registration fail, and a leftover prefix entry would
    // return old; comparing pointers tells the two handlers apart.
    if (!mux.RegisterHandler("/p/x/", next) || mux.Match("/p/x/y").handler != next) ++misrouted;
    mux.UnRegisterHandleFunc("/p/x/");
  }
  reg.join();
  withdraw.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(misrouted, 0);
}

TEST(GoHttpServeMux, OwnerWithdrawalLeavesAnotherOwnersPattern) {
  gohttp::GoHttpServeMux mux("/");
  auto a = Named("a"), b = Named("b");
  ASSERT_TRUE(mux.RegisterHandler("/q/", a));
  EXPECT_FALSE(mux.UnRegisterHandler("/q/", b));
  EXPECT_EQ(Serve(mux, "/q/z"), "a");
  EXPECT_TRUE(mux.UnRegisterHandler("/q/", a));
  EXPECT_EQ(mux.Match("/q/z").handler, nullptr);
  EXPECT_FALSE(mux.UnRegisterHandler("/q/", a));  // gone already
  ASSERT_TRUE(mux.RegisterHandler("/q/", b));
  // Handler a was registered here before, but only the current registration counts, so b keeps the
  // route.
  EXPECT_FALSE(mux.UnRegisterHandler("/q/", a));
  EXPECT_EQ(Serve(mux, "/q/z"), "b");
}

TEST(GoHttpServeMux, ProcessWideTableExistsOnlyOnceCreated) {
  // The table cannot be removed once made, so the checks for its absence make sense only if
  // nothing has created it yet.
  if (gohttp::DefaultGoHttpServeMux() != nullptr) GTEST_SKIP() << "created by an earlier test";
  EXPECT_FALSE(gohttp::HttpHandle("/early", Named("early")));
  gohttp::UnHandle("/early");
  bool created = false;
  auto mux = gohttp::CheckDefaultGoHttpServeMux(&created);
  ASSERT_NE(mux, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(gohttp::CheckDefaultGoHttpServeMux(&created), mux);
  // created is written on every call, so the second one resets it to false.
  EXPECT_FALSE(created);
  EXPECT_EQ(mux->Match("/early").handler, nullptr);  // nothing registered on its behalf
  EXPECT_TRUE(gohttp::HttpHandle("/late", Named("late")));
  // Mounted on the default dispatcher at "/".
  EXPECT_EQ(Serve(gohttp::DefaultServeMux(), "/late"), "late");
  gohttp::UnHandle("/late");
  EXPECT_EQ(mux->Match("/late").handler, nullptr);
}

}  // namespace
