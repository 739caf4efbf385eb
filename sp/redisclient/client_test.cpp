/*
 * Exercises the client against running servers: a shared one for commands, pooling and user
 * logins, and a server of the test's own where it sets a password, pauses the server or stops it.
 * The first two tests need none, since they parse addresses, look at defaults and dial a port
 * where nothing listens. Tests follow the pool through Stats(), whose total shows whether a
 * connection was kept, dropped or dialled anew, and the outage lines through a LogRecorder. On the
 * shared server the keys get unique names, so that the expected counts come from the test's own
 * writes.
 */
#include "sp/redisclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "rt/fmt.h"
#include "testsupport/log_recorder.h"
#include "testsupport/redis_server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace redisclient {
namespace {

using namespace std::chrono_literals;

// Starts from default options, so a test spells out just the settings it depends on.
Options Opt(const std::function<void(Options&)>& set) {
  Options o;
  set(o);
  return o;
}

// The address is written last and replaces whatever `o` carried. Each call makes a new client with
// a pool of its own.
std::shared_ptr<Client> Shared(Options o = {}) {
  o.addr = testsupport::RedisAddr();
  return Client::New(o);
}

// A missing port becomes 6379. A bare "::1" has several colons and is taken whole as the host, so
// an IPv6 address needs brackets to carry a port.
TEST(ParseAddr, Forms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } ok[] = {{"127.0.0.1:16379", "127.0.0.1", 16379},
            {"redis.local", "redis.local", 6379},
            {"[::1]:7000", "::1", 7000},
            {"[::1]", "::1", 6379},
            {"::1", "::1", 6379}};
  for (const auto& c : ok) {
    auto [hp, err] = ParseAddr(c.in);
    EXPECT_FALSE(err) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
  // An empty host, an empty or non-numeric port, a port outside 1 to 65535 and unbalanced brackets
  // are refused, and the message quotes the input as given.
  for (const char* bad : {"", ":6379", "h:", "h:0", "h:65536", "h:x1", "[::1", "[::1]x", "a]:1"}) {
    EXPECT_EQ(ParseAddr(bad).err.Message(), rt::Sprintf("redis: invalid address %q", bad)) << bad;
  }
}

TEST(Client, DefaultsAndLazyCreation) {
  auto clt = Client::New({});
  EXPECT_EQ(clt->options().addr, "127.0.0.1:6379");
  EXPECT_EQ(clt->options().pool_size, kDefaultPoolSize);
  EXPECT_EQ(clt->options().read_timeout, kDefaultReadTimeout);
  EXPECT_EQ(clt->options().write_timeout, kDefaultWriteTimeout);
  EXPECT_EQ(clt->options().dial_timeout, kDefaultDialTimeout);

  // Nothing listens there: creation still succeeds, the command fails.
  auto refused = Client::New(Opt([&](Options& o) { o.addr = "127.0.0.1:1"; }));
  // Still 0 after New: creating the client dialled nothing.
  EXPECT_EQ(refused->Stats().total, 0);
  rt::Error err = refused->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Tag(), kNetErrorTag);
  EXPECT_NE(err.Message().find("127.0.0.1:1"), std::string::npos) << err.Message();
  // The total includes connections being dialled, so 0 here shows that the failed dial gave its
  // slot back. A leaked slot would shrink the pool with each failure.
  EXPECT_EQ(refused->Stats().total, 0);

  // The address is parsed when dialling, so a bad one surfaces as the first command's error.
  EXPECT_EQ(Client::New(Opt([&](Options& o) { o.addr = "h:x"; }))->Ping().Message(),
            "redis: invalid address \"h:x\"");
}

