/*
 * Exercises a Relay from start to shutdown: opening its data folder, saving changes, ending
 * sessions and devices, presence, pairing codes, attempt limits and the folder lock. A test opens
 * a relay on a temporary folder, or on an empty path to stay in memory, calls its methods and then
 * compares the answers, db and relay.json. The add and New calls wait for their write, so the file
 * can be read right after them, while the stage calls return earlier and leave the waiting to the
 * test. Commit tests put a gate into the writer to decide when a write runs and whether it fails.
 * Presence runs only when a test ticks it, and a restart means destroying the first relay before
 * opening the second, since the folder lock lasts as long as its owner.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/e2e.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/testing.h"
#include "relay/accounts.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/jobs.h"
#include "relay/routes.h"

namespace relay {
namespace {

using base::testing::modeOf;
using base::testing::readFile;
using base::testing::TempDir;
using base::testing::writeFile;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Has the form a marker name needs, 64 lower-case characters; the malformed names below miss it by
// case or by one character.
const std::string kHashA(64, 'a');

// The presence task stays off, so a device's status moves only when the test itself calls for it.
// A failed start is recorded here and gives null, so a caller whose start may fail asserts the
// pointer before using it.
std::unique_ptr<Relay> open(const std::string& dir, base::Clock& clock = base::Clock::system()) {
  auto r = NewRelay(dir, clock, false);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

// A relay that does start is destroyed on return, which frees the folder lock, so the same folder
// can be tried again at once. The start still has its effects on the folder.
std::string startError(const std::string& dir) {
  auto r = NewRelay(dir, base::Clock::system(), false);
  return r ? std::string("started") : r.error().text();
}

bool tempFilesLeft(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".relay-") && e.path().extension() == ".tmp") return true;
  return false;
}

TEST(NewRelay, FreshFolderStartsEmptyAndFirstChangeCreatesFile) {
  TempDir tmp;
  std::string dir = tmp / "a/b/data";
  auto r = open(dir);
  ASSERT_TRUE(r);
  // Both the data folder and the missing parents above it are made private, not just the last
  // level.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  // Starting writes nothing; the file appears with the first commit.
  EXPECT_FALSE(fs::exists(dir + "/relay.json"));
  EXPECT_TRUE(r->db.Users.empty());

  auto tok = r->addAccount("bob", "secret", true);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->size(), 32u);
  EXPECT_EQ(modeOf(dir + "/relay.json"), 0600u);
  std::string text = readFile(dir + "/relay.json");
  // The file is byte for byte the encoding of memory, so a test may compare either one.
  EXPECT_EQ(text, encodeDB(r->db));
  // The first newline is also the last character: the JSON takes a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Sessions are keyed by the hash of the token, so the plain token is known only from what
  // addAccount returned.
  EXPECT_EQ(r->db.Sessions.at(hashToken(*tok)), "bob");
  EXPECT_EQ(r->db.Users.at("bob").Hash, hashPass("secret", r->db.Users.at("bob").Salt));
}

TEST(NewRelay, ExistingFolderKeepsItsMode) {
  TempDir tmp;
  std::string dir = tmp / "d";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto r = open(dir);
  // 0700 applies to folders the relay creates; one that was there keeps the mode its owner chose.
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST(NewRelay, SurvivesRestart) {
  TempDir tmp;
  std::string session, device;
  {
    // The scope matters: the first relay must be gone, and its lock with it, before the second
    // open below, which would otherwise be refused.
    auto r = open(tmp.path());
    ASSERT_TRUE(r->addAccount("bob", "secret", false));
    session = r->NewSession("bob");
    device = r->NewDevice("bob", "mac");
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(device.empty());
  }
  auto r = open(tmp.path());
  EXPECT_TRUE(r->db.Users.contains("bob"));
  EXPECT_EQ(r->db.Sessions.at(hashToken(session)), "bob");
  EXPECT_EQ(r->db.Devices.at(hashToken(device)), (Device{"bob", "mac"}));
}

TEST(NewRelay, RefusesBadFiles) {
  TempDir tmp;
  std::string file = tmp / "relay.json";
  writeFile(file, "{not json");
  EXPECT_TRUE(startError(tmp.path()).starts_with(file + " 损坏：")) << startError(tmp.path());
  // This parses as JSON, so it gets the message for incomplete data, while unparsable text gets
  // one naming the file. A users key set to null is refused, yet the empty object below, with no
  // keys at all, starts.
  writeFile(file, R"({"users":null})");
  EXPECT_EQ(startError(tmp.path()), "中继数据不完整");
  writeFile(file, "{}");
  EXPECT_EQ(startError(tmp.path()), "started");
  // A file that cannot be read as one (here a folder) is a start error too.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_NE(startError(tmp.path()), "started");
}

TEST(NewRelay, InMemoryRelayWritesNothing) {
  auto r = open("");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  // An empty path is what marks a relay without a file; its commits are answered at once, so
  // addAccount returns here without a writer's help.
  EXPECT_TRUE(r->path.empty());
  EXPECT_TRUE(r->db.Users.contains("bob"));
}

// A temporary made as the writers make theirs ("<prefix>XXXXXX.tmp", mode 0600), as a kill
// during a write leaves it.
std::string leftover(const std::string& dir, const std::string& prefix) {
  // mkstemps replaces the six X in place, so tmpl ends up holding the real name. The 4 is the
  // length of the ".tmp" suffix it must leave alone.
  std::string tmpl = dir + "/" + prefix + "XXXXXX.tmp";
  int fd = ::mkstemps(tmpl.data(), 4);
  EXPECT_GE(fd, 0) << tmpl;
  EXPECT_EQ(::write(fd, "{}", 2), 2);
  ::close(fd);
  return tmpl;
}

// The copies that killed writes of relay.json, bug-reports.json and screenshots left are
// removed at start; anything else of the data folder stays, and a relay that finds the folder
// locked removes nothing (the owner may be writing).
TEST(NewRelay, StartRemovesTheTemporariesOfKilledWrites) {
  TempDir tmp;
  const std::string dir = tmp.path(), shots = tmp / "bug-screenshots";
  fs::create_directory(shots);
  std::vector<std::string> gone;
  {
    auto owner = open(dir);
    ASSERT_TRUE(owner->addAccount("bob", "secret", false));
    // Made while the owner runs, so after its own start-up removal; otherwise that start would
    // already have taken them and the refused start would prove nothing.
    gone = {leftover(dir, ".relay-"), leftover(dir, ".relay-"), leftover(dir, ".bug-reports-"), leftover(shots, ".shot-")};
    EXPECT_NE(startError(dir).find("正被另一个 orvik 进程使用"), std::string::npos);
    for (const auto& f : gone) EXPECT_TRUE(fs::exists(f)) << f;
  }
  // Near misses of the pattern: "notes" has five characters instead of six, one name has something
  // after the suffix, one has something before the prefix, and two carry the prefix of the other
  // folder. The last is a real data file.
  const std::vector<std::string> kept = {tmp / ".relay-notes.tmp", tmp / ".relay-abcdef.tmp.bak", tmp / "x.relay-abcdef.tmp",
                                         tmp / ".shot-abcdef.tmp", shots + "/.relay-abcdef.tmp", tmp / "bug-reports.json"};
  for (const auto& f : kept) writeFile(f, "keep");
  // "folder" and "linkxx" do have six characters, so these two match by name and stay only because
  // they are not regular files.
  fs::create_directory(tmp / ".relay-folder.tmp");
  fs::create_symlink(tmp / "relay.json", tmp / ".relay-linkxx.tmp");
  auto r = open(dir);
  for (const auto& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(readFile(f), "keep") << f;
  EXPECT_TRUE(fs::is_directory(tmp / ".relay-folder.tmp"));
  EXPECT_TRUE(fs::is_symlink(tmp / ".relay-linkxx.tmp"));
  EXPECT_TRUE(r->db.Users.contains("bob"));
}

TEST(Revocations, MalformedMarkersStopTheStart) {
  const std::string upper(64, 'A');
  const std::string shortHash(63, 'a');
  struct Case {
    std::string name;
    bool asDir;
  } cases[] = {{".revoked-" + upper, false}, {".revoked-" + shortHash, false}, {".revoked-" + kHashA, true}};
  for (const auto& c : cases) {
    // A new folder for each case, so that a marker left by one cannot be what stops the next.
    TempDir tmp;
    writeFile(tmp / "relay.json", "{}");
    if (c.asDir)
      fs::create_directory(tmp / c.name);
    else
      writeFile(tmp / c.name, "");
    EXPECT_EQ(startError(tmp.path()), "注销记录损坏，请检查中继数据目录") << c.name;
  }
  TempDir tmp;
  writeFile(tmp / "relay.json", "{}");
  // The name is valid and the link leads to a regular file, so a check that followed links would
  // accept it. The entry itself has to be a regular file.
  fs::create_symlink(tmp / "relay.json", tmp / (".revoked-" + kHashA));
  EXPECT_EQ(startError(tmp.path()), "注销记录损坏，请检查中继数据目录");
}

TEST(Revocations, MarkerEndsSessionAndIsDeleted) {
  TempDir tmp;
  std::string keep, gone;
  {
    auto r = open(tmp.path());
    keep = r->NewSession("bob");
    gone = r->NewSession("bob");
  }
  std::string marker = tmp / (".revoked-" + hashToken(gone));
  writeFile(marker, "");
  writeFile(tmp / ".relay-abc123.tmp", "partial");
  auto r = open(tmp.path());
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(gone)));
  EXPECT_TRUE(r->db.Sessions.contains(hashToken(keep)));
  EXPECT_FALSE(fs::exists(marker));
  // Looking at memory alone is not enough: with the marker deleted, a hash still in the file would
  // bring the session back at the next start.
  EXPECT_EQ(readFile(tmp / "relay.json").find(hashToken(gone)), std::string::npos);
  // The temporary of an interrupted commit is no marker: the start removes it as a leftover.
  EXPECT_FALSE(fs::exists(tmp / ".relay-abc123.tmp"));
}

TEST(Revocations, MarkerWithoutFileStopsTheStart) {
  TempDir tmp;
  writeFile(tmp / (".revoked-" + kHashA), "");
  // A marker with no relay.json beside it is no fresh folder, so the relay refuses to start rather
  // than begin empty.
  EXPECT_NE(startError(tmp.path()), "started");
}

TEST(Revocations, RecordedMarkerIsPrivateAndExclusive) {
  TempDir tmp;
  auto r = open(tmp.path());
  std::lock_guard lk(r->mu);
  ASSERT_TRUE(r->recordRevocation(kHashA));
  EXPECT_EQ(modeOf(tmp / (".revoked-" + kHashA)), 0600u);
  // A second marker for the same hash is an error, not an overwrite: creation is exclusive.
  EXPECT_FALSE(r->recordRevocation(kHashA));
}

TEST(Accounts, NameAndPasswordRules) {
  auto r = open("");
  // The limits are tested from both sides: 33 characters fail here and 32 pass below, a password
  // of 5 fails and one of 6 passes.
  for (auto [name, pass] : std::initializer_list<std::pair<std::string, std::string>>{
           {std::string(33, 'a'), "secret"}, {"a.b", "secret"}, {"a b", "secret"}, {"", "secret"}, {"bob", "12345"}}) {
    auto t = r->addAccount(name, pass, true);
    ASSERT_FALSE(t.has_value()) << name;
    EXPECT_EQ(t.error().text(), "用户名只能是字母数字（1–32），密码至少 6 位");
  }
  ASSERT_TRUE(r->addAccount(std::string(32, 'a'), "123456", false));
  auto again = r->addAccount(std::string(32, 'a'), "123456", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "用户已存在");
  // One user: neither the refused names nor the repeated one left a record behind.
  EXPECT_EQ(r->db.Users.size(), 1u);
}

TEST(Accounts, FailedWriteChangesNothing) {
  TempDir tmp;
  auto r = open(tmp.path());
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  std::string device = r->NewDevice("bob", "mac");
  DB before = r->db;
  // A folder where the file should go makes every rename fail.
  fs::remove(tmp / "relay.json");
  // rename cannot put a file over a folder. The old file is removed first because a folder cannot
  // be created under its name.
  fs::create_directories(tmp / "relay.json/x");

  auto t = r->addAccount("amy", "secret", true);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(isSaveError(t.error()));
  EXPECT_EQ(t.error().text(), "中继无法保存变更，请检查数据目录和磁盘空间");
  // NewSession and NewDevice have no error to return, so an empty token is how their callers learn
  // of a failed commit.
  EXPECT_EQ(r->NewSession("bob"), "");
  EXPECT_EQ(r->NewDevice("bob", "mac"), "");
  EXPECT_EQ(r->db, before);
  // The old device token is dropped only once its replacement is on disk, which never happened
  // here.
  EXPECT_TRUE(r->db.Devices.contains(hashToken(device)));
  EXPECT_FALSE(tempFilesLeft(tmp.path()));
}

// Holds each write of the writer at its gate until the test lets it through, and fails the
// writes it is told to (counted from 1), before or after their rename.
struct WriteGate {
  std::mutex m;
  std::condition_variable cv;
  // arrived numbers the writes as they reach the gate; released is the highest number allowed
  // through, not a count of permits.
  int arrived = 0, released = 0;
  std::set<int> failBefore, failAfterRename;

  // Called twice for a write that gets as far as its rename. Only the first call counts and
  // blocks. The second can use arrived as its own number because a single writer finishes one
  // write before starting the next: with failAfterRename = {1}, write 1 sets arrived to 1, passes,
  // and is then failed by the second call.
  bool pass(bool renamed) {
    std::unique_lock lk(m);
    if (renamed) return !failAfterRename.contains(arrived);
    int n = ++arrived;
    cv.notify_all();
    // After release(1), write 1 goes on, but write 2 arrives with n = 2 and waits until released
    // reaches 2.
    cv.wait(lk, [&] { return released >= n; });
    return !failBefore.contains(n);
  }
  // The count only grows, so this returns at once when write n has already arrived. A failed
  // assertion leaves this helper, not the test that called it.
  void waitArrived(int n) {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, base::testing::kHang, [&] { return arrived >= n; }));
  }
  void release(int n) {
    std::lock_guard lk(m);
    released = n;
    cv.notify_all();
  }
};

// Lets every write through when the test ends, before the relay's writer is joined.
struct LetGo {
  WriteGate& g;
  ~LetGo() { g.release(std::numeric_limits<int>::max()); }
};

// Can be called while the writer works: the rename swaps in a finished file, so a reader gets the
// old state or the new one, never a part.
DB onDisk(const std::string& dir) {
  DB d;
  EXPECT_TRUE(decodeDB(readFile(dir + "/relay.json"), d).has_value());
  return d;
}

// A write that fails fails every commit of its batch and every one queued while it ran (made
// on top of it); memory is put back as the file holds it, a replaced device keeps its token, a
// session ended meanwhile stays ended, and the next commit goes through.
TEST(Commits, AFailedWriteFailsItsBatchAndWhatQueuedBehindIt) {
  TempDir tmp;
  WriteGate gate;
  auto r = open(tmp.path());
  // Order of declaration matters: locals are destroyed in reverse, so letGo opens the gate before
  // r joins its writer, which might be blocked there, and gate outlives both.
  LetGo letGo{gate};
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  std::string mac = r->NewDevice("bob", "mac");
  std::string ended = r->NewSession("bob");
  gate.failBefore = {2};
  // Set after the setup commits, which have waited for their writes, so numbering starts below:
  // the first staged session is write 1.
  r->writeGate = [&gate](bool renamed) { return gate.pass(renamed); };
  LinkHandle macLink;
  {
    std::lock_guard lk(r->mu);
    // Stands for a request running under the old device token, to show later that a failed
    // replacement does not cut it off.
    macLink = r->link(hashToken(mac));
  }

  Staged first = r->stageSession("bob");
  // Write 1 must already be at the gate; otherwise the commits below could join its batch and
  // succeed with it.
  gate.waitArrived(1);
  // Queued during write 1, so written together as write 2, which fails.
  Staged second = r->stageSession("bob");
  Staged device = r->stageDevice("bob", "mac");
  // stageAccount takes a finished record, so made-up salt and hash do and no password hashing is
  // needed.
  auto account = r->stageAccount("amy", User{"salt", "hash"}, true);
  ASSERT_TRUE(account.has_value());
  SavingPtr logout;
  {
    std::lock_guard lk(r->mu);
    EXPECT_TRUE(r->db.Devices.contains(hashToken(mac)));  // valid until its successor is on disk
    // A logout in its bare form: change db in place and commit under the same hold of mu.
    r->db.Sessions.erase(hashToken(ended));
    logout = r->commit();
  }
  // db holds two tokens for mac at this moment, the old one and the staged one, yet the user sees
  // one device.
  EXPECT_EQ(base::json::encode(me(*r, "bob").body), "{\"user\":\"bob\",\"devices\":[{\"name\":\"mac\",\"online\":false}]}");
  gate.release(1);
  EXPECT_TRUE(first.saving->wait());
  gate.waitArrived(2);
  Staged behind = r->stageSession("bob");  // queued while write 2 runs
  gate.release(std::numeric_limits<int>::max());

  for (const SavingPtr& s : {second.saving, device.saving, account->saving, logout, behind.saving}) {
    auto out = s->wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(isSaveError(out.error()));
  }
  {
    std::lock_guard lk(r->mu);
    // After the failure memory equals the file, less the ended session. Its removal was in the
    // failed batch, so the file may still list it; the erase on this copy does nothing if it does
    // not.
    DB expected = onDisk(tmp.path());
    EXPECT_TRUE(expected.Sessions.contains(hashToken(first.token)));
    expected.Sessions.erase(hashToken(ended));
    EXPECT_EQ(r->db, expected);
    EXPECT_TRUE(r->db.Devices.contains(hashToken(mac)));
    EXPECT_FALSE(r->db.Users.contains("amy"));
  }
  EXPECT_FALSE(macLink.cancel->fired());
  EXPECT_FALSE(tempFilesLeft(tmp.path()));

  std::string next = r->NewSession("bob");
  ASSERT_FALSE(next.empty());
  // This commit writes the whole of memory, so the removal of the ended session reaches the disk
  // with it although its own commit failed.
  EXPECT_EQ(onDisk(tmp.path()), r->db);
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(ended)));
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(second.token)));
  macLink.release();
}

// A write whose rename went through but whose folder sync failed is answered as failed, and
// the writer writes memory back over it without waiting for another commit.
TEST(Commits, AFailureAfterTheRenameIsWrittenBack) {
  TempDir tmp;
  WriteGate gate;
  auto r = open(tmp.path());
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  gate.failAfterRename = {1};
  // Opened before the gate is installed, so nothing blocks here and only the result after the
  // rename is forced.
  gate.release(std::numeric_limits<int>::max());
  r->writeGate = [&gate](bool renamed) { return gate.pass(renamed); };
  // The renamed file already contains this session, but the caller is told it failed and gets no
  // token.
  EXPECT_EQ(r->NewSession("bob"), "");
  // The write that puts the file right belongs to no caller's commit, so there is no Saving to
  // wait for and the test polls. Holding mu keeps db still during the comparison.
  auto matches = [&] {
    std::lock_guard lk(r->mu);
    return onDisk(tmp.path()) == r->db;
  };
  for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; !matches() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(matches());
  // Equality alone would also hold if memory had taken over the failed session; memory must be the
  // side that won.
  EXPECT_TRUE(r->db.Sessions.empty());
  ASSERT_FALSE(r->NewSession("bob").empty());
  EXPECT_EQ(onDisk(tmp.path()).Sessions.size(), 1u);
}

// A wait for a commit goes on to the real outcome when its coroutine is cancelled meanwhile.
TEST(Commits, ACancelledWaitStillGetsTheOutcome) {
  Saving saving;
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::optional<base::Result<void>> got;
  auto wait = [&saving, &got]() -> asio::awaitable<void> { got = co_await saving.done(); };
  asio::co_spawn(ioc, wait(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Runs the coroutine up to its wait inside done(), so that the cancellation below meets a wait
  // in progress.
  ioc.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  // The cancellation neither resumed the coroutine nor gave it a made-up outcome.
  EXPECT_FALSE(got.has_value());
  saving.finish({});
  ioc.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
}

// Commits from many threads at once: each one answered is on disk and stays there (a later
// write never puts an earlier state back), fewer writes than commits, the file ends as memory.
TEST(Commits, ConcurrentCommitsKeepTheLatestOnDisk) {
  TempDir tmp;
  // Declared before r so that it outlives the writer thread, which counts into it.
  std::atomic<int> writes{0};
  auto r = open(tmp.path());
  r->writeGate = [&writes](bool renamed) {
    // The gate is called again after the rename; counting only the first call gives one per write.
    if (!renamed) ++writes;
    return true;
  };
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> lost{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) {
        std::string token = r->NewSession("u" + std::to_string(t));
        if (token.empty()) ++lost;
        mine.push_back(hashToken(token));
        DB d = onDisk(tmp.path());
        // Checks the thread's earlier tokens again, not just the newest: a later write made from
        // an older snapshot would drop one of them.
        for (const auto& h : mine) lost += !d.Sessions.contains(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(r->db.Sessions.size(), size_t{kThreads * kEach});
  EXPECT_EQ(onDisk(tmp.path()), r->db);
  // 8 threads with 25 commits each make 200. Fewer writes show that commits arriving during a
  // write shared the next one.
  EXPECT_LT(writes, kThreads * kEach);
}

TEST(Devices, PairingSameNameAgainReplacesTheToken) {
  auto r = open("");
  std::string first = r->NewDevice("bob", "mac");
  // Same device name under another user, the control for this test: replacing bob's mac must leave
  // amy's token and her queue alone.
  std::string other = r->NewDevice("amy", "mac");
  LinkHandle live;
  {
    std::lock_guard lk(r->mu);
    live = r->link(hashToken(first));
    // Puts mac online and creates its status block, so there is live state to clear.
    r->touch("bob", "mac");
    r->hubOf("bob").blocks["mac/files/list"] = "@mac/files/list text x\n";
    r->hubOf("bob").order.push_back("mac/files/list");
    r->hubOf("bob").retired["mac"] = std::make_shared<Signal>();
    Job pending;
    pending.ID = "j1";
    ASSERT_TRUE(jobQueue(*r, r->hubOf("bob"), "mac")->tryPush(pending));
    ASSERT_TRUE(jobQueue(*r, r->hubOf("amy"), "mac")->tryPush(pending));
  }
  // Keeps its own reference to the signal, so it can be examined after the pairing whatever
  // becomes of the map entry.
  auto retired = r->hubOf("bob").retired["mac"];
  std::string second = r->NewDevice("bob", "mac");
  ASSERT_FALSE(second.empty());
  int named = 0;
  // Adds 1 for each matching record; a replacement that merely added a token would give 2.
  for (const auto& [h, d] : r->db.Devices) named += d == Device{"bob", "mac"};
  EXPECT_EQ(named, 1);
  EXPECT_FALSE(r->db.Devices.contains(hashToken(first)));
  EXPECT_TRUE(r->db.Devices.contains(hashToken(second)));
  EXPECT_TRUE(r->db.Devices.contains(hashToken(other)));
  EXPECT_TRUE(live.cancel->fired());
  EXPECT_TRUE(retired->fired());

  hub& h = r->hubOf("bob");
  // The old device's content block is gone and only its status remains, now offline.
  EXPECT_EQ(h.order, std::vector<std::string>{"mac/_/status"});
  EXPECT_EQ(h.blocks.at("mac/_/status"), "@mac/_/status text offline\n");
  // The entry is removed, not set to false as it is for a device that merely went silent.
  EXPECT_FALSE(h.online.contains("mac"));
  {
    std::lock_guard lk(r->mu);
    EXPECT_FALSE(jobQueue(*r, h, "mac")->tryPop());  // the old device's pending job is dropped
    EXPECT_TRUE(jobQueue(*r, r->hubOf("amy"), "mac")->tryPop());
  }
  live.release();
  EXPECT_TRUE(r->links.empty());
}

TEST(Presence, SilentDeviceGoesOfflineAndComesBack) {
  base::FakeClock clock;
  auto r = open("", clock);
  {
    std::lock_guard lk(r->mu);
    r->touch("bob", "mac");
  }
  hub& h = r->hubOf("bob");
  EXPECT_EQ(h.blocks.at("mac/_/status"), "@mac/_/status text online\n");
  // Exactly 45 seconds of silence is still online; the limit has to be passed, as the next second
  // shows.
  clock.advance(std::chrono::seconds(45));
  r->presenceTick();
  EXPECT_TRUE(h.online.at("mac"));
  clock.advance(std::chrono::seconds(1));
  r->presenceTick();
  EXPECT_FALSE(h.online.at("mac"));
  EXPECT_EQ(h.blocks.at("mac/_/status"), "@mac/_/status text offline\n");
  {
    std::lock_guard lk(r->mu);
    r->touch("bob", "mac");
  }
  EXPECT_EQ(h.blocks.at("mac/_/status"), "@mac/_/status text online\n");
  // Going offline and back rewrites the one status block under its key instead of adding blocks to
  // the order.
  EXPECT_EQ(h.order.size(), 1u);
}

TEST(Links, RevokeCancelsEveryRequestOfTheToken) {
  auto r = open("");
  LinkHandle a, b, c;
  {
    std::lock_guard lk(r->mu);
    a = r->link("h1");
    b = r->link("h1");
    c = r->link("h2");
    r->revoke("h1");
  }
  EXPECT_TRUE(a.cancel->fired());
  EXPECT_TRUE(b.cancel->fired());
  EXPECT_FALSE(c.cancel->fired());
  a.release();
  // revoke fires the signals but leaves the registrations; each request takes out its own on
  // release, so one of the two is still here.
  EXPECT_EQ(r->links.at("h1").size(), 1u);
  b.release();
  c.release();
  // release fires the signal too, even though h2 was never revoked. The check that c was untouched
  // therefore has to come before it.
  EXPECT_TRUE(c.cancel->fired());
  EXPECT_TRUE(r->links.empty());
}

// Which waiting requests are running, by user-supplied name.
struct Waiters {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> running;
  std::set<std::string> ended;

  // cond runs with m held, so it may read the sets directly but must not lock m itself. False
  // means the time ran out.
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, base::testing::kHang, cond);
  }
};

struct markEnded {
  Waiters& w;
  std::string name;
  // Runs however the handler ends, by return or by an exception from a cancelled wait, so a name
  // in ended means its coroutine is over.
  ~markEnded() {
    std::lock_guard lk(w.m);
    w.running.erase(name);
    w.ended.insert(name);
    w.cv.notify_all();
  }
};

asio::awaitable<void> hWait(Waiters& ws, base::Request& req, base::ResponseWriter& w) {
  std::string name = req.query("name").value_or("");
  markEnded mark{ws, name};
  {
    std::lock_guard lk(ws.m);
    ws.running.insert(name);
    ws.cv.notify_all();
  }
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
  // Cancellation makes this wait throw, which skips the failure answer and unwinds through mark.
  // Only a request left alone for the full thirty seconds gets past it.
  co_await t.async_wait(asio::use_awaitable);
  fail(w, 500, "not cancelled");
}

// A logout ends the live requests of its session on a real server; other sessions go on.
TEST(Revoke, LogoutEndsOnlyThatSessionsRequests) {
  std::unique_ptr<Relay> r = std::move(*NewRelay("", base::Clock::system(), false));
  std::string a = r->NewSession("bob");
  std::string b = r->NewSession("bob");
  Waiters ws;
  {
    base::Router mux;
    mux.handle("GET /wait", user(*r, [&ws](base::Request& req, base::ResponseWriter& w, const std::string&) {
                 return hWait(ws, req, w);
               }));
    mux.handle("POST /api/logout", Handler(*r));
    base::IoThreads io(2);
    base::HttpServer server(io, mux.handler());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    uint16_t port = server.port();

    // The client call blocks until its answer comes, so both waiting requests get threads of their
    // own and the test stays free to log out.
    auto waitA = std::async(std::launch::async, [&] { return base::e2e::http(port, "GET", "/wait?name=a", "", base::e2e::bearerHeader(a)); });
    auto waitB = std::async(std::launch::async, [&] { return base::e2e::http(port, "GET", "/wait?name=b", "", base::e2e::bearerHeader(b)); });
    // Both handlers must be running first; a logout before that would have no live request to end.
    ASSERT_TRUE(ws.waitFor([&] { return ws.running.size() == 2; }));
    {
      std::lock_guard lk(r->mu);
      EXPECT_EQ(r->links.size(), 2u);
    }
    auto out = base::e2e::http(port, "POST", "/api/logout", "", base::e2e::bearerHeader(a));
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    ASSERT_TRUE(ws.waitFor([&] { return ws.ended.contains("a"); }));
    EXPECT_TRUE(ws.running.contains("b"));
    // The token is refused for new requests as well, not just cut off from the running one.
    EXPECT_EQ(base::e2e::http(port, "GET", "/wait?name=c", "", base::e2e::bearerHeader(a)).status, 401);
    {
      std::lock_guard lk(r->mu);
      EXPECT_FALSE(r->links.contains(hashToken(a)));
      EXPECT_TRUE(r->links.contains(hashToken(b)));
    }
    // b's request is still on its timer, so the server is stopped before the client futures are
    // collected.
    server.stop();
    waitA.get();
    waitB.get();
    io.stop();
  }
  // b was never logged out, so its link went through the ordinary release when its request ended.
  EXPECT_TRUE(r->links.empty());
}

TEST(Pairing, CodeForm) {
  auto r = open("");
  std::string code = r->newPairCode("bob");
  EXPECT_EQ(code.size(), 24u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Pending codes are keyed by the code as handed out, unlike tokens, which are looked up by hash.
  EXPECT_EQ(r->pairs.at(code).user, "bob");
}

TEST(Attempts, TenPassEleventhRefusedUntilTheWindowClears) {
  base::FakeClock clock;
  auto r = open("", clock);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r->limitedClient("1.2.3.4")) << i;
  EXPECT_TRUE(r->limitedClient("1.2.3.4"));
  // The count is kept per client, so another one is not affected by the refusal.
  EXPECT_FALSE(r->limitedClient("5.6.7.8"));
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(r->limitedClient("1.2.3.4"));
  // Now 120 seconds after the first ten and 61 after the refused try, so the 60-second window is
  // empty whether or not refused tries count.
  clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(r->limitedClient("1.2.3.4"));
}

TEST(Attempts, ClientsGoneQuietAreForgotten) {
  base::FakeClock clock;
  auto r = open("", clock);
  constexpr int kClients = 1000;
  for (int i = 0; i < kClients; ++i) r->limitedClient("10.0.0." + std::to_string(i));
  // The names are only map keys. Nothing has aged yet, so the 1000 clients are all still held.
  EXPECT_EQ(r->logins.size(), size_t{kClients});
  clock.advance(std::chrono::seconds(30));
  r->limitedClient("1.2.3.4");
  clock.advance(std::chrono::seconds(31));
  EXPECT_FALSE(r->limitedClient("5.6.7.8"));
  // Only the clients with an attempt inside the window are still counted.
  EXPECT_EQ(r->logins.size(), 2u);
  EXPECT_TRUE(r->logins.contains("1.2.3.4"));
}

TEST(DataLock, SecondOwnerIsRefusedAndChangesNothing) {
  TempDir tmp;
  auto r = open(tmp.path());
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  std::string before = readFile(tmp / "relay.json");
  // Both relays live in this one process, so the lock has to conflict between two opens of the
  // folder, not just between processes.
  std::string err = startError(tmp.path());
  EXPECT_NE(err.find("正被另一个 orvik 进程使用"), std::string::npos) << err;
  EXPECT_EQ(readFile(tmp / "relay.json"), before);
  // Destroying the owner is what frees the folder for the next start.
  r.reset();
  EXPECT_EQ(startError(tmp.path()), "started");
}

}  // namespace
}  // namespace relay
