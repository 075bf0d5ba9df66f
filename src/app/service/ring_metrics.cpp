/*
 * Keeps the latest state told by ring events and renders it, with the counters the caller passes
 * in, as Prometheus text or as one line of JSON. SetMembers and OnRingEvent change the state; both
 * writers are const and only read it, so one state can be written in both forms. Intervals are
 * taken on the steady clock, and the last beat becomes a Unix time only when it is written. Names
 * and addresses are held as wire text and converted on output. The master's name and the origin of
 * a stop appear in the JSON alone.
 */
#include "app/service/ring_metrics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>

#include "app/version.h"
#include "net/wire_text.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"

namespace pulsefold {

namespace {

// Gives six significant digits, so 2.3456789 becomes "2.34568". NaN and both infinities come out
// as "NaN", where printf would write "nan" or "inf".
std::string Number(double value) {
  if (!std::isfinite(value)) return "NaN";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// A Unix time to the millisecond (%g would keep six digits of it).
std::string Timestamp(double seconds) {
  // A present-day time such as 1700000000.1234 gives "1700000000.123", 14 characters; snprintf
  // cuts a longer text at the buffer's end.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

}  // namespace

std::string PrometheusLabelValue(std::string_view text) {
  std::string out;
  for (const char ch : Latin1ToUtf8(text)) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// Adds to hosts_ and removes nothing: an address already there keeps its name and its up state.
void RingMetrics::SetMembers(const std::string& ringList, const AliasTable& aliases,
                             const std::string& ownAddress, const std::string& netName) {
  own_ = ownAddress;
  net_ = netName;
  // The <= gives an empty list, or one ending in a comma, a last pass with an empty piece; substr
  // allows a start equal to the size. For "a,b" from goes 0, 2, 4 and the loop ends, as 4 is past
  // the size of 3.
  for (std::size_t from = 0; from <= ringList.size();) {
    std::size_t comma = ringList.find(',', from);
    if (comma == std::string::npos) comma = ringList.size();
    const std::string address(TrimControl(std::string_view(ringList).substr(from, comma - from)));
    // Empty pieces, as between the commas of "a,,b", make no host. The call is made for its side
    // effect of adding the member.
    if (!address.empty()) HostOf(address, AliasOf(aliases, address));
    from = comma + 1;
  }
}

// Finds a host by its exact address text or adds it as up, so hosts_ holds no address twice. The
// name counts only when the host is added; later calls with another name leave it as it was. The
// reference is good until the next host is added, since the vector may then move its elements.
RingMetrics::Host& RingMetrics::HostOf(const std::string& address, const std::string& name) {
  for (Host& h : hosts_)
    if (h.address == address) return h;
  hosts_.push_back({address, name.empty() ? address : name, true});
  return hosts_.back();
}

void RingMetrics::OnRingEvent(const RingEvent& e, Clock::time_point now) {
  switch (e.kind) {
    case RingEventKind::Offline:
      // An address outside the configured list is added here, and so shows up in both outputs.
      HostOf(e.address, e.name).up = false;
      break;
    case RingEventKind::Online:
      HostOf(e.address, e.name).up = true;
      break;
    case RingEventKind::Beat:
      // Set whatever address the beat carries, so the last beat's time can move on while
      // stoppedBy_ stays set.
      lastBeat_ = now;
      master_ = e.name.empty() ? e.address : e.name;
      // The beat of a stop names no member as master ("BZ..."): only a live ring's ends it.
      if (ParseIPv4(e.address)) stoppedBy_.reset();
      break;
    case RingEventKind::TokenTaken:
      // One round: from one token at this node to the next.
      if (lastToken_) tokenRound_ = std::chrono::duration<double>(now - *lastToken_).count();
      // Moved only after the difference is taken. Tokens at 10.0 s and 12.5 s give a round of 2.5;
      // the first token just sets the mark, and tokenRound_ stays empty.
      lastToken_ = now;
      stoppedBy_.reset();  // a stop that came as this token is told right after it
      break;
    case RingEventKind::Reanimate:
      stoppedBy_.reset();
      break;
    case RingEventKind::Stopped:
      stoppedBy_ = NameAndAddress(e);
      break;
    // These kinds change no state here. They are listed instead of covered by a default, so that a
    // compiler checking the switch can point out a kind added later.
    case RingEventKind::HandedOn:
    case RingEventKind::Bypassed:
    case RingEventKind::Retry:
    case RingEventKind::ConfigError:
      break;
  }
}

std::optional<double> RingMetrics::LastBeatTime(Now now) const {
  const auto at = lastBeat_ ? lastBeat_ : started_;
  if (!at) return std::nullopt;
  // A steady time has no fixed relation to Unix time, so the beat's age is subtracted from the
  // wall clock: a beat 5 s ago at Unix time 1000 gives 995. As this is worked out at each call, a
  // change of the wall clock shifts the result with it.
  return now.unixSeconds - std::chrono::duration<double>(now.steady - *at).count();
}

std::string RingMetrics::Prometheus(const RingNode::Counters& c, const Extra& extra,
                                    Now now) const {
  std::string out;
  // Writes the two header lines only; the samples must follow before the next family begins, as
  // the format keeps a metric's lines together. The help text goes in unescaped, so it must hold
  // no line feed or backslash.
  auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto counter = [&](const char* name, const char* help, std::uint64_t value) {
    family(name, "counter", help);
    out += std::string(name) + " " + std::to_string(value) + "\n";
  };
  family("pulsefold_up", "gauge", "1 while pulsefold-node runs; 0 in what it wrote as it stopped.");
  out += std::string("pulsefold_up ") + (up_ ? "1" : "0") + "\n";
  family("pulsefold_last_update_timestamp_seconds", "gauge",
         "Unix time at which pulsefold-node wrote this; it does so once a second.");
  out += "pulsefold_last_update_timestamp_seconds " + Timestamp(now.unixSeconds) + "\n";
  family("pulsefold_build_info", "gauge", "Version of pulsefold-node; always 1.");
  out +=
      std::string("pulsefold_build_info{version=\"") + PrometheusLabelValue(kVersion) + "\"} 1\n";
  family("pulsefold_node_info", "gauge", "This node's address and Net Name; always 1.");
  out += "pulsefold_node_info{address=\"" + PrometheusLabelValue(own_) + "\",net=\"" +
         PrometheusLabelValue(net_) + "\"} 1\n";
  family("pulsefold_host_up", "gauge",
         "1 while a ring member is not listed offline at this node, else 0.");
  // Two members may share an alias; the address label keeps their series apart.
  for (const Host& h : hosts_)
    out += "pulsefold_host_up{host=\"" + PrometheusLabelValue(h.name) + "\",address=\"" +
           PrometheusLabelValue(h.address) + "\"} " + (h.up ? "1" : "0") + "\n";
  counter("pulsefold_datagrams_handled_total", "Datagrams the ring core handled.", c.handled);
  counter("pulsefold_datagrams_dropped_total", "Datagrams from strangers the ring core dropped.",
          c.dropped);
  counter("pulsefold_datagrams_malformed_total",
          "Datagrams from members' addresses that no peer sends, dropped.", c.malformed);
  // The count of authentic datagrams decides for the whole family: without it the family is left
  // out, not written as zeros. With it, the other outcomes count as 0 when not set.
  if (extra.authentic) {
    family("pulsefold_datagrams_authenticated_total", "counter",
           "Datagrams of a keyed ring by the outcome of their check.");
    // The outcome "malformed" is badTrailer, a different count from c.malformed, which has its own
    // family above.
    const std::pair<const char*, std::uint64_t> outcomes[] = {
        {"authentic", *extra.authentic},
        {"no_trailer", extra.noTrailer.value_or(0)},
        {"bad_tag", extra.badTag.value_or(0)},
        {"replay", extra.replay.value_or(0)},
        {"malformed", extra.badTrailer.value_or(0)}};
    for (const auto& [outcome, value] : outcomes)
      out += std::string("pulsefold_datagrams_authenticated_total{outcome=\"") + outcome + "\"} " +
             std::to_string(value) + "\n";
  }
  counter("pulsefold_handovers_total", "Tokens this node handed on and saw answered.", c.handOvers);
  counter("pulsefold_bypasses_total", "Members this node bypassed as master.", c.bypasses);
  counter("pulsefold_retries_total", "Hand-over attempts of this node that got no answer.",
          c.retries);
  counter("pulsefold_heartbeat_restarts_total", "Times this node restarted the heartbeat.",
          c.restarts);
  counter("pulsefold_beats_total", "Beats this node handled.", c.beats);
  counter("pulsefold_tokens_taken_total", "Tokens this node answered and beat.", c.tokensTaken);
  counter("pulsefold_event_commands_started_total", "Event commands started.",
          extra.eventCommandsStarted);
  counter("pulsefold_event_commands_dropped_total",
          "Event commands not run because too many waited.", extra.eventCommandsDropped);
  counter("pulsefold_config_errors_total", "Configuration errors at start-up.", extra.configErrors);
  family("pulsefold_ring_stopped", "gauge",
         "1 after a stop reached this node, until a beat of a live ring comes; else 0.");
  out += std::string("pulsefold_ring_stopped ") + (stoppedBy_ ? "1" : "0") + "\n";
  family("pulsefold_last_beat_timestamp_seconds", "gauge",
         "Unix time at which this node last handled a beat; before the first, its start.");
  const auto beat = LastBeatTime(now);
  // NaN stands here only when there was neither a beat nor a call of Started.
  out += "pulsefold_last_beat_timestamp_seconds " + (beat ? Timestamp(*beat) : "NaN") + "\n";
  family("pulsefold_token_round_seconds", "gauge",
         "Seconds between the last two tokens this node took; NaN before the second.");
  out += "pulsefold_token_round_seconds " + Number(tokenRound_.value_or(NAN)) + "\n";
  return out;
}

std::string NameAndAddress(const RingEvent& e) {
  return e.name.empty() || e.name == e.address ? e.address : e.name + " (" + e.address + ")";
}

// A value not known yet is null here, since JSON has no NaN. QJsonObject keeps its keys sorted, so
// the order of the assignments does not show in the output.
std::string RingMetrics::Json(const RingNode::Counters& c, const Extra& extra, Now now) const {
  QJsonObject o;
  o["up"] = up_;
  o["last_update_timestamp_seconds"] = now.unixSeconds;
  o["version"] = QString::fromLatin1(kVersion);
  o["address"] = FromWire(own_);
  o["net"] = FromWire(net_);
  // Empty until the first beat has been handled.
  o["master"] = FromWire(master_);
  QJsonArray hosts;
  for (const Host& h : hosts_)
    hosts.append(
        QJsonObject{{"host", FromWire(h.name)}, {"address", FromWire(h.address)}, {"up", h.up}});
  o["hosts"] = hosts;
  // QJsonValue has no constructor for unsigned 64-bit integers, so counts go in as qint64, which
  // holds values below 2^63.
  auto n = [](std::uint64_t v) { return QJsonValue(static_cast<qint64>(v)); };
  o["counters"] = QJsonObject{{"datagrams_handled", n(c.handled)},
                              {"datagrams_dropped", n(c.dropped)},
                              {"datagrams_malformed", n(c.malformed)},
                              {"handovers", n(c.handOvers)},
                              {"bypasses", n(c.bypasses)},
                              {"retries", n(c.retries)},
                              {"heartbeat_restarts", n(c.restarts)},
                              {"beats", n(c.beats)},
                              {"tokens_taken", n(c.tokensTaken)},
                              {"event_commands_started", n(extra.eventCommandsStarted)},
                              {"event_commands_dropped", n(extra.eventCommandsDropped)},
                              {"config_errors", n(extra.configErrors)}};
  // Without a key the whole "authentication" object is absent, so a reader must test for it.
  if (extra.authentic)
    o["authentication"] = QJsonObject{{"authentic", n(*extra.authentic)},
                                      {"no_trailer", n(extra.noTrailer.value_or(0))},
                                      {"bad_tag", n(extra.badTag.value_or(0))},
                                      {"replay", n(extra.replay.value_or(0))},
                                      {"malformed", n(extra.badTrailer.value_or(0))}};
  const auto beat = LastBeatTime(now);
  o["last_beat_timestamp_seconds"] = beat ? QJsonValue(*beat) : QJsonValue();
  o["token_round_seconds"] = tokenRound_ ? QJsonValue(*tokenRound_) : QJsonValue();
  o["ring_stopped"] = stoppedBy_.has_value();
  o["stopped_by"] = stoppedBy_ ? QJsonValue(FromWire(*stoppedBy_)) : QJsonValue();
  // The compact form holds no line breaks, so the added line feed ends a single line.
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

}  // namespace pulsefold
