/*
 * Checks the counting records and the monitor centre against hand-computed rates. The record tests
 * call Calcu with a chosen number of seconds, while the centre tests move a manual clock from
 * which the centre derives the seconds itself. In both, a first calculation with 0 seconds sets
 * the baseline that later differences are taken from, so the order of Delta, clock movement and
 * calculation decides every expected value. The last test also drives a time wheel tick by tick,
 * with wheel and centre sharing one clock.
 */
#include "goutils/utils/monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace utils {
namespace {

TEST(MonitorSpeedNTimeRecTest, RatesAreTruncatedPerSecondCounts) {
  MonitorSpeedNTimeRec rec;
  rec.Delta(4);
  rec.Calcu(0);  // the first calculation only takes the count
  EXPECT_EQ(rec.LastN.load(), 4);
  EXPECT_EQ(rec.LastSpeed.load(), 0);

  rec.Delta(10);
  rec.Calcu(2);
  EXPECT_EQ(rec.SpeedIO(), "5(s) 14");
  rec.Delta(3);
  // 3 events over 2 seconds are 1.5 per second, which truncates to 1.
  rec.Calcu(2);
  EXPECT_EQ(rec.Info(), "1(s) 17");
  rec.Calcu(2);  // nothing new
  EXPECT_EQ(rec.SpeedIO(), "0(s) 17");

  std::vector<std::string> got;
  rec.Id = "pub";
  rec.GetInfo(
      [&](IMonitorRec& r, const std::string& id, const std::string& kind, const rt::Any& v) {
        // The record has two base classes, so its address is converted to IMonitorRec* before the
        // comparison.
        EXPECT_EQ(&r, static_cast<IMonitorRec*>(&rec));
        got.push_back(id + "|" + kind + "|" + v.AsText());
      });
  EXPECT_EQ(got, std::vector<std::string>{"pub|io|0(s) 17"});

  rec.Reset();
  EXPECT_EQ(rec.SpeedIO(), "0(s) 0");
  EXPECT_EQ(rec.LastN.load(), 0);
}

TEST(MonitorSpeedSizeRecTest, EventAndByteRatesAndTexts) {
  MonitorSpeedSizeRec rec;
  rec.Calcu(0);
  rec.Delta(100);
  rec.Delta(100);
  rec.DeltaBuf(std::string(50, 'x'));
  // 3 events and 250 bytes over 2 seconds: 1.5 truncates to 1 event per second, and 250 / 2 gives
  // 125 bytes per second.
  rec.Calcu(2);
  EXPECT_EQ(rec.LastSpeedN.load(), 1);
  EXPECT_EQ(rec.LastSpeedSize.load(), 125);
  EXPECT_EQ(rec.GetLastSpeedCalcuInfo(), "n 3, size:250 sec: 2.00");
  EXPECT_EQ(rec.SpeedIO(), "1(s) 3");
  EXPECT_EQ(rec.SpeedSize(), "125 B(s) 250 B");
  EXPECT_EQ(rec.Info(), "size: 125 B(s) 250 B, io:1(s) 3");
  EXPECT_EQ(rec.SpeedInfo(), "size: 125 B /s 250 B, io:1(s) 3");
  EXPECT_EQ(rec.SizeInfo(), "3(n) 250 B");

  std::vector<std::string> kinds;
  rec.GetInfo([&](IMonitorRec&, const std::string&, const std::string& kind, const rt::Any& v) {
    kinds.push_back(kind + "=" + v.AsText());
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"io=1(s) 3", "size=125 B(s) 250 B"}));

  // Bytes without a new event give no rate; the info text keeps the last one.
  rec.CurrSize.fetch_add(4096);
  rec.Calcu(2);
  EXPECT_EQ(rec.LastSpeedN.load(), 0);
  EXPECT_EQ(rec.LastSpeedSize.load(), 0);
  EXPECT_EQ(rec.GetLastSpeedCalcuInfo(), "n 3, size:250 sec: 2.00");

  rec.Reset();
  EXPECT_EQ(rec.Info(), "size: 0 B(s) 0 B, io:0(s) 0");
  EXPECT_EQ(rec.GetLastSpeedCalcuInfo(), "n 3, size:250 sec: 2.00");
}

// A wall clock the test moves by hand.
struct FakeClock {
  // Guards now, so a clock callback on another thread cannot read it while Advance changes it.
  std::mutex mu;
  rt::Time now = rt::Time::Unix(1700000000, 0);
  rt::Time Get() {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  }
  void Advance(rt::Duration d) {
    std::lock_guard<std::mutex> lock(mu);
    now = now.Add(d);
  }
};

// An object that lacks IMonitorRec, so AddMonitor has to refuse it for the missing interface; the
// plain text below covers a value that is no record object at all.
class PlainObject : public rt::Object {};

