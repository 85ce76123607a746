// The archive pool: instances per path, remembered passwords and failures, priority,
// cancellation and draining.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "arc/ArchivePool.h"
#include "tests/arc/arc_testutil.h"

namespace {

using arctest::W;
using pellarc::ArchivePool;
using pellarc::ArcResult;
using namespace std::chrono_literals;

// Fixture with two ZIPs in a fresh folder, one plain and one encrypted, each holding the same file
// of 8 bytes. A test takes leases from a pool of its own and learns from the result, the address
// behind a lease and the number of asks what the pool did. Where waiting matters, a thread blocks
// in Acquire while another lease is out, and the sleeps give it time to get there.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    arctest::MustRunIn(d_, "printf 'page one' > a.txt && zip -q plain.zip a.txt && zip -q -P secret locked.zip a.txt");
  }
  // The provider set by Provide holds a pointer to this fixture, so it is taken out before the
  // fixture goes away.
  void TearDown() override { pellarc::SetPasswordProvider(nullptr); }
  std::wstring Plain() const { return W(d_ / "plain.zip"); }
  std::wstring Locked() const { return W(d_ / "locked.zip"); }
  // Counts the asks; answers `answer`.
  void Provide(std::wstring answer) {
    pellarc::SetPasswordProvider([this, answer](const std::wstring&, int, std::wstring& pw) {
      ++asks_;
      pw = answer;
      return true;
    });
  }
  testsupport::TempDir d_;
  std::atomic<int> asks_{0};
};

