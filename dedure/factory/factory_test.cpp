/*
 * Exercises the registry through its public functions, using creators that record what they were
 * called with. Recorder puts a tag in front of the arguments it receives and stores the list in a
 * Thing, so a test can read back both which creator ran and what reached it. The tests share one
 * process-wide registry: a creator registered by one is still there for the next, while variables
 * are removed where a test cleans up after itself. The last test runs registration, creation,
 * variable access and walks from several threads at once, then checks the final tables on one
 * thread.
 */
#include "dedure/factory/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class Thing : public rt::Object {
 public:
  // Inside the initializer's parentheses, args is the parameter, not the member of the same name,
  // so the caller's list is moved into the member.
  explicit Thing(rt::Args args) : args(std::move(args)) {}
  rt::Args args;
};

factory::t_createfun Recorder(std::string tag) {
  return [tag](const rt::Args& a) -> factory::CreateResult {
    // The arguments arrive as a const reference, so the tag goes into a copy. With tag "t" and
    // arguments {1, "two"} the Thing holds {"t", 1, "two"}.
    rt::Args seen = a;
    seen.insert(seen.begin(), rt::Any(tag));
    return {std::make_shared<Thing>(std::move(seen)), {}};
  };
}

TEST(FactoryTest, FirstCreatorWinsAndDuplicateIsReported) {
  ASSERT_TRUE(factory::RegisterCreateFunc("test.dup", Recorder("first")).ok());
  // Capture starts after the first registration, so the text compared below comes from the
  // rejected one alone.
  testing::internal::CaptureStderr();
  rt::Error err = factory::RegisterCreateFunc("test.dup", Recorder("second"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test.dup is registed\n");
  EXPECT_EQ(err.Message(), "test.dup is registed!");

  auto [obj, cerr] = factory::CreateInstance("test.dup");
  ASSERT_TRUE(cerr.ok());
  auto thing = std::dynamic_pointer_cast<Thing>(obj);
  ASSERT_NE(thing, nullptr);
  // The tag shows that the first creator is still in place, and its being the sole element shows
  // that the default argument list is empty.
  EXPECT_EQ(thing->args, (rt::Args{"first"}));
}

TEST(FactoryTest, ArgumentsPassThroughUnchanged) {
  ASSERT_TRUE(factory::RegisterCreateFunc("test.args", Recorder("t")).ok());
  auto empty = std::dynamic_pointer_cast<Thing>(factory::CreateInstance("test.args").obj);
  EXPECT_EQ(empty->args, (rt::Args{"t"}));

  // A sized integer, a text and a null check that the argument kinds, their order and a trailing
  // null all survive the call.
  rt::Args three{rt::Any::I32(1), "two", nullptr};
  auto full = std::dynamic_pointer_cast<Thing>(factory::CreateInstance("test.args", three).obj);
  EXPECT_EQ(full->args, (rt::Args{"t", rt::Any::I32(1), "two", nullptr}));
}

TEST(FactoryTest, UnknownTypeAndCreatorErrors) {
  auto [obj, err] = factory::CreateInstance("test.nobody");
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(err.Message(), "[test.nobody]未注册创建方法");
  EXPECT_EQ(factory::CheckCreateFunc("test.nobody").Message(), "[test.nobody]未注册创建方法");
  factory::RegisterCreateFunc("test.somebody", Recorder("s"));
  EXPECT_TRUE(factory::CheckCreateFunc("test.somebody").ok());

  // A creator's own error and object come back unchanged.
  auto partial = std::make_shared<Thing>(rt::Args{});
  rt::Error own = rt::Error::New("bad conf");
  factory::RegisterCreateFunc("test.fails", [&](const rt::Args&) -> factory::CreateResult {
    return {partial, own};
  });
  // This creator answers an object and an error together, so the checks show that neither one
  // suppresses the other.
  auto r = factory::CreateInstance("test.fails");
  EXPECT_EQ(r.obj, partial);
  EXPECT_EQ(r.err, own);
}

TEST(FactoryTest, CreatorMayCallBackIntoTheFactory) {
  factory::RegisterCreateFunc("test.reentrant", [](const rt::Args&) -> factory::CreateResult {
    factory::RegisterVar("test.made-by-creator", 1);
    // This nested lookup takes the registry lock again on the same thread, which works because
    // CreateInstance has released it before calling the creator.
    return factory::CreateInstance("test.args", {"inner"});
  });
  // Registering this after test.reentrant is fine, because the inner name is looked up when the
  // creator runs. The result is ignored, as a creator left by another test does the same job.
  factory::RegisterCreateFunc("test.args", Recorder("t"));  // may already exist
  auto r = factory::CreateInstance("test.reentrant");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(factory::GetVar("test.made-by-creator"), rt::Any(1));
}

TEST(FactoryTest, VariablesAreLastWriterWinsAndRemovable) {
  EXPECT_TRUE(factory::GetVar("test.a").IsNone());
  factory::RegisterVar("test.a", 1);
  factory::RegisterVar("test.a", 2);
  EXPECT_EQ(factory::GetVar("test.a"), rt::Any(2));
  factory::RemoveVar("test.a");
  EXPECT_TRUE(factory::GetVar("test.a").IsNone());
  factory::RemoveVar("test.never-set");  // no effect, no error

  // A function value comes back as the same object, never called.
  int calls = 0;
  auto fn = rt::MakeFunc<rt::Any()>([&] {
    ++calls;
    return rt::Any("x");
  });
  factory::RegisterVar("test.fn", fn);
  EXPECT_EQ(factory::GetVar("test.fn").AsObject(), fn);
  EXPECT_EQ(calls, 0);
  factory::RemoveVar("test.fn");
}

TEST(FactoryTest, RangeStopsWhenTheCallbackSaysSo) {
  factory::RegisterVar("test.r1", 1);
  factory::RegisterVar("test.r2", 2);
  int calls = 0;
  factory::RangeVarListEx([&](const std::string&, const rt::Any&) {
    ++calls;
    return true;
  });
  // At least two variables exist here, so a count of one proves that the walk stopped early.
  EXPECT_EQ(calls, 1);

  int seen = 0;
  factory::RangeVarListEx([&](const std::string& name, const rt::Any&) {
    // rfind with position 0 can match only at the start, making this a prefix test. It leaves out
    // variables other tests may have left behind.
    seen += name.rfind("test.r", 0) == 0;
    return false;
  });
  EXPECT_EQ(seen, 2);
  factory::RemoveVar("test.r1");
  factory::RemoveVar("test.r2");
}

// Plug-ins register and create from their own threads at start-up and while
// running: the tables stay whole and every lookup sees a finished creator.
TEST(FactoryTest, RegisterLookUpAndCreateFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> sharedWins{0};
  std::atomic<int> created{0};
  // Holds the threads until all eight have arrived, so that their registrations really overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "test.mt." + std::to_string(t) + ".";
      start.arrive_and_wait();
      // All threads compete for this one name, each with its own tag, and only the winner gets an
      // ok result.
      if (factory::RegisterCreateFunc("test.mt.shared", Recorder(std::to_string(t))).ok()) {
        ++sharedWins;
      }
      for (int i = 0; i < kPerThread; ++i) {
        std::string name = own + std::to_string(i);
        EXPECT_TRUE(factory::RegisterCreateFunc(name, Recorder(name)).ok());
        factory::RegisterVar(name, i);
        // A neighbour's type is either not there yet or complete.
        std::string other =
            "test.mt." + std::to_string((t + 1) % kThreads) + "." + std::to_string(i);
        // The neighbour index wraps round, so thread 7 looks up names of thread 0. Since both run
        // at once, either outcome below is valid.
        auto r = factory::CreateInstance(other, {i});
        if (r.obj) {
          auto thing = std::dynamic_pointer_cast<Thing>(r.obj);
          EXPECT_EQ(thing->args, (rt::Args{other, i}));
          ++created;
        } else {
          EXPECT_EQ(r.err.Message(), "[" + other + "]未注册创建方法");
        }
        rt::Any v = factory::GetVar(other);
        // A neighbour registers its creator before its variable, so the variable may still be
        // absent even when the creation above succeeded.
        EXPECT_TRUE(v.IsNone() || v == rt::Any(i)) << other;
        if (i % 50 == 0) {
          factory::RangeVarListEx([](const std::string&, const rt::Any&) { return false; });
        }
        // Whether this thread won or lost the shared name, its registration call has returned, so
        // a creator is in place by now.
        EXPECT_NE(factory::CreateInstance("test.mt.shared").obj, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(sharedWins.load(), 1);
  // With the threads joined, absence is no longer acceptable: all 8 * 200 = 1600 names must have
  // their own creator and value.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string name = "test.mt." + std::to_string(t) + "." + std::to_string(i);
      auto thing = std::dynamic_pointer_cast<Thing>(factory::CreateInstance(name).obj);
      ASSERT_NE(thing, nullptr) << name;
      EXPECT_EQ(thing->args, (rt::Args{name}));
      EXPECT_EQ(factory::GetVar(name), rt::Any(i));
      factory::RemoveVar(name);
    }
  }
}

}  // namespace