TEST(MonitorCenterTest, RegistryAndCalculation) {
  auto clock = std::make_shared<FakeClock>();
  MonitorCenterOptions opts;
  opts.clock = [clock] { return clock->Get(); };
  auto center = NewMonitorCenter(opts);

  auto a = std::make_shared<MonitorSpeedNTimeRec>();
  auto b = std::make_shared<MonitorSpeedNTimeRec>();
  // The record serves as its own key, which is why rt::Any(a) removes it further down.
  ASSERT_FALSE(center->AddMonitor(rt::Any(a)));
  EXPECT_EQ(center->AddMonitor(rt::Any(std::make_shared<PlainObject>())).Message(),
            "not suport IMonitorRec");
  EXPECT_EQ(center->AddMonitor("text").Message(), "not suport IMonitorRec");
  auto dropped = std::make_shared<MonitorSpeedNTimeRec>();
  center->AddMonitorRec("b", dropped);
  center->AddMonitorRec("b", b);  // replaces the first
  EXPECT_EQ(center->Count(), 2);

  a->Delta(7);
  center->CalcuOnce();  // first: 0 seconds
  EXPECT_EQ(a->LastN.load(), 7);
  EXPECT_EQ(a->LastSpeed.load(), 0);

  clock->Advance(2 * rt::kSecond);
  a->Delta(10);
  b->Delta(3);
  // Had the replaced record stayed registered, the next calculation would set its LastN to 100.
  dropped->Delta(100);
  // a: (17 - 7) / 2 = 5; b: 3 / 2 truncates to 1.
  center->CalcuOnce();
  EXPECT_EQ(a->LastSpeed.load(), 5);
  EXPECT_EQ(b->LastSpeed.load(), 1);
  EXPECT_EQ(dropped->LastN.load(), 0);  // never calculated

  center->RemoveMonitorRec(rt::Any(a));
  clock->Advance(2 * rt::kSecond);
  a->Delta(10);
  center->CalcuOnce();
  EXPECT_EQ(a->LastSpeed.load(), 5);  // left as it was
  EXPECT_EQ(center->Count(), 1);
}

TEST(MonitorCenterTest, SpeedTaskRunsOnTheWheelAndRestartsOnANewInterval) {
  auto clock = std::make_shared<FakeClock>();
  TimeWheelOptions wopts;
  wopts.clock = [clock] { return clock->Get(); };
  wopts.align_start = false;
  wopts.manual_ticks = true;
  auto wheel = NewTWEx(100 * rt::kMillisecond, 1024, wopts);
  wheel->ConfigExecTaskFunc([](const TWTaskRecPtr& t) { t->DoTask(); });
  wheel->StartThread();
  auto ticks = [&](int n) {
    wheel->TaskCountForTest();  // commands sent so far are carried out
    for (int i = 0; i < n; ++i) {
      // The clock moves before the tick, so a calculation run by that tick already sees the new
      // time.
      clock->Advance(100 * rt::kMillisecond);
      wheel->TickForTest();
    }
    wheel->TaskCountForTest();
  };

  MonitorCenterOptions opts;
  opts.clock = [clock] { return clock->Get(); };
  opts.wheel = wheel;
  auto center = NewMonitorCenter(opts);
  auto rec = std::make_shared<MonitorSpeedNTimeRec>();
  center->AddMonitorRec("r", rec);

  ASSERT_TRUE(center->CheckStartSpeedTaskEx(2 * rt::kSecond));
  ASSERT_TRUE(center->CheckStartSpeedTaskEx(2 * rt::kSecond));  // same interval: nothing new
  EXPECT_EQ(wheel->TaskCountForTest(), 1);

  rec->Delta(4);
  ticks(11);  // first run: 1 s plus one tick
  EXPECT_EQ(rec->LastN.load(), 4);
  EXPECT_EQ(rec->LastSpeed.load(), 0);
  rec->Delta(10);
  // 20 ticks of 100 ms make one 2 s interval, so the 10 new events give 5 per second.
  ticks(20);
  EXPECT_EQ(rec->SpeedIO(), "5(s) 14");

  ASSERT_TRUE(center->CheckStartSpeedTaskEx(4 * rt::kSecond));
  EXPECT_EQ(wheel->TaskCountForTest(), 2);
  ticks(20);  // the older generation ends at its next run
  EXPECT_EQ(wheel->TaskCountForTest(), 1);
  EXPECT_EQ(center->CalcuInterval(), 4 * rt::kSecond);

  testing::internal::CaptureStderr();
  // The refused interval still ends the 4 s generation, whose task stays on the wheel until its
  // next run.
  EXPECT_FALSE(center->CheckStartSpeedTaskEx(50 * rt::kMillisecond));  // below the tick
  testing::internal::GetCapturedStderr();
  center->StopSpeedTask();
  // 50 ticks are 5 s, longer than the 4 s interval, so the remaining task reaches its next run and
  // ends there.
  ticks(50);
  EXPECT_EQ(wheel->TaskCountForTest(), 0);
  wheel->Stop();
}

}  // namespace
}  // namespace utils
