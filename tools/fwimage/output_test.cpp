#include "output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "signing/image_signature.h"
#include "testing/temp_dir.h"

namespace fwimage {
namespace {

// Names in `dir`, the hidden ones (a private folder left behind) included.
size_t Entries(const fwtest::TempDir& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++count;
  return count;
}

std::string Text(const std::string& path) {
  const fwtest::Bytes bytes = fwtest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// keygen's two safeguards, each alone: the names are looked at before a key is made, and the
// key pair is linked into place, which refuses a name that appeared after that look. Whatever
// is there stays as it is, and nothing of the new pair is left behind.
TEST(KeyPairTest, ATakenNameIsRefusedByTheLookAndByTheLinkAlike) {
  signing::Key key;
  ASSERT_TRUE(key.Generate());
  struct Case {
    const char* name;
    bool keyThere, publicThere, danglingPublic;
  } cases[] = {
      {"a file at KEY", true, false, false},
      {"a file at KEY.pub", false, true, false},
      {"a link to nothing at KEY.pub", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::TempDir dir;
    const std::string path = dir.file("key"), publicPath = dir.file("key.pub");
    if (c.keyThere) dir.write("key", "an older private key\n");
    if (c.publicThere) dir.write("key.pub", "an older public key\n");
    if (c.danglingPublic) {
      ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), publicPath.c_str()), 0);
    }
    const std::string taken = (c.keyThere ? path : publicPath) + "' exists; keygen never replaces";
    const size_t before = Entries(dir);

    std::string error;
    EXPECT_FALSE(KeyPairNamesFree(path, publicPath, &error));
    EXPECT_NE(error.find(taken), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(WriteNewKeyPair(key, path, publicPath, &error));
    EXPECT_NE(error.find(taken), std::string::npos) << error;

    EXPECT_EQ(Entries(dir), before) << "something of the new pair was left";
    EXPECT_EQ(Text(path), c.keyThere ? "an older private key\n" : "");
    if (c.publicThere) {
      EXPECT_EQ(Text(publicPath), "an older public key\n");
    }
    EXPECT_FALSE(fwtest::FileExists(dir.file("elsewhere"))) << "written through the link";
  }

  fwtest::TempDir dir;
  const std::string path = dir.file("key"), publicPath = dir.file("key.pub");
  std::string error;
  EXPECT_TRUE(KeyPairNamesFree(path, publicPath, &error)) << error;
  ASSERT_TRUE(WriteNewKeyPair(key, path, publicPath, &error)) << error;
  EXPECT_EQ(Entries(dir), 2u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace fwimage
