/*
 * Exercises the version rule, the choice of the firmware key and the signature check, with keys
 * generated on the spot and files in temporary directories. Two tests point the Updater's paths at
 * those directories through environment variables and unset them at the end, so these tests must
 * not run concurrently in one process. Reasons for refusal are read from return values, while
 * remarks about what is sent are read from captured stderr.
 */
#include "image_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device/version.h"
#include "image/header_rules.h"
#include "test_image.h"
#include "testing/temp_dir.h"

namespace fwsend {
namespace {

// Builds a header that is zero but for the magic and the version, which is all the version rule
// looks at. The lengths and the CRC-64 stay zero, so it is no model of a complete image.
wire::FirmwareHeaderData Version(uint32_t major, uint32_t minor, uint32_t patch) {
  wire::FirmwareHeaderData header = {};
  header.magic = wire::kFirmwareMagic;
  header.versionMajor = major;
  header.versionMinor = minor;
  header.versionPatch = patch;
  return header;
}

// The version rule against the running 1.5.0, with and without a key on the device and the
// Updater's allow-downgrade file: what is refused, and what is said of what is sent.
TEST(CheckVersionTest, AnOlderImageNeedsBothSettingsOnADeviceThatChecksSignatures) {
  fwtest::TempDir dir;
  const std::string allowFile = dir.file("allow-downgrade");
  // The path stays the same for all cases and only the file's existence changes; the refusals are
  // also expected to name this very path.
  setenv("UPDATER_ALLOW_DOWNGRADE_FILE", allowFile.c_str(), 1);
  const struct {
    wire::FirmwareHeaderData image;
    bool allowOlder, withKey, fileExists;
    const char* refused;  // a part of the reason, or null when it is sent
    const char* said;     // a part of what is said on stderr, or null for nothing
  } kCases[] = {
      {Version(1, 6, 0), false, true, false, nullptr, nullptr},
      {Version(1, 5, 0), false, false, false, nullptr, "the version already running"},
      {Version(1, 4, 9), false, false, false,
       "older than the running 1.05.0: not sent (--allow-older", nullptr},
      {Version(1, 4, 9), false, true, false, "needs --allow-older here and the file", nullptr},
      {Version(1, 4, 9), false, true, true, "on the device, which exists", nullptr},
      {Version(1, 4, 9), true, false, false, nullptr, "; sending it (--allow-older)\n"},
      {Version(0, 9, 0), true, true, false, nullptr, "refuses it at block 0 unless the file"},
      {Version(0, 9, 0), true, true, true, nullptr, "; sending it (--allow-older)\n"},
  };
  // Two cases show that the settings are independent. With a key and the file, 1.4.9 is still
  // refused without --allow-older; with --allow-older and a key but no file, 0.9.0 passes with a
  // warning that the device will refuse it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(device::VersionText(c.image) + (c.withKey ? " key" : "") +
                 (c.fileExists ? " file" : ""));
    // Clears what an earlier case left behind, since the cases share one path; that nothing is
    // there on the first round does no harm.
    std::remove(allowFile.c_str());
    if (c.fileExists) fwtest::WriteText(allowFile, "");
    Options options;
    options.allowOlder = c.allowOlder;
    Reference reference;
    reference.haveRunning = true;
    reference.running = Version(1, 5, 0);
    if (c.withKey) {
      // Any key will do: CheckVersion only asks whether there is one and verifies nothing with it.
      ASSERT_TRUE(reference.key.Generate());
    }
    // The capture encloses the one call under test, so output from the setup cannot be mistaken
    // for a remark.
    testing::internal::CaptureStderr();
    const std::string why = CheckVersion(options, reference, c.image);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.refused == nullptr) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.refused), std::string::npos) << why;
      // Holds with and without a key: the path is part of both wordings of the refusal.
      EXPECT_NE(why.find(allowFile), std::string::npos) << why;
    }
    if (c.said == nullptr) {
      // Covers the refusals too: CheckVersion returns the reason and leaves the printing to its
      // caller, so saying it here would show it twice.
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
  unsetenv("UPDATER_ALLOW_DOWNGRADE_FILE");
}

