#include "menubar/core/account_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/files.h"
#include "base/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

const std::string kServer = "http://127.0.0.1:8787";

std::string keyOf(std::string_view server, std::string_view user) {
  std::string k(server);
  k.push_back('\0');
  k += user;
  return base::sha256Hex(k);
}

std::string earlierName(std::string_view server) {
  std::string l = base::base64Encode(server);
  for (char& c : l)
    if (c == '/') c = '_';
  return l;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(AccountDirectory, CurrentAndEarlierLayouts) {
  TempDir tmp;
  const std::string base = tmp / "Kelvane";
  const std::string current = base + "/accounts-v2/" + keyOf(kServer, "alice");
  EXPECT_EQ(keyOf(kServer, "alice").size(), 64u);

  EXPECT_EQ(accountDirectory(base, kServer, "alice"), current);
  EXPECT_FALSE(fs::exists(base));
  EXPECT_NE(accountDirectory(base, "http://localhost:8787", "alice"), current);
  EXPECT_NE(accountDirectory(base, kServer, "alice "), current);

  // The earlier layout is used in place while no current home exists.
  const std::string earlier = base + "/" + earlierName(kServer) + "/alice";
  fs::create_directories(earlier);
  EXPECT_EQ(accountDirectory(base, kServer, "alice"), earlier);
  EXPECT_EQ(accountDirectory(base, kServer, "Alice"), base + "/accounts-v2/" + keyOf(kServer, "Alice"));
  EXPECT_EQ(accountDirectory(base, kServer, ".."), base + "/accounts-v2/" + keyOf(kServer, ".."));
  EXPECT_FALSE(fs::exists(base + "/accounts-v2"));
  fs::create_directories(current);
  EXPECT_EQ(accountDirectory(base, kServer, "alice"), current);
}

TEST(AccountDirectory, EarlierEntriesThatAreNotFolders) {
  // An address whose base64 form holds "/".
  const std::string server = "http://localhost:9/??";
  ASSERT_NE(base::base64Encode(server).find('/'), std::string::npos);
  struct Case {
    std::string name;
    std::function<void(const std::string& base)> make;
    bool earlier;
  } cases[] = {
      {"folder with _ for /", [&](const std::string& b) { fs::create_directories(b + "/" + earlierName(server) + "/bob"); }, true},
      {"relay entry a file", [&](const std::string& b) { writeFile(b + "/" + earlierName(server), "x"); }, false},
      {"user entry a file", [&](const std::string& b) { writeFile(b + "/" + earlierName(server) + "/bob", "x"); }, false},
      {"user entry a link to a folder",
       [&](const std::string& b) {
         fs::create_directories(b + "/elsewhere");
         fs::create_directories(b + "/" + earlierName(server));
         fs::create_directory_symlink(b + "/elsewhere", b + "/" + earlierName(server) + "/bob");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string base = tmp / "K";
    fs::create_directories(base);
    c.make(base);
    std::string want = c.earlier ? base + "/" + earlierName(server) + "/bob" : base + "/accounts-v2/" + keyOf(server, "bob");
    EXPECT_EQ(accountDirectory(base, server, "bob"), want) << c.name;
  }
}

TEST(PairingFile, SaveAndLoad) {
  TempDir tmp;
  const std::string home = tmp / "Kelvane/accounts-v2/k";
  Pairing p{kServer, "dtok", "mac1"};
  ASSERT_TRUE(savePairing(p, home));
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(tmp / "Kelvane"), 0700u);
  EXPECT_EQ(modeOf(home + "/agent.json"), 0600u);
  auto text = base::files::readBounded(home + "/agent.json", 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"Relay":"http://127.0.0.1:8787","Token":"dtok","Device":"mac1"})");
  EXPECT_EQ(loadPairing(home, kServer), p);
  EXPECT_EQ(loadPairing(home, kServer + "/"), std::nullopt);
  EXPECT_EQ(loadPairing(home, "http://localhost:8787"), std::nullopt);

  // An existing home keeps its mode; the file is replaced whole.
  fs::permissions(home, fs::perms(0755));
  ASSERT_TRUE(savePairing({kServer, "dtok2", "mac2"}, home));
  EXPECT_EQ(modeOf(home), 0755u);
  EXPECT_EQ(loadPairing(home, kServer)->Token, "dtok2");
  for (const auto& e : fs::directory_iterator(home)) EXPECT_EQ(e.path().filename(), "agent.json");
}

TEST(PairingFile, LoadRefusesWhatIsNotAPairingForThisRelay) {
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"Relay":"http://127.0.0.1:8787","Token":"t","Device":""})", true},
      {"{\n \"Relay\": \"http://127.0.0.1:8787\",\n \"Token\": \"t\",\n \"Device\": \"m\"\n}", true},
      {R"({"Relay":"http://127.0.0.1:8787","Token":"","Device":"m"})", false},
      {R"({"Relay":"http://127.0.0.1:8787","Token":"t"})", false},
      {R"({"relay":"http://127.0.0.1:8787","token":"t","device":"m"})", false},
      {R"({"Relay":"http://127.0.0.1:8787","Token":7,"Device":"m"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "agent.json", c.text);
    EXPECT_EQ(loadPairing(tmp.path(), kServer).has_value(), c.loads) << c.text;
  }
  TempDir empty;
  EXPECT_EQ(loadPairing(empty / "missing", kServer), std::nullopt);
}

TEST(PairingFile, SaveFailureKeepsTheOldFile) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  EXPECT_FALSE(savePairing({kServer, "t", "m"}, tmp / "file"));
  const std::string home = tmp / "home";
  ASSERT_TRUE(savePairing({kServer, "old", "m"}, home));
  // A write that fails halfway, whoever runs the test: files may grow to 8 bytes only.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = was;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto r = savePairing({kServer, "new", "m"}, home);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(r);
  EXPECT_EQ(loadPairing(home, kServer)->Token, "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"agent.json"}) << "no half-written file left beside it";
}

}  // namespace
}  // namespace kelvane
