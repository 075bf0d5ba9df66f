/*
 * Carries a settings draft between Pulsefold.cfg and its editor. Open parses the file into a
 * draft, with suggestions where a line is missing; Check judges a draft by running its text
 * through the config reader's own functions; Save checks again, composes the new text and writes
 * it whole. Open, Check and ToFile each loop over kFieldRules and switch on the field's kind, so a
 * new kind needs a case in all three. The model keeps just the host's addresses: the caller owns
 * the draft and passes it in.
 */
#include "settings/settings_model.h"

#include <QFileInfo>
#include <algorithm>

#include "net/local_ip.h"
#include "net/wire_text.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "settings/save_file.h"

namespace pulsefold {

namespace {

using V = ConfigValue;

// The enum's number is the position in each per-value array, here and in the window.
constexpr std::size_t Index(V v) { return static_cast<std::size_t>(v); }

QString Text(const std::string& s) { return FromWire(s); }

// Ends in two blanks, so that the reason can follow on the same line.
QString Notice(V value) {
  return Text(ConfigErrorText(ConfigValueName(value))) + QStringLiteral("  ");
}

const QString kNot8Bit =
    QStringLiteral("it holds a character that the file (8-bit text) cannot hold");

}  // namespace

// Each character up to U+00FF becomes the byte of the same number: é (U+00E9) is 0xE9, while €
// (U+20AC) refuses the whole text. An empty text gives an empty string, not nothing, and the
// checks rely on that difference to tell "needed" from "cannot be written".
std::optional<std::string> ToFileText(const QString& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(c.unicode()));
  }
  return out;
}

const char* PageTitle(SettingsPage page) {
  switch (page) {
    case SettingsPage::Ring:
      return "Ring";
    case SettingsPage::Timing:
      return "Timing";
    case SettingsPage::Notices:
      return "Names and notices";
  }
  return "";
}

// Row i must describe the ConfigValue with number i, since RuleOf indexes by the value; a row out
// of place would give a field another one's label, kind and suggestion. The order of the rows is
// also the order of the fields on a page.
const std::array<FieldRule, kConfigValueCount> kFieldRules = {{
    {V::Serverlist, FieldKind::Members, SettingsPage::Ring, "&Members (Serverlist), in ring order:",
     "this host and the other members, in ring order", "", "", nullptr},
    {V::IP, FieldKind::OwnAddress, SettingsPage::Ring,
     "&IP (this host):", "This host's address as the member list writes it", "", " ", nullptr},
    {V::Port, FieldKind::Line, SettingsPage::Ring, "P&ort:", "The ring's UDP port", "", "47111",
     [](const NodeState& r) -> const char* {
       // Tested first, because the range below 1024 would catch 0 as well.
       if (r.Port == 0) return "0: the system picks a port, and no ring traffic arrives";
       if (r.Port < 1024) return "Below 1024: the pulsefold-node service cannot use it";
       return nullptr;
     }},
    {V::HeartbeatIntervall, FieldKind::Line, SettingsPage::Timing,
     "Heart&beat Intervall (ms):", "How long the master keeps the token", "", "1000",
     [](const NodeState& r) -> const char* {
       return r.HeartbeatInterval == 0 ? "0: this node never hands the token on" : nullptr;
     }},
    {V::ReceiveTimeout, FieldKind::Line, SettingsPage::Timing, "R&eceive Timeout (ms):",
     "How long to wait for \"OK\" per attempt; five times it of silence restarts the ring", "",
     "1000",
     [](const NodeState& r) -> const char* {
       return r.ReceiveTimeout == 0 ? "0: this node never restarts a silent ring" : nullptr;
     }},
    {V::ShowMessage, FieldKind::Switch, SettingsPage::Notices, "Show Messa&ge:",
     "Y in the file: notices when a host goes offline or comes back", "", "Y", nullptr},
    {V::MessageTime, FieldKind::Line, SettingsPage::Notices,
     "Message &Time (ms):", "How long a notice stays up", "", "3000",
     [](const NodeState& r) -> const char* {
       return r.MessageTime == 0 ? "0: a notice stays up for the rest of the run" : nullptr;
     }},
    {V::NetName, FieldKind::Line, SettingsPage::Notices,
     "&Net Name:", "The ring's name in the notices and the tray tip",
     "the ring's name, e.g. Office", "", nullptr},
    {V::Retry, FieldKind::Line, SettingsPage::Timing,
     "&Retry:", "Attempts per hand-over before a member is bypassed", "", "3",
     [](const NodeState& r) -> const char* {
       return r.RetryCount <= 0 ? "0 or below: a member that misses one answer is bypassed"
                                : nullptr;
     }},
}};