TEST(Client, StringsHashesSetsAndLists) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto clt = Shared();
  std::string k = testsupport::UniqueName("rc");

  EXPECT_FALSE(clt->Ping());
  EXPECT_FALSE(clt->Set(k + ":s", "v1"));
  EXPECT_EQ(clt->Get(k + ":s").value, "v1");
  // The length is given because the literal would otherwise end at its zero byte. The value must
  // survive the trip both ways, which works only if lengths, not terminators, delimit it.
  EXPECT_FALSE(clt->Set(k + ":t", std::string("a\0b", 3), 60s));
  EXPECT_EQ(clt->Get(k + ":t").value, std::string("a\0b", 3));
  // A millisecond expiry: the server's expiry instant lies that long after
  // some moment of the call (read against the same clock, so no pause of
  // this machine can fail it).
  auto unixMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = unixMs();
  // 600500 ms is no whole number of seconds, so it has to go out as PX. Cut down to 600 s, the key
  // would expire 500 ms early and fall below the lower bound.
  EXPECT_FALSE(clt->Set(k + ":p", "x", 600500ms));
  int64_t after = unixMs();
  auto at = clt->Do({"PEXPIRETIME", k + ":p"});
  ASSERT_FALSE(at.err) << at.err.Message();
  EXPECT_GE(at.reply.integer, before + 600500);
  EXPECT_LE(at.reply.integer, after + 600500);
  auto ttl2 = clt->Do({"TTL", k + ":t"});
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive number proves
  // that the 60 s were set.
  EXPECT_GT(ttl2.reply.integer, 0);
  EXPECT_LE(ttl2.reply.integer, 60);
  auto keys = clt->Keys(k + ":*");
  EXPECT_FALSE(keys.err);
  EXPECT_EQ(keys.value.size(), 3u);
  // Four keys are named but one was never written, and DEL counts just those it removed.
  EXPECT_EQ(clt->Del({k + ":s", k + ":t", k + ":p", k + ":none"}).value, 3);

  // HSET counts new fields: 1 when "f" is created, 0 when it is overwritten. HINCRBY then works on
  // the stored text: 5 - 7 = -2.
  EXPECT_EQ(clt->HSet(k + ":h", "f", "1").value, 1);
  EXPECT_EQ(clt->HSet(k + ":h", "f", "5").value, 0);
  EXPECT_EQ(clt->HIncrBy(k + ":h", "f", -7).value, -2);
  EXPECT_EQ(clt->HGet(k + ":h", "f").value, "-2");
  EXPECT_EQ(clt->HDel(k + ":h", {"f", "g"}).value, 1);

  // "a" is given twice but added once, hence 2.
  EXPECT_EQ(clt->SAdd(k + ":set", {"a", "b", "a"}).value, 2);
  EXPECT_TRUE(clt->SIsMember(k + ":set", "a").value);
  EXPECT_FALSE(clt->SIsMember(k + ":set", "z").value);
  EXPECT_EQ(clt->SCard(k + ":set").value, 2);
  auto members = clt->SMembers(k + ":set").value;
  // Redis promises no order for set members, so they are sorted before comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clt->SRem(k + ":set", {"a"}).value, 1);
  // SPOP picks at random; with "a" removed just before, "b" is the one member left.
  EXPECT_EQ(clt->SPop(k + ":set").value, "b");

  // RPUSH builds b c b and LPUSH puts "a" in front. LREM with count 0 then takes out both "b",
  // leaving a c for the two pops.
  EXPECT_EQ(clt->RPush(k + ":l", {"b", "c", "b"}).value, 3);
  EXPECT_EQ(clt->LPush(k + ":l", {"a"}).value, 4);
  EXPECT_EQ(clt->LLen(k + ":l").value, 4);
  EXPECT_EQ(clt->LRange(k + ":l", 0, -1).value, (std::vector<std::string>{"a", "b", "c", "b"}));
  EXPECT_EQ(clt->LRem(k + ":l", 0, "b").value, 2);
  EXPECT_EQ(clt->LPop(k + ":l").value, "a");
  // This pop empties the list, and Redis deletes a collection with its last element. The hash and
  // the set went the same way, so no cleanup is needed.
  EXPECT_EQ(clt->RPop(k + ":l").value, "c");
}

