#include "menubar/core/login_vault.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing.h"
#include "menubar/core/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using testing::errorOf;

const SavedLogin kVaultLogin{"http://127.0.0.1:8787", "alice", "stok"};

mode_t vaultModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string support = tmp / "data";
  LoginVault vault{std::string(kDefaultVaultService), support};
  std::string sessions = support + "/Kelvane/Sessions";
  std::string file = sessions + "/local.kelvane.mac.session.v1.json";
};

TEST_F(VaultTest, FirstUseWriteReadRemove) {
  auto none = vault.read();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(vaultModeOf(support + "/Kelvane"), 0700u);
  EXPECT_EQ(vaultModeOf(sessions), 0700u);

  ASSERT_TRUE(vault.write(kVaultLogin));
  EXPECT_EQ(vaultModeOf(file), 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"address":"http://127.0.0.1:8787","username":"alice","token":"stok"})");
  EXPECT_EQ(vault.read().value(), kVaultLogin);

  ASSERT_TRUE(vault.remove());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(errorOf(vault.remove()), "<ok>");
  EXPECT_FALSE(vault.read().value());
}

TEST_F(VaultTest, SessionsFolderNotPrivateFailsEverything) {
  ASSERT_TRUE(vault.write(kVaultLogin));
  for (mode_t m : {0755, 0750, 0701}) {
    fs::permissions(sessions, fs::perms(m));
    EXPECT_EQ(errorOf(vault.read()), kSessionsDirBad) << m;
    EXPECT_EQ(errorOf(vault.write(kVaultLogin)), kSessionsDirBad) << m;
    EXPECT_EQ(errorOf(vault.remove()), kSessionsDirBad) << m;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(vaultModeOf(sessions), m) << "never repaired";
  }
}

TEST_F(VaultTest, SessionsFolderALink) {
  fs::create_directories(support + "/Kelvane");
  fs::create_directories(tmp / "real");
  fs::permissions(tmp / "real", fs::perms(0700));
  fs::create_directory_symlink(tmp / "real", sessions);
  EXPECT_EQ(errorOf(vault.read()), kSessionsDirBad);
}

TEST_F(VaultTest, VaultFileNotPrivate) {
  ASSERT_TRUE(vault.write(kVaultLogin));
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(errorOf(vault.read()), kSessionsFileBad);
  ASSERT_TRUE(vault.write(kVaultLogin));
  EXPECT_EQ(vaultModeOf(file), 0600u);
  EXPECT_EQ(vault.read().value(), kVaultLogin);

  // A link to a private file is refused all the same.
  std::string other = sessions + "/other.json";
  fs::rename(file, other);
  fs::create_symlink(other, file);
  EXPECT_EQ(errorOf(vault.read()), kSessionsFileBad);

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(errorOf(vault.read()), kSessionsFileBad);
}

TEST_F(VaultTest, Decoding) {
  ASSERT_TRUE(vault.write(kVaultLogin));
  for (std::string text : {R"({"address":"a","username":"u"})", R"({"address":"a","username":"u","token":1})", "[]",
                           "oops"}) {
    ASSERT_TRUE(base::files::writeAtomic(file, text));
    auto r = vault.read();
    EXPECT_FALSE(r) << text;
  }
}

TEST(Vault, BadServiceNames) {
  TempDir tmp;
  for (std::string service : {"", "a/b", "..", "a b", "ü"}) {
    LoginVault v(service, tmp.path());
    EXPECT_EQ(errorOf(v.read()), kSessionsDirBad) << service;
    EXPECT_EQ(errorOf(v.write(kVaultLogin)), kSessionsDirBad) << service;
    EXPECT_EQ(errorOf(v.remove()), kSessionsDirBad) << service;
  }
}

}  // namespace
}  // namespace kelvane
