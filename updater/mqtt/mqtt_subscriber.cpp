/*
 * Connection events do nothing here, and topics are matched by their exact text, case included,
 * with no wildcards.
 */
#include "mqtt/mqtt_subscriber.h"

#include <cstring>

MqttSubscriber::~MqttSubscriber() = default;

void MqttSubscriber::OnDisconnect() {}

void MqttSubscriber::OnConnect() {}

bool MqttSubscriber::IsSubscribed(const char* topic) const {
  if (topic == nullptr) return false;
  // The set orders pointers by address, so a keyed lookup would miss the same text held at another
  // address; hence the scan.
  for (const char* held : topics) {
    if (held != nullptr && std::strcmp(held, topic) == 0) return true;
  }
  return false;
}

const MqttSubscriber::TopicSet& MqttSubscriber::GetTopics() const { return topics; }

bool MqttSubscriber::TopicEquals(const char* topic, const char* expected, int length) {
  if (topic == nullptr || expected == nullptr) return false;
  if (length == -1) return std::strcmp(topic, expected) == 0;
  return std::strncmp(topic, expected, static_cast<size_t>(length)) == 0;
}