TEST(Client, NilIsToldApartFromErrors) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto clt = Shared();
  std::string k = testsupport::UniqueName("rc");

  EXPECT_EQ(clt->Get(k).err, ErrNil());
  EXPECT_EQ(clt->HGet(k, "f").err, ErrNil());
  EXPECT_EQ(clt->LPop(k).err, ErrNil());
  EXPECT_EQ(clt->RPop(k).err, ErrNil());
  EXPECT_EQ(clt->SPop(k).err, ErrNil());
  EXPECT_FALSE(clt->Keys(k + "*").err);  // an empty array is no nil
  // The nil reply itself is still handed over beside the error.
  EXPECT_TRUE(clt->Do({"GET", k}).reply.IsNil());

  // A server error carries the server's text and is no nil.
  ASSERT_FALSE(clt->Set(k, "text"));
  // A hash command on a key that holds a string makes the server answer WRONGTYPE.
  auto bad = clt->HIncrBy(k, "f", 1);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err, ErrNil());
  EXPECT_TRUE(IsServerError(bad.err));
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(bad.err.Message().rfind("WRONGTYPE", 0), 0u) << bad.err.Message();
  // The connection stays usable after an error reply.
  EXPECT_EQ(clt->Get(k).value, "text");
  // One connection served the whole test, so neither nil nor error replies made the pool drop it.
  EXPECT_EQ(clt->Stats().total, 1);
  clt->Del({k});
}

TEST(Client, ScriptsAndPublish) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto clt = Shared();
  std::string k = testsupport::UniqueName("rc");

  auto sha = clt->ScriptLoad("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  ASSERT_FALSE(sha.err);
  // A SHA1 digest in hex has 40 digits.
  EXPECT_EQ(sha.value.size(), 40u);
  auto r = clt->EvalSha(sha.value, {k}, {"5"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.reply.type, Reply::Type::kInteger);
  // The key did not exist, so INCRBY counts from 0 and gives 5. The argument went out as text, yet
  // the script's integer comes back as an integer.
  EXPECT_EQ(r.reply.integer, 5);

  auto nil = clt->EvalSha(clt->ScriptLoad("return nil").value, {}, {});
  EXPECT_EQ(nil.err, ErrNil());
  auto missing = clt->EvalSha(std::string(40, '0'), {k}, {"1"});
  EXPECT_TRUE(IsServerError(missing.err));
  EXPECT_EQ(missing.err.Message().rfind("NOSCRIPT", 0), 0u) << missing.err.Message();

  // Nobody subscribes to a freshly made channel name. Zero receivers is a success, not an error.
  auto n = clt->Publish(testsupport::UniqueName("nobody"), "x", 1s);
  EXPECT_FALSE(n.err);
  EXPECT_EQ(n.value, 0);
  clt->Del({k});
}

TEST(Client, PoolIsBoundedAndShared) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  // Eight threads share two connections, so commands have to wait for a free one. A full pool must
  // delay them, not fail them.
  auto clt = Shared(Opt([&](Options& o) { o.pool_size = 2; }));
  std::string k = testsupport::UniqueName("rc");
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (clt->Do({"INCR", k}).err) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // INCR is atomic on the server, so 8 threads x 50 rounds give exactly 400 if no command was lost
  // or sent twice.
  EXPECT_EQ(clt->Get(k).value, "400");
  auto st = clt->Stats();
  EXPECT_LE(st.total, 2);
  // The threads have ended, so no connection may still count as busy.
  EXPECT_EQ(st.idle, st.total);
  clt->Del({k});

  // The order matters: the first Close succeeds, and from then on a second Close and any command
  // answer ErrClosed().
  EXPECT_FALSE(clt->Close());
  EXPECT_EQ(clt->Close(), ErrClosed());
  EXPECT_EQ(clt->Ping(), ErrClosed());
  EXPECT_EQ(clt->Stats().total, 0);
}

