#pragma once

#include <cstdint>
#include <set>

// Orders pointers by their address as an unsigned number.
struct AddressLess {
  template <typename T>
  bool operator()(const T* a, const T* b) const {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  }
};

// Base of every object that receives messages from an MqttConnection. It carries the
// subscriber's topic set; the connection subscribes the union of its subscribers' topics and
// calls the hooks below on the MQTT library's thread.
class MqttSubscriber {
 public:
  // Topic texts, ordered by pointer value (not by text); each pointer at most once. The texts
  // are not owned and must outlive the subscriber.
  typedef std::set<const char*, AddressLess> TopicSet;

  MqttSubscriber() = default;
  virtual ~MqttSubscriber();

  // A message on one of the subscriber's topics; `payload` and `topic` are valid only during
  // the call. The result is a success flag that the connection ignores. Library thread.
  virtual bool OnMessage(const char* topic, const void* payload, int length) = 0;

  // The broker connection was lost. Does nothing here. Library thread.
  virtual void OnDisconnect();

  // The broker connection is up and the topics have been subscribed. Does nothing here.
  // Library thread.
  virtual void OnConnect();

  // Returns whether `topic` equals (whole text, case-sensitive) a non-null entry of the
  // subscriber's own topic set.
  virtual bool IsSubscribed(const char* topic) const;

  // Returns the subscriber's topic set, for reading; valid as long as the subscriber.
  virtual const TopicSet& GetTopics() const;

  // Returns false if either text is null; with `length` -1 whether the two texts are equal as
  // a whole, otherwise whether their first `length` characters are (strncmp).
  static bool TopicEquals(const char* topic, const char* expected, int length);

  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

 protected:
  // A subclass inserts its topics here in its constructor, before it registers with the
  // connection.
  TopicSet topics;
};