const FieldRule& RuleOf(ConfigValue value) { return kFieldRules[Index(value)]; }

// Counts empty required fields and wrong ones alike, since a needed verdict carries an error text
// too. The aliases count as one, however many rows they have.
int Verdicts::blocking() const {
  int n = aliases.error.isEmpty() ? 0 : 1;
  for (const Verdict& v : values) n += v.error.isEmpty() ? 0 : 1;
  return n;
}

// Leaves the aliases out: CheckAliases never asks for one, as the list may be empty.
int Verdicts::needed() const {
  int n = 0;
  for (const Verdict& v : values) n += v.needed ? 1 : 0;
  return n;
}

// A cell that 8-bit text cannot hold becomes an empty entry, so that positions still match the
// table's rows; CheckMembers is what reports it.
std::vector<std::string> SettingsModel::MemberAddresses(const SettingsDraft& d) const {
  std::vector<std::string> out;
  for (const QString& cell : d.members)
    out.push_back(ToFileText(cell.trimmed()).value_or(std::string()));
  return out;
}

// Checks nothing: text beyond Latin-1 turns into an empty line. Save therefore calls it only once
// Check has found nothing blocking, while OwnHost calls it on a draft in any state.
ConfigDraft SettingsModel::ToFile(const SettingsDraft& d) const {
  ConfigDraft out;
  for (const FieldRule& rule : kFieldRules) {
    std::string& line = out.lines[Index(rule.value)];
    switch (rule.kind) {
      case FieldKind::Members: {
        const std::vector<std::string> addresses = MemberAddresses(d);
        for (std::size_t i = 0; i < addresses.size(); ++i) line += (i ? "," : "") + addresses[i];
        break;
      }
      case FieldKind::OwnAddress:
        // "Find it" is stored as a line of one blank, the same line that a new file is given.
        line = d.findIt ? std::string(" ") : ToFileText(d.ownAddress).value_or("");
        break;
      case FieldKind::Line:
        line = ToFileText(d.lines[Index(rule.value)]).value_or("");
        break;
      case FieldKind::Switch:
        line = d.showMessage;
        break;
    }
  }
  for (const auto& [address, alias] : d.aliases) {
    if (address.isEmpty() && alias.isEmpty()) continue;  // a row added and left empty
    out.aliases.emplace_back(ToFileText(address).value_or(""), ToFileText(alias).value_or(""));
  }
  return out;
}

// Found or typed, this is the address as the reader would settle on it: typed text goes through
// TakeConfigLine, so the result can differ from what stands in the field.
std::string SettingsModel::OwnHost(const SettingsDraft& d) const {
  if (d.findIt)
    return ChooseLocalIP(host_.resolver, host_.interfaces, ToFile(d).lines[Index(V::Serverlist)]);
  const auto text = ToFileText(d.ownAddress);
  if (!text) return {};
  NodeState read;
  TakeConfigLine(V::IP, *text, read);
  return read.OwnIP;
}