TEST(Client, UserAndPassword) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto admin = Shared();
  std::string user = testsupport::UniqueName("user");
  // The rules switch the user on, set its password to "pw" and allow it all keys, channels and
  // commands, so the checks below depend on the login alone.
  ASSERT_FALSE(admin->Do({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all"}).err);

  auto good = Shared(Opt([&](Options& o) {
    o.user = user;
    o.password = "pw";
  }));
  EXPECT_FALSE(good->Ping());
  auto who = good->Do({"ACL", "WHOAMI"});
  // The server names the user the connection runs as, which shows that the login took effect and
  // the connection is not on the default user.
  EXPECT_EQ(who.reply.str, user);

  // AUTH is part of dialling, so a refused login comes back as the error of the first command,
  // with the server's own text and tag.
  rt::Error err = Shared(Opt([&](Options& o) {
                    o.user = user;
                    o.password = "wrong";
                  }))->Ping();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsServerError(err));
  EXPECT_EQ(err.Message().rfind("WRONGPASS", 0), 0u) << err.Message();

  // The user lives on the shared server and would outlast the test.
  admin->Do({"ACL", "DELUSER", user});
}

TEST(Client, PasswordOnly) {
  // requirepass holds for the whole server, so the test starts its own.
  auto srv = testsupport::RedisServer::Start({"--requirepass", "secret"});
  ZUB_NEED_SERVICE(srv, "redis-server");
  // With no user set, AUTH goes out with the password as its single argument.
  EXPECT_FALSE(Client::New(Opt([&](Options& o) {
                 o.addr = srv->Addr();
                 o.password = "secret";
               }))->Ping());
  EXPECT_TRUE(IsServerError(Client::New(Opt([&](Options& o) {
                              o.addr = srv->Addr();
                              o.password = "nope";
                            }))->Ping()));
  // Without AUTH the server refuses the command itself.
  EXPECT_EQ(Client::New(Opt([&](Options& o) { o.addr = srv->Addr(); }))
                ->Ping()
                .Message()
                .rfind("NOAUTH", 0),
            0u);
}

TEST(Client, TimeoutsWhileTheServerIsPaused) {
  // CLIENT PAUSE holds up other clients of the server too, so this cannot run on the shared one.
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  auto clt = Client::New(Opt([&](Options& o) {
    o.addr = srv->Addr();
    o.read_timeout = 200ms;
  }));
  // With a read time-out of 60 s, only the per-call deadline can end this client's command early.
  auto slow = Client::New(Opt([&](Options& o) {
    o.addr = srv->Addr();
    o.read_timeout = 60s;
  }));
  // Both clients connect before the pause, so the commands below wait for replies on connections
  // that already worked.
  ASSERT_FALSE(clt->Ping());
  ASSERT_FALSE(slow->Ping());
  // Long enough that a client waiting the pause out would fail the bound below.
  ASSERT_FALSE(clt->Do({"CLIENT", "PAUSE", "60000"}).err);

  auto start = std::chrono::steady_clock::now();
  auto r = clt->Get("k");
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.Message();
  EXPECT_NE(r.err, ErrNil());
  // The per-call deadline caps a client whose own read time-out is long.
  auto p = slow->Publish("DATA", "x", 300ms);
  EXPECT_TRUE(IsTimeout(p.err)) << p.err.Message();
  // The two waits come to about 0.5 s. The bound leaves room for a slow machine, yet stays under
  // the 60 s of the pause and of the long read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The timed-out connections were dropped, not put back.
  EXPECT_EQ(clt->Stats().total, 0);
  // A late reply on a kept connection would be taken as the answer to the next command.
  EXPECT_EQ(slow->Stats().total, 0);
}

TEST(Client, RecoversFromLostConnections) {
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  auto clt = Client::New(Opt([&](Options& o) { o.addr = srv->Addr(); }));
  ASSERT_FALSE(clt->Set("k", "1"));
  ASSERT_EQ(clt->Stats().idle, 1);

  srv->Stop();
  EXPECT_TRUE(clt->Ping());  // down: the error is reported, nothing hangs
  ASSERT_TRUE(srv->Restart());
  // The value is written anew, so the test does not depend on the server keeping its data over the
  // restart.
  ASSERT_FALSE(clt->Set("k", "2"));

  // The server closes the idle connection: the pool notices and the next
  // command dials a new one instead of failing on the dead one.
  auto admin = Client::New(Opt([&](Options& o) { o.addr = srv->Addr(); }));
  // Closes the ordinary client connections except the one sending this command, so the idle
  // connection of `clt` dies while `admin` survives.
  ASSERT_FALSE(admin->Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).err);
  // The close arrives a moment later, and each Stats() call drops the idle connections found
  // closed, hence the polling.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clt->Stats().total == 0; }));
  EXPECT_EQ(clt->Get("k").value, "2");
  EXPECT_EQ(clt->Stats().total, 1);
}