TEST(CheckVersionTest, WithoutARunningVersionAndQuietNothingIsSaid) {
  Options options;
  Reference none;
  // Even 0.0.1 passes, because haveRunning is false and the function returns before it compares
  // anything.
  EXPECT_EQ(CheckVersion(options, none, Version(0, 0, 1)), "");
  options.quiet = true;
  // Needed besides quiet: 1.0.0 against 2.0.0 would otherwise be refused, and the test would not
  // reach the remarks that quiet suppresses.
  options.allowOlder = true;
  Reference running;
  running.haveRunning = true;
  running.running = Version(2, 0, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CheckVersion(options, running, Version(1, 0, 0)), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// --firmware-key must load; the device's key is used only with the local broker and only when
// it can be read.
TEST(LoadFirmwareKeyTest, TheGivenKeyMustLoadTheDevicesMayBeMissing) {
  fwtest::TempDir dir;
  signing::Key generated;
  ASSERT_TRUE(generated.Generate());
  std::string error;
  const std::string privatePath = dir.file("k");
  ASSERT_TRUE(generated.WriteKeyPair(privatePath.c_str(), (privatePath + ".pub").c_str(), &error))
      << error;
  const struct {
    const char* host;
    std::string given;   // --firmware-key
    std::string device;  // $UPDATER_FIRMWARE_KEY_FILE
    bool ok, loaded;
  } kCases[] = {
      {"localhost", privatePath + ".pub", "", true, true},
      {"localhost", dir.file("missing.pub"), "", false, false},
      {"broker.example", privatePath + ".pub", "", true, true},
      {"localhost", "", privatePath + ".pub", true, true},
      {"localhost", "", dir.file("missing.pub"), true, false},
      {"broker.example", "", privatePath + ".pub", true, false},
  };
  // The last case has a readable device key but a remote broker, so the call succeeds and the key
  // stays empty. The one before it has the local broker and a missing file, with the same outcome
  // for another reason.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.given + " " + c.device);
    // An empty column names a file that does not exist, so a key installed on the test machine
    // cannot slip in. setenv copies the text, so the temporary string may go afterwards.
    setenv("UPDATER_FIRMWARE_KEY_FILE",
           c.device.empty() ? dir.file("none").c_str() : c.device.c_str(), 1);
    Options options;
    options.broker.host = c.host;
    options.firmwareKey = c.given;
    signing::Key key;
    error.clear();
    EXPECT_EQ(LoadFirmwareKey(options, &key, &error), c.ok);
    EXPECT_EQ(!key.empty(), c.loaded);
    // A missing device key must leave no message behind, since the call still returns true.
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  unsetenv("UPDATER_FIRMWARE_KEY_FILE");
}

TEST(CheckFileSignatureTest, OnlyTheSigningKeyVerifies) {
  fwtest::TempDir dir;
  signing::Key signer, other;
  ASSERT_TRUE(signer.Generate());
  ASSERT_TRUE(other.Generate());
  Options options;
  options.image = dir.file("image.bin");
  // Written to disk because CheckFileSignature opens options.image itself.
  fwtest::WriteFile(options.image, BuildImage(&signer));
  Image image;
  std::string error;
  ASSERT_TRUE(LoadImage(options.image, &image, &error)) << error;

  ImageCheck good = CheckImage(image);
  // The image must be sound before its signature is tried; otherwise CheckFileSignature would
  // return at once and the test would prove nothing.
  ASSERT_TRUE(good.ok) << good.problem;
  CheckFileSignature(options, signer, &good);
  EXPECT_TRUE(good.ok);
  EXPECT_NE(good.summary.find("signature verifies with key id " + signing::KeyIdText(signer.id())),
            std::string::npos)
      << good.summary;

  // Starts from a fresh verdict, as the first call has already added to the summary of `good`.
  ImageCheck bad = CheckImage(image);
  CheckFileSignature(options, other, &bad);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.problem.find("does not verify with key id " + signing::KeyIdText(other.id())),
            std::string::npos)
      << bad.problem;
  EXPECT_NE(bad.problem.find("Bad firmware signature!"), std::string::npos);

  // No key, or an image already unsound: left as it is.
  ImageCheck unsound;
  // `ok` is false by default, so setting the text is enough to make an unsound verdict.
  unsound.problem = "bad header";
  CheckFileSignature(options, signer, &unsound);
  EXPECT_EQ(unsound.problem, "bad header");
  ImageCheck noKey = CheckImage(image);
  const std::string summary = noKey.summary;
  CheckFileSignature(options, signing::Key(), &noKey);
  EXPECT_EQ(noKey.summary, summary);
}

}  // namespace
}  // namespace fwsend