// Stops at the first wrong row and points v.row at it. A repeated address is just a warning, so
// the loop goes on and a later wrong row can still turn the verdict into an error.
Verdict SettingsModel::CheckMembers(const SettingsDraft& d) const {
  Verdict v;
  if (d.members.isEmpty()) {
    // The result is dereferenced untested, so ConfigTextProblem has to report an empty Serverlist
    // as a problem.
    v.error = Notice(V::Serverlist) + Text(*ConfigTextProblem(V::Serverlist, "")) +
              QStringLiteral(": add this host and the other members");
    v.needed = true;
    return v;
  }
  std::vector<std::string> seen;
  std::string list;
  for (int r = 0; r < d.members.size(); ++r) {
    // Trimmed just as MemberAddresses does it, so that what is checked is what gets written.
    const QString cell = d.members[r].trimmed();
    const auto address = ToFileText(cell);
    const QString where = QStringLiteral("Member %1").arg(r + 1);
    v.row = r;
    if (!address) {
      v.error = where + QStringLiteral(": ") + kNot8Bit;
      return v;
    }
    if (!ParseIPv4(*address)) {
      v.error = where + QStringLiteral(" (\"") + cell +
                QStringLiteral(
                    "\") is no IPv4 address: four numbers from 0 to 255 with dots "
                    "between them, no blanks. The members drop a ring list that "
                    "holds anything else.");
      return v;
    }
    if (std::find(seen.begin(), seen.end(), *address) != seen.end() && v.warning.isEmpty())
      v.warning = cell + QStringLiteral(" is listed twice: it takes two turns in the ring");
    seen.push_back(*address);
    list += (list.empty() ? "" : ",") + *address;
  }
  // Past the loop no single row is to blame; without this the last row would be marked for a list
  // that is too long or merely has a double.
  v.row = -1;
  if (!IsRingList(list)) {
    v.error =
        QStringLiteral("The list is longer than %1 bytes: no datagram holds it").arg(kMaxRingList);
    return v;
  }
  if (auto why = ConfigTextProblem(V::Serverlist, list))
    v.error = Notice(V::Serverlist) + Text(*why);
  return v;
}