// A capacity of 0 acts as 1: the second Acquire waits for the only lease to end and then gets the
// very same object.
TEST_F(Pool, CapacityZipIsOneAndTheSameInstanceComesBack) {
  ArchivePool pool(0);
  ArcResult r = ArcResult::Error;
  auto first = std::make_unique<ArchivePool::Lease>(pool.Acquire(Plain(), &r, nullptr, nullptr));
  ASSERT_EQ(r, ArcResult::Ok);
  ASSERT_TRUE(*first);
  pellarc::Archive* instance = first->get();
  std::atomic<bool> got{false};
  pellarc::Archive* second = nullptr;
  std::thread t([&] {
    auto lease = pool.Acquire(Plain(), nullptr, nullptr, nullptr);
    second = lease.get();
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got) << "the only instance is leased";
  first.reset();
  t.join();
  EXPECT_EQ(second, instance);
}

TEST_F(Pool, FourInstancesForSixHolders) {
  ArchivePool pool(4);
  std::mutex m;
  std::set<pellarc::Archive*> instances;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      ArcResult r;
      auto lease = pool.Acquire(Plain(), &r, nullptr, nullptr);
      if (r != ArcResult::Ok || !lease) return;
      pellarc::Buffer out;
      if (lease->Extract(lease->Entry(0).index, out, nullptr) == ArcResult::Ok && out.size == 8) ++ok;
      {
        std::lock_guard<std::mutex> lock(m);
        instances.insert(lease.get());
      }
      // The lease is still held here, so the holders overlap; without the pause one instance could
      // serve several threads in turn and the set would stay below four.
      std::this_thread::sleep_for(50ms);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(instances.size(), 4u);
}

TEST_F(Pool, FailedFirstOpenIsRememberedUntilPurge) {
  Provide(L"wrong");
  ArchivePool pool(2);
  ArcResult r;
  EXPECT_FALSE(pool.Acquire(Locked(), &r, nullptr, nullptr));
  EXPECT_EQ(r, ArcResult::WrongPassword);
  const int asked = asks_;
  EXPECT_EQ(asked, 5);
  // Even the right password gets the remembered result, since the path is not opened again.
  EXPECT_FALSE(pool.Acquire(Locked(), &r, L"secret", nullptr));
  EXPECT_EQ(r, ArcResult::WrongPassword);
  EXPECT_EQ(asks_, asked) << "no second open";
  pool.Purge(Locked());
  // Purge dropped the remembered failure. The given password fits, so the provider is not asked.
  auto lease = pool.Acquire(Locked(), &r, L"secret", nullptr);
  EXPECT_EQ(r, ArcResult::Ok);
  EXPECT_EQ(asks_, asked);
}

TEST_F(Pool, ProvidedPasswordOpensFurtherInstances) {
  Provide(L"secret");
  ArchivePool pool(2);
  ArcResult r1, r2;
  auto first = pool.Acquire(Locked(), &r1, nullptr, nullptr);
  ASSERT_EQ(r1, ArcResult::Ok);
  EXPECT_EQ(asks_, 1);
  pellarc::SetPasswordProvider(nullptr);
  auto second = pool.Acquire(Locked(), &r2, L"ignored", nullptr);  // a further instance
  ASSERT_EQ(r2, ArcResult::Ok);
  ASSERT_NE(first.get(), second.get());
  // The password kept from the first open wins over the one passed in, and no provider is left to
  // ask. The first lease is still held, which is what forces a second instance.
  EXPECT_EQ(second->EffectivePassword(), L"secret");
  pellarc::Buffer out;
  ASSERT_EQ(second->Extract(second->Entry(0).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "page one");
}

TEST_F(Pool, PriorityAcquirersGoFirst) {
  ArchivePool pool(1);
  auto held = std::make_unique<ArchivePool::Lease>(pool.Acquire(Plain(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(*held);
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(who);
  };
  std::thread ordinary([&] {
    auto lease = pool.Acquire(Plain(), nullptr, nullptr, nullptr);
    note("ordinary");
  });
  // Lets the ordinary waiter queue first, so that plain order of arrival would give the opposite
  // result.
  std::this_thread::sleep_for(50ms);
  std::thread priority([&] {
    // Has to exist before Acquire is called, as it is what raises the request.
    pellarc::ScopedAcquirePriority raise;
    auto lease = pool.Acquire(Plain(), nullptr, nullptr, nullptr);
    note("priority");
    std::this_thread::sleep_for(100ms);  // the instance is idle once more only after this
  });
  std::this_thread::sleep_for(100ms);
  held.reset();
  priority.join();
  ordinary.join();
  EXPECT_EQ(order, (std::vector<std::string>{"priority", "ordinary"}));
}

TEST_F(Pool, ProbeIsSeenWhileWaiting) {
  ArchivePool pool(1);
  auto held = pool.Acquire(Plain(), nullptr, nullptr, nullptr);
  std::atomic<bool> stop{false};
  pellarc::CancelProbe probe{[](const void* ctx) { return static_cast<const std::atomic<bool>*>(ctx)->load(); },
                             &stop};
  ArcResult r = ArcResult::Ok;
  std::chrono::steady_clock::time_point stopped, returned;
  std::thread t([&] {
    auto lease = pool.Acquire(Plain(), &r, nullptr, &probe);
    returned = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(100ms);
  stopped = std::chrono::steady_clock::now();
  stop = true;  // nothing wakes the waiter: only its own polling sees this
  t.join();
  EXPECT_EQ(r, ArcResult::Cancelled);
  EXPECT_LT(returned - stopped, 150ms);
  stop = true;
  // The only instance is still leased, but a probe that is already set ends the call with
  // Cancelled.
  EXPECT_FALSE(pool.Acquire(Plain(), &r, nullptr, &probe));
  EXPECT_EQ(r, ArcResult::Cancelled);
}

TEST_F(Pool, AcquiringDuringAPurgeGetsNothing) {
  ArchivePool pool(1);
  auto held = std::make_unique<ArchivePool::Lease>(pool.Acquire(Plain(), nullptr, nullptr, nullptr));
  std::thread purge([&] { pool.Purge(Plain()); });
  std::this_thread::sleep_for(100ms);
  ArcResult r = ArcResult::Ok;
  // This thread holds the lease that Purge waits for; if Acquire waited as well, neither would
  // end. It gives Error instead.
  EXPECT_FALSE(pool.Acquire(Plain(), &r, nullptr, nullptr));
  EXPECT_EQ(r, ArcResult::Error);
  held.reset();
  purge.join();
  auto again = pool.Acquire(Plain(), &r, nullptr, nullptr);
  EXPECT_EQ(r, ArcResult::Ok);
}

// A further instance that cannot be opened is retried once per slice, not in a busy loop,
// and the acquirer takes an instance as soon as one comes back.
TEST_F(Pool, FailingFurtherInstanceWaitsForAReturn) {
  ArchivePool pool(2);
  auto held = std::make_unique<ArchivePool::Lease>(pool.Acquire(Plain(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(*held);
  pellarc::Archive* instance = held->get();
  // The held instance was opened before this; a further one now finds text in place of a ZIP and
  // fails.
  testsupport::WriteText(d_ / "plain.zip", "no longer an archive");
  const int fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Watched only after the rewrite, so that the write's own open is not counted.
  ASSERT_GE(inotify_add_watch(fd, (d_ / "plain.zip").c_str(), IN_OPEN), 0);
  std::atomic<bool> done{false};
  std::atomic<int> opens{0};
  std::thread counter([&] {
    alignas(inotify_event) char buf[4096];
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      // The 10 ms timeout lets the loop look at done even when no event comes.
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        ++opens;
        // One read may return several events; each is a header followed by len bytes of name.
        at += ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len);
      }
    }
  });
  pellarc::Archive* got = nullptr;
  // The lease is a temporary that ends with this statement; got keeps just the address.
  std::thread waiter([&] { got = pool.Acquire(Plain(), nullptr, nullptr, nullptr).get(); });
  std::this_thread::sleep_for(300ms);
  held.reset();
  waiter.join();
  done = true;
  counter.join();
  close(fd);
  EXPECT_EQ(got, instance);
  EXPECT_GT(opens, 0);
  // 15 attempts in 300 ms is one every 20 ms; a busy loop would go far past 150.
  EXPECT_LT(opens, 150) << "about 15 attempts of a few opens each";
}

TEST_F(Pool, MissingFileAndNullResult) {
  ArchivePool pool(2);
  ArcResult r;
  EXPECT_FALSE(pool.Acquire(W(d_ / "missing.zip"), &r, nullptr, nullptr));
  EXPECT_EQ(r, ArcResult::Error);
  EXPECT_TRUE(pool.Acquire(Plain(), nullptr, nullptr, nullptr));
}

// The lease is held for 12 seconds: the drain writes a line at 5 and at 10 seconds.
TEST_F(Pool, DrainWaitsForLeasesAndSaysSo) {
  auto pool = std::make_unique<ArchivePool>(1);
  std::atomic<bool> leased{false};
  std::thread holder([&] {
    auto lease = pool->Acquire(Plain(), nullptr, nullptr, nullptr);
    leased = true;
    std::this_thread::sleep_for(12s);
  });
  while (!leased) std::this_thread::sleep_for(1ms);
  const std::string err = arctest::CaptureStderr([&] { pool->PurgeAll(); });
  holder.join();
  const std::string path = (d_ / "plain.zip").string();
  // At 12 seconds the lease ends before a third line could be due at 15, so the text is compared
  // whole.
  EXPECT_EQ(err, "[PellArc] drain stuck 5s inFlight=1 opening=0 " + path + "\n" +
                     "[PellArc] drain stuck 10s inFlight=1 opening=0 " + path + "\n");
}

}  // namespace
