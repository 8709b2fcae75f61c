// The subscriber base: topic matching and TopicEquals.
#include "mqtt/mqtt_subscriber.h"

#include <gtest/gtest.h>

namespace {

// Puts raw pointers straight into the inherited set, so the tests control both the texts and the
// addresses it holds.
class Holder : public MqttSubscriber {
 public:
  explicit Holder(std::initializer_list<const char*> held) { topics.insert(held); }
  bool OnMessage(const char*, const void*, int) override { return true; }
};

TEST(MqttSubscriberTest, IsSubscribedMatchesWholeTextsOnly) {
  static const char kPut[] = "updater/camera/chunk/put";
  // The null entry makes the scan prove that it skips null before calling strcmp.
  Holder holder({nullptr, kPut});
  // kPut is an array of its own, so its address differs from the literal's and only a comparison
  // of characters can match.
  EXPECT_TRUE(holder.IsSubscribed("updater/camera/chunk/put")) << "compared by text";
  EXPECT_FALSE(holder.IsSubscribed("updater/camera/chunk/pu"));
  EXPECT_FALSE(holder.IsSubscribed("updater/camera/chunk/put/x"));
  EXPECT_FALSE(holder.IsSubscribed("Updater/camera/chunk/put"));
  EXPECT_FALSE(holder.IsSubscribed(""));
  EXPECT_EQ(holder.GetTopics().size(), 2u) << "the null entry is kept in the set";
}

TEST(MqttSubscriberTest, TopicSetIsOrderedByAddressAndKeepsEqualTexts) {
  // Two arrays hold equal text at two addresses. The set compares pointers, so a and b both stay
  // and the repeated a is dropped, which leaves 2 entries.
  char a[] = "same";
  char b[] = "same";
  Holder holder({a, b, a});
  ASSERT_EQ(holder.GetTopics().size(), 2u);
  const char* first = *holder.GetTopics().begin();
  // Compared as integers because < on pointers into unrelated arrays has no specified result.
  EXPECT_EQ(first, reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? a : b);
}

TEST(MqttSubscriberTest, TopicEquals) {
  struct Case {
    const char* topic;
    const char* expected;
    // -1 compares whole texts; another length is an upper limit, so 2 stops after "up" while 3
    // reaches X against Y.
    int length;
    bool equal;
  } cases[] = {
      {nullptr, "a", -1, false},
      {"a", nullptr, -1, false},
      {nullptr, nullptr, 2, false},
      {"updater/camera/status", "updater/camera/status", -1, true},
      {"updater/camera/status", "updater/camera/statu", -1, false},
      {"updater/camera/status", "Updater/camera/status", -1, false},
      {"upXXX", "upYYY", 2, true},
      {"upXXX", "upYYY", 3, false},
      {"up", "up", 10, true},  // strncmp stops at the terminator
      {"up", "upper", 10, false},
      {"", "", -1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MqttSubscriber::TopicEquals(c.topic, c.expected, c.length), c.equal)
        << (c.topic ? c.topic : "null") << " vs " << (c.expected ? c.expected : "null") << " "
        << c.length;
  }
}

}  // namespace