// With "Find it" ticked this gives at most a warning, so it never stops a save. A typed address
// passes four tests in turn: 8-bit text, the reader's own rule, the form of an address, and its
// place in the member list, where a miss is again a warning.
Verdict SettingsModel::CheckOwnAddress(const SettingsDraft& d) const {
  Verdict v;
  const std::vector<std::string> list = MemberAddresses(d);
  auto listed = [&](const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  if (d.findIt) {
    const std::string found = OwnHost(d);
    // An empty list gets no warning here, because CheckMembers already asks for members.
    if (!list.empty() && !listed(found))
      v.warning = found.empty() ? QStringLiteral("This host has no IPv4 address to find")
                                : QStringLiteral(
                                      "None of this host's addresses is a member: "
                                      "it would take ") +
                                      Text(found) + QStringLiteral(", which is not in the list");
    return v;
  }
  const auto text = ToFileText(d.ownAddress);
  if (!text) {
    v.error = QStringLiteral("It holds a character that the file (8-bit text) cannot hold");
    return v;
  }
  if (auto why = ConfigTextProblem(V::IP, *text)) {
    v.error = Notice(V::IP) + Text(*why) +
              (text->empty() ? QStringLiteral(" (tick \"Find it\" to have it found)") : QString());
    v.needed = text->empty();
    return v;
  }
  NodeState read;
  TakeConfigLine(V::IP, *text, read);
  // Tests what the reader keeps rather than the typed text, so whatever the reader drops in front
  // of the address does no harm.
  if (!ParseIPv4(read.OwnIP)) {
    v.error = QStringLiteral("\"") + Text(read.OwnIP) +
              QStringLiteral("\" is no IPv4 address (nothing may follow it, not even a blank)");
    return v;
  }
  if (!listed(read.OwnIP))
    v.warning = QStringLiteral("This host is not in the member list: it would only watch");
  return v;
}

// The rule's warning is asked only about text that the reader takes, and it sees a fresh NodeState
// into which just this line was read. A port of 80 thus passes as valid and comes back with the
// warning about ports below 1024.
Verdict SettingsModel::CheckLine(const FieldRule& rule, const QString& field) const {
  Verdict v;
  const auto text = ToFileText(field);
  if (!text) {
    v.error = Notice(rule.value) + kNot8Bit;
    return v;
  }
  if (auto why = ConfigTextProblem(rule.value, *text)) {
    v.error = Notice(rule.value) + Text(*why);
    v.needed = text->empty();
    return v;
  }
  NodeState read;
  TakeConfigLine(rule.value, *text, read);
  if (rule.warning)
    if (const char* w = rule.warning(read)) v.warning = QString::fromUtf8(w);
  return v;
}

Verdict SettingsModel::CheckAliases(const SettingsDraft& d) const {
  Verdict v;
  bool first = true;
  // Empty rows are skipped but still counted, so "Alias 3" is the third row of the table.
  for (int r = 0; r < static_cast<int>(d.aliases.size()); ++r) {
    const auto& [a, b] = d.aliases[static_cast<std::size_t>(r)];
    if (a.isEmpty() && b.isEmpty()) continue;
    const QString where = QStringLiteral("Alias %1: ").arg(r + 1);
    const auto address = ToFileText(a), alias = ToFileText(b);
    v.row = r;
    // When both cells hold characters the file cannot, the address is the one marked.
    v.column = address ? 1 : 0;
    if (!address || !alias) {
      v.error = where + kNot8Bit;
      return v;
    }
    if (auto why = AliasTextProblem(*address, *alias, first)) {
      // Which of the two cells: the address alone, or the pair.
      v.column = AliasTextProblem(*address, "x", first) ? 0 : 1;
      v.error = where + Text(*why);
      return v;
    }
    // Set only after a pair that passed: skipped rows are not written, so the next filled row is
    // still the first pair in the file.
    first = false;
  }
  v.row = -1;
  return v;
}

Verdicts SettingsModel::Check(const SettingsDraft& d) const {
  Verdicts out;
  for (const FieldRule& rule : kFieldRules) {
    Verdict& v = out.values[Index(rule.value)];
    switch (rule.kind) {
      case FieldKind::Members:
        v = CheckMembers(d);
        break;
      case FieldKind::OwnAddress:
        v = CheckOwnAddress(d);
        break;
      case FieldKind::Line:
        v = CheckLine(rule, d.lines[Index(rule.value)]);
        break;
      // A box has nothing to judge; its verdict stays empty.
      case FieldKind::Switch:
        break;
    }
  }
  out.aliases = CheckAliases(d);
  return out;
}

// Reads in up to two passes. The first stops at a wrong line; if MendAtStop can supply a text that
// gets past it, a second pass over that text yields the values behind the stop. The wrong line
// itself stays in the draft as the file has it, so that Check marks it.
OpenedFile SettingsModel::Open(const std::string& path, const QString& shown) const {
  OpenedFile out;
  const ConfigFile file = LoadConfigFile(path);
  NodeState read;
  ConfigTrace trace;
  std::optional<std::string> stoppedAt;
  if (file.opened) stoppedAt = ParseConfig(file.bytes, file.readError, read, trace);
  // Where a wrong line stops the reader, the lines after it are still the values after it.
  std::optional<std::string> mended;
  NodeState rest;
  ConfigTrace restTrace;
  // After a read error the bytes are incomplete, so no second pass is tried.
  if (stoppedAt && !file.readError) mended = MendAtStop(file.bytes);
  if (mended) ParseConfig(*mended, false, rest, restTrace);
  std::array<std::optional<std::string>, kConfigValueCount> lines;
  if (file.opened) {
    for (std::size_t i = 0; i < kConfigValueCount; ++i) {
      if (i < trace.valuesRead || (stoppedAt && i == trace.valuesRead))
        lines[i] = trace.lines[i];  // read, or the line it stopped at
      else if (mended)
        lines[i] = restTrace.lines[i];
    }
  }
  // The value's line as the file has it, or the suggestion for a new file.
  auto line = [&](V value) -> QString {
    // A line that is in the file but empty stays empty; the suggestion stands in only for a
    // missing one.
    const auto& l = lines[Index(value)];
    return l ? Text(*l) : QString::fromLatin1(RuleOf(value).suggested);
  };
  SettingsDraft& d = out.draft;
  for (const FieldRule& rule : kFieldRules) {
    switch (rule.kind) {
      case FieldKind::Members: {
        QString list = line(V::Serverlist);
        // If no address is found either, the members stay empty and CheckMembers asks for them.
        if (!lines[Index(V::Serverlist)] || list.isEmpty())  // this host
          list = Text(ChooseLocalIP(host_.resolver, host_.interfaces, std::string()));
        // Empty parts are kept: "a,,b" gives three cells, so the gap shows up as a row of its own.
        if (!list.isEmpty()) d.members = list.split(u',');
        break;
      }
      case FieldKind::OwnAddress: {
        // The reader drops what stands before the address.
        const QString ip =
            Text(std::string(TrimLeftControl(ToFileText(line(V::IP)).value_or(std::string()))));
        // An address line with nothing left after the trim means "Find it".
        d.findIt = ip.isEmpty();
        d.ownAddress = ip;
        break;
      }
      case FieldKind::Line:
        d.lines[Index(rule.value)] = line(rule.value);
        break;
      case FieldKind::Switch:
        // Kept as the file has it, not reduced to Y or N, so that saving without touching the box
        // writes the same line back.
        d.showMessage = ToFileText(line(rule.value)).value_or("Y");
        if (d.showMessage.empty()) d.showMessage = "Y";
        break;
    }
  }
  // The first pass ended at the stop, so the pass over the mended text has the fuller list.
  const AliasTable& aliasList = mended ? rest.AliasList : read.AliasList;
  // The list is flat: address, alias, address, alias. The bound i + 1 leaves out a last address
  // without its alias, so five entries make two pairs.
  for (std::size_t i = 0; i + 1 < aliasList.size(); i += 2)
    d.aliases.emplace_back(Text(aliasList[i]), Text(aliasList[i + 1]));

  if (!file.opened) {
    out.banner = QFileInfo::exists(QString::fromStdString(path))
                     ? shown + QStringLiteral(
                                   " cannot be read. Pulsefold runs without a ring "
                                   "(\"Config Error [] !\").")
                     : QStringLiteral(
                           "There is no Pulsefold.cfg yet. These are suggestions: add the "
                           "other members, give the ring a name and save; Save writes ") +
                           shown + u'.';
  } else if (stoppedAt) {
    // The three texts go in with a single arg call, so that a %3 inside the file's own value is
    // not taken for a place to fill.
    out.banner =
        QStringLiteral(
            "The reader stops at line %1 of this file, where the value \"%2\" is "
            "due: %3. Pulsefold reads the values before it and runs with its "
            "defaults for the rest (\"%4\"). ")
            .arg(trace.stopLine)
            .arg(Text(*stoppedAt), Text(trace.why), Text(ConfigErrorText(*stoppedAt))) +
        (mended ? QStringLiteral("Mend the marked value and save: the other lines stay as they "
                                 "are.")
                : QStringLiteral("The fields from %1 on hold suggestions; Save keeps the lines "
                                 "from line %2 on as comment lines.")
                      .arg(Text(*stoppedAt))
                      .arg(trace.stopLine));
  }
  return out;
}

// Every refusal comes before the write, so the file is still untouched when one is returned.
QString SettingsModel::Save(const SettingsDraft& d, const std::string& path,
                            const QString& shown) const {
  if (Check(d).blocking() > 0)
    return QStringLiteral("Some values cannot be written as they stand.");
  const QString file = QString::fromStdString(path);
  // Read again now, not remembered from Open, so that the draft is composed onto what the disk
  // holds at this moment.
  const ConfigFile existing = LoadConfigFile(path);
  // What could not be read would be lost: such a file is left alone.
  if ((!existing.opened && QFileInfo::exists(file)) || existing.readError)
    return shown + QStringLiteral(" cannot be read to its end; it is left as it is.");
  // A file with one wrong line is mended in place, so that the lines after it stay.
  const ComposedConfig composed =
      ComposeConfig(ToFile(d), MendAtStop(existing.bytes).value_or(existing.bytes));
  if (!composed.ok()) return Text(composed.problems.front());
  if (const QString why = WriteWhole(
          file, QByteArray(composed.text.data(), static_cast<qsizetype>(composed.text.size())));
      !why.isEmpty())
    return QStringLiteral("Cannot save ") + shown + QStringLiteral(": ") + why +
           QStringLiteral(". The file is as it was.");
  return QString();
}

}  // namespace pulsefold
