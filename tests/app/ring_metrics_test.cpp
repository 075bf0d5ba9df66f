/*
 * Feeds ring events with made-up times to a RingMetrics and checks the Prometheus text and the
 * JSON it renders. The second test drives a single object through its life: members are set, the
 * start is noted, events arrive, and between these steps the output is rendered for a given
 * moment. No real clock is read, so the expected time stamps are exact. The counters come from the
 * caller at each rendering, while host states, the last beat and the round time are kept in the
 * object.
 */
#include "app/service/ring_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pulsefold {
namespace {

using namespace std::chrono_literals;

// Compares whole lines, so that an expected value of 1 is not satisfied by a line ending in 1.5.
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

TEST(RingMetrics, LabelValuesAreEscapedAndUtf8) {
  EXPECT_EQ(PrometheusLabelValue("plain"), "plain");
  EXPECT_EQ(PrometheusLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // The literal is split because c is a hexadecimal digit and would otherwise be read as part of
  // \xFC. The byte FC becomes the two UTF-8 bytes C3 BC: its top two bits go into C3, the lower
  // six into BC.
  EXPECT_EQ(PrometheusLabelValue("Dr\xFC"
                                 "cker"),
            "Dr\xC3\xBC"
            "cker");  // Latin-1 from the wire
}

TEST(RingMetrics, HostsGoDownAndUpWithTheEventsAndTheRoundIsTimed) {
  RingMetrics m;
  // The server list holds a space and an empty entry, yet must give three hosts. The second
  // argument puts a name after its address; a host without one is labelled with its address.
  m.SetMembers("10.0.0.1, 10.0.0.2,,10.0.0.3", {"10.0.0.2", "Print\"er"}, "10.0.0.1", "Lab");
  const auto t0 = RingMetrics::Clock::time_point{} + 100s;
  // The wall clock reads 1.8e9 s at t0.
  auto at = [t0](RingMetrics::Clock::time_point t) {
    return RingMetrics::Now{t, 1.8e9 + std::chrono::duration<double>(t - t0).count()};
  };
  RingNode::Counters counters;
  counters.bypasses = 2;
  // Neither a start nor a beat is known yet, so there is no time to show.
  const std::string unstarted = m.Prometheus(counters, {}, at(t0));
  EXPECT_TRUE(HasLine(unstarted, "pulsefold_last_beat_timestamp_seconds NaN"));
  m.Started(t0 - 10s);
  const std::string before = m.Prometheus(counters, {}, at(t0));
  EXPECT_TRUE(HasLine(before, "pulsefold_host_up{host=\"10.0.0.1\",address=\"10.0.0.1\"} 1"));
  EXPECT_TRUE(HasLine(before, "pulsefold_host_up{host=\"Print\\\"er\",address=\"10.0.0.2\"} 1"));
  EXPECT_TRUE(HasLine(before, "pulsefold_bypasses_total 2"));
  EXPECT_TRUE(HasLine(before, "pulsefold_up 1"));
  EXPECT_TRUE(HasLine(before, "pulsefold_last_update_timestamp_seconds 1800000000.000"));
  // Before the first beat: the start, so that a node that never joins ages.
  EXPECT_TRUE(HasLine(before, "pulsefold_last_beat_timestamp_seconds 1799999990.000"));
  // A round is the time between two takings of the token, and none has been seen.
  EXPECT_TRUE(HasLine(before, "pulsefold_token_round_seconds NaN"));
  EXPECT_TRUE(HasLine(before, "# TYPE pulsefold_bypasses_total counter"));

  m.OnRingEvent({RingEventKind::Offline, "10.0.0.2", "Print\"er", "Print\"er OFFLINE"}, t0);
  m.OnRingEvent({RingEventKind::TokenTaken, "10.0.0.3", "10.0.0.3", ""}, t0);
  // The second taking comes 1.5 s after the first, which makes the round time 1.5.
  m.OnRingEvent({RingEventKind::TokenTaken, "10.0.0.3", "10.0.0.3", ""}, t0 + 1500ms);
  m.OnRingEvent({RingEventKind::Beat, "10.0.0.1", "10.0.0.1", ""}, t0 + 1500ms);
  // Rendered half a second after the beat: the last beat stays at 1800000001.5 while the last
  // update moves on to 1800000002.
  const std::string after = m.Prometheus(counters, {}, at(t0 + 2s));
  EXPECT_TRUE(HasLine(after, "pulsefold_host_up{host=\"Print\\\"er\",address=\"10.0.0.2\"} 0"));
  EXPECT_TRUE(HasLine(after, "pulsefold_last_beat_timestamp_seconds 1800000001.500"));
  EXPECT_TRUE(HasLine(after, "pulsefold_last_update_timestamp_seconds 1800000002.000"));
  EXPECT_TRUE(HasLine(after, "pulsefold_token_round_seconds 1.5"));

  m.OnRingEvent({RingEventKind::Online, "10.0.0.2", "Print\"er", ""}, t0 + 3s);
  EXPECT_TRUE(HasLine(m.Prometheus(counters, {}, at(t0 + 3s)),
                      "pulsefold_host_up{host=\"Print\\\"er\",address=\"10.0.0.2\"} 1"));

  // The JSON draws on the same state. The Online event changed neither the beat nor the round, so
  // both still have their earlier values.
  const QJsonObject json =
      QJsonDocument::fromJson(QByteArray::fromStdString(m.Json(counters, {}, at(t0 + 3s))))
          .object();
  EXPECT_EQ(json["net"].toString(), "Lab");
  EXPECT_EQ(json["hosts"].toArray().size(), 3);
  // Hosts keep the order of the server list, so index 1 is 10.0.0.2. Parsing has undone the escape
  // of the quote.
  EXPECT_EQ(json["hosts"].toArray()[1].toObject()["host"].toString(), "Print\"er");
  EXPECT_EQ(json["counters"].toObject()["bypasses"].toInt(), 2);
  EXPECT_DOUBLE_EQ(json["token_round_seconds"].toDouble(), 1.5);
  EXPECT_DOUBLE_EQ(json["last_beat_timestamp_seconds"].toDouble(), 1800000001.5);
  EXPECT_DOUBLE_EQ(json["last_update_timestamp_seconds"].toDouble(), 1800000003);
  EXPECT_TRUE(json["up"].toBool());
}

}  // namespace
}  // namespace pulsefold
