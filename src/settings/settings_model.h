// What pulsefold-settings' window edits, without its widgets: the draft of Pulsefold.cfg as
// typed, the verdict on each value by the reader's own rules, and the file read and written.
// One table of field rules (kFieldRules) makes the window's layout, the draft and the checks.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/config_writer.h"

namespace pulsefold {

// This host's addresses as the start-up finds them, for "Find it" and the own-host mark.
struct HostAddresses {
  std::vector<std::uint32_t> resolver, interfaces;
};

// The 8-bit text of the file: nothing when `text` holds a character beyond Latin-1.
std::optional<std::string> ToFileText(const QString& text);

enum class FieldKind {
  Members,     // a table of addresses, in ring order
  OwnAddress,  // a line, or "Find it"
  Line,        // one line of text
  Switch,      // a box: the line is "Y" when ticked
};
enum class SettingsPage { Ring, Timing, Notices };
inline constexpr int kSettingsPageCount = 3;
const char* PageTitle(SettingsPage page);

struct FieldRule {
  ConfigValue value;
  FieldKind kind;
  SettingsPage page;
  const char* label;        // with its shortcut
  const char* tip;          // also what an empty required field asks for
  const char* placeholder;  // "" for none
  const char* suggested;    // a new file's line
  // A word on a value the reader takes but that is likely not meant; nullptr when none.
  const char* (*warning)(const NodeState& read);
};

// In the order of the file.
extern const std::array<FieldRule, kConfigValueCount> kFieldRules;
const FieldRule& RuleOf(ConfigValue value);

struct SettingsDraft {
  QStringList members;  // the cells as typed
  bool findIt = true;
  QString ownAddress;
  std::array<QString, kConfigValueCount> lines{};  // the Line fields
  std::string showMessage = "Y";  // the Show Message line; the box shows whether it is "Y"
  std::vector<std::pair<QString, QString>> aliases;
};

struct Verdict {
  QString error, warning;
  // An empty field that the file needs: asked for, not yet an error (Save stays off).
  bool needed = false;
  int row = -1;  // the table row that is wrong (members, aliases)
  int column = 0;
};

struct Verdicts {
  std::array<Verdict, kConfigValueCount> values{};
  Verdict aliases;
  const Verdict& of(ConfigValue v) const { return values[static_cast<std::size_t>(v)]; }
  // Values that stop a save, the needed ones among them.
  int blocking() const;
  int needed() const;
};

// What opening the file found.
struct OpenedFile {
  SettingsDraft draft;
  // Where the reader stops in the file and why, or that there is none yet; empty when the
  // file reads to its end.
  QString banner;
};

class SettingsModel {
 public:
  explicit SettingsModel(HostAddresses host) : host_(std::move(host)) {}

  // The file at `path` (shown to the user as `shown`) as a draft: its lines, a new file's
  // suggestions where it has none.
  OpenedFile Open(const std::string& path, const QString& shown) const;
  Verdicts Check(const SettingsDraft& d) const;
  // The draft as lines of the file, as Save writes them.
  ConfigDraft ToFile(const SettingsDraft& d) const;
  // Writes `d` into `path` whole, keeping an existing file's comments; why not, else empty.
  QString Save(const SettingsDraft& d, const std::string& path, const QString& shown) const;
  // The member address this host takes, found or typed; empty when none.
  std::string OwnHost(const SettingsDraft& d) const;

 private:
  Verdict CheckMembers(const SettingsDraft& d) const;
  Verdict CheckOwnAddress(const SettingsDraft& d) const;
  Verdict CheckLine(const FieldRule& rule, const QString& text) const;
  Verdict CheckAliases(const SettingsDraft& d) const;
  std::vector<std::string> MemberAddresses(const SettingsDraft& d) const;

  HostAddresses host_;
};

}  // namespace pulsefold