// The command connections' outages in the log: one warning when commands
// start failing and one line when they work again, however many fail in
// between and however many threads publish meanwhile. A server closing idle
// connections is no outage. No line shows the password, also not a refused
// one.
TEST(Client, OutageIsLoggedOnceEachWay) {
  const std::string pass = "s3cret-pass";
  auto srv = testsupport::RedisServer::Start({"--requirepass", pass});
  ZUB_NEED_SERVICE(srv, "redis-server");
  testsupport::LogRecorder log;
  const std::string name = "redis " + srv->Addr() + ": ";
  auto with_pass = [&](const std::string& pw) {
    return Opt([&](Options& o) {
      o.addr = srv->Addr();
      o.password = pw;
    });
  };
  auto clt = Client::New(with_pass(pass));
  // One command has to work first: it makes the later outage "connection lost" rather than "not
  // reachable".
  ASSERT_FALSE(clt->Ping());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> worked{0}, failed{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i) {
    // Each publish adds to exactly one counter, so the main thread can tell the phases of the
    // outage by watching them grow.
    publishers.emplace_back([&] {
      while (!stop) ++(clt->Publish("DATA", "x").err ? failed : worked);
    });
  }
  auto worked_past = [&](int64_t n) {
    return testsupport::WaitUntil([&] { return worked.load() >= n; });
  };
  // Makes sure that the publishers are under way before the server goes.
  ASSERT_TRUE(worked_past(100));
  srv->Stop();
  ASSERT_TRUE(log.WaitFor(name + "connection lost: "));
  // Counted from after the warning was seen: the next 100 failures fall into an outage already
  // logged and must add no line.
  const int64_t failed_then = failed.load();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return failed.load() >= failed_then + 100; }));
  ASSERT_TRUE(srv->Restart());
  ASSERT_TRUE(log.WaitFor(name + "connection back after "));
  // A further 1000 successes give results left over from the outage time to come in; were they
  // counted, the log would flap.
  EXPECT_TRUE(worked_past(worked.load() + 1000));
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(log.Count(name + "connection lost: "), 1);
  EXPECT_EQ(log.Count(name + "connection back after "), 1);

  // Idle connections the server closed are dropped and the next command
  // dials: nothing to log.
  auto admin = Client::New(with_pass(pass));
  // The publishers have ended, so the connections of `clt` are idle and this closes them all.
  ASSERT_FALSE(admin->Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).err);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clt->Stats().total == 0; }));
  EXPECT_FALSE(clt->Ping());
  EXPECT_EQ(log.Count(name + "connection lost: "), 1);

  // Never worked: "not reachable", once for both commands.
  struct Case {
    Options opts;
    std::string line;
  } never[] = {
      {Opt([](Options& o) { o.addr = "127.0.0.1:1"; }), "redis 127.0.0.1:1: not reachable: "},
      {with_pass("wrong-" + pass), name + "not reachable: WRONGPASS"},
  };
  for (const auto& c : never) {
    auto bad = Client::New(c.opts);
    EXPECT_TRUE(bad->Ping()) << c.line;
    // The second failure finds the outage already reported and must log nothing.
    EXPECT_TRUE(bad->Ping()) << c.line;
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
  }
  // The refused password contains the right one ("wrong-" + pass), so one search covers both.
  for (const auto& r : log.Recs()) EXPECT_EQ(r.msg.find(pass), std::string::npos) << r.msg;
}

}  // namespace
}  // namespace redisclient
