#include "menubar/core/keep_awake.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/fakes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using std::chrono::seconds;

using kelvane::testing::CountingAssertions;

TEST(SleepAssertionTest, OneAssertionAtATime) {
  CountingAssertions sys;
  {
    SleepAssertionManager m(sys);
    EXPECT_FALSE(m.setEnabled(false));  // nothing held: nothing released
    EXPECT_EQ(sys.released, 0);
    EXPECT_TRUE(m.setEnabled(true));
    EXPECT_TRUE(m.setEnabled(true));
    EXPECT_EQ(sys.created, 1);
    EXPECT_TRUE(m.isActive());
    EXPECT_FALSE(m.setEnabled(false));
    EXPECT_EQ(sys.released, 1);
    EXPECT_EQ(m.assertionID(), 0u);
    sys.refuse = true;
    EXPECT_FALSE(m.setEnabled(true));
    EXPECT_FALSE(m.isActive());
    sys.refuse = false;
    EXPECT_TRUE(m.setEnabled(true));
  }
  EXPECT_EQ(sys.released, 2);  // the manager's end releases what it holds
}

// A private bus with a small stand-in for logind: Inhibit hands out one end of a pipe and
// the test sees the inhibitor end when every copy of that end is closed.
class FakeLogin1 {
 public:
  explicit FakeLogin1(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, base::testing::kHang, [&] { return ready_; });
  }
  ~FakeLogin1() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return serving_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Whether the inhibitor of call i was let go, waiting up to a bound.
  bool released(size_t i) {
    int fd;
    {
      std::lock_guard lk(mu_);
      if (i >= held_.size()) return false;
      fd = held_[i];
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLHUP);
  }
  bool stillHeld(size_t i) {
    std::lock_guard lk(mu_);
    pollfd p{held_[i], POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
  }

 private:
  static int inhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeLogin1*>(data);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lk(self->mu_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      self->held_.push_back(p[0]);
    }
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);  // the reply sent its own copy
    return r;
  }

  void serve() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    {
      std::lock_guard lk(mu_);
      ready_ = true;
      serving_ = ok;
    }
    cv_.notify_all();
    while (ok && !stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus, 100'000);
    }
    sd_bus_flush_close_unref(bus);
  }

  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, serving_ = false;
  std::vector<std::string> calls_;
  std::vector<int> held_;
};

class LogindTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::optional<base::Child> daemon;
  std::string address;

  void SetUp() override {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    address = "unix:path=" + (tmp / "bus");
    base::SpawnOptions opt;
    opt.pipeStdout = true;
    auto d = base::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                          "--print-address=1"},
                         opt);
    ASSERT_TRUE(d) << d.error().text();
    daemon = std::move(*d);
    auto line = daemon->readLine(base::testing::kHang, 4096);
    ASSERT_TRUE(line) << line.error().text();
  }
  void TearDown() override {
    if (daemon) {
      daemon->kill();
      (void)daemon->wait(base::testing::kHang);
    }
  }
};

TEST_F(LogindTest, InhibitorHeldWhileKeptAwake) {
  FakeLogin1 login1(address);
  ASSERT_TRUE(login1.ready());
  auto system = logindAssertions(address);
  {
    SleepAssertionManager m(*system);
    ASSERT_TRUE(m.setEnabled(true));
    EXPECT_TRUE(m.setEnabled(true));
    ASSERT_EQ(login1.calls(), std::vector<std::string>{"idle|Kelvane|Kelvane Keep-Awake|block"});
    EXPECT_TRUE(login1.stillHeld(0));
    EXPECT_FALSE(m.setEnabled(false));
    EXPECT_TRUE(login1.released(0));
    ASSERT_TRUE(m.setEnabled(true));
    ASSERT_EQ(login1.calls().size(), 2u);
    EXPECT_TRUE(login1.stillHeld(1));
  }
  EXPECT_TRUE(login1.released(1));
}

TEST_F(LogindTest, NoLogindRefuses) {
  auto system = logindAssertions(address);  // the bus is there, nobody owns the name
  SleepAssertionManager m(*system);
  EXPECT_FALSE(m.setEnabled(true));
  auto absent = logindAssertions("unix:path=" + (tmp / "none"));
  SleepAssertionManager n(*absent);
  EXPECT_FALSE(n.setEnabled(true));
}

TEST(PowerSummaryTest, FixtureTrees) {
  struct Supply {
    std::string name;
    std::map<std::string, std::string> files;
  };
  struct Case {
    std::string name;
    std::vector<Supply> supplies;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"desktop without battery", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"on mains", {{"AC", {{"type", "Mains"}, {"online", "1\n"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "80\n"}, {"status", "Charging"}}}},
       "接通电源 · 80%"},
      {"on battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "41"}, {"status", "Discharging"}}}},
       "电池供电 · 41%（外出建议接通电源）"},
      {"full battery still advised", {{"ADP1", {{"type", "Mains"}, {"online", "0"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "100"}}}},
       "电池供电 · 100%（外出建议接通电源）"},
      {"battery without capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, "电池供电"},
      {"mistyped capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "lots"}}}}, "接通电源"},
      {"state from the battery alone", {{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}, {"capacity", "60"}}}}, "接通电源 · 60%"},
      {"unknown state", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}, {"capacity", "60"}}}}, std::nullopt},
      {"first battery only", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "10"}}},
                              {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "90"}}}},
       "电池供电 · 10%（外出建议接通电源）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const Supply& s : c.supplies) {
      fs::create_directories(root / s.name);
      for (const auto& [f, v] : s.files) base::testing::writeFile(root / s.name + "/" + f, v);
    }
    EXPECT_EQ(powerSourceSummary(root.path()), c.want);
  }
  EXPECT_EQ(powerSourceSummary("/nonexistent/power_supply"), std::nullopt);
}

}  // namespace
}  // namespace kelvane
