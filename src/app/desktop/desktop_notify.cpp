/*
 * Turns notices into asynchronous D-Bus calls, one in flight at a time. Notify sends at once when
 * nothing is in flight and otherwise queues; each finished call, answered or failed, goes through
 * SendNext to the next notice. The first call asks for the service's capabilities, which settle
 * how later texts are escaped and whether a red notice may stay. The ids the service returns are
 * kept by subject, so that a later notice replaces the earlier one. Without Qt DBus the notifier
 * reports itself unavailable and does nothing.
 */
#include "app/desktop/desktop_notify.h"

#include "auth/datagram_guard.h"

#ifdef PULSEFOLD_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <deque>
#include <utility>
#endif

namespace pulsefold {

std::string IgnoredPeerLine(const AliasTable& aliases, const std::string& sender,
                            auth::CheckStatus reason) {
  // Kept for a reason outside the three cases below: a peer shown as Bravo then gives "Ignored :
  // Bravo, not authentic".
  const char* why = "not authentic";
  switch (reason) {
    case auth::CheckStatus::NoTrailer:
      why = "no ring key";
      break;
    case auth::CheckStatus::BadTag:
      why = "another key";
      break;
    case auth::CheckStatus::Malformed:
      why = "unknown trailer";
      break;
    default:
      break;
  }
  return "Ignored : " + AliasOf(aliases, sender) + ", " + why;
}

#ifdef PULSEFOLD_HAVE_DBUS

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;  // a hung service must not keep notices back for long

const char* CategoryOf(Color color) {
  switch (color) {
    case Color::Lime:
      return "network.connected";
    case Color::Red:
      return "network.disconnected";
    case Color::Yellow:
    case Color::ButtonFace:
      break;
  }
  return "network";
}

// A host gone offline is what the operator must not miss; the rest is news.
uchar UrgencyOf(Color color) { return color == Color::Red ? 2 : 1; }

}  // namespace

struct DesktopNotifier::Impl {
  struct Notice {
    Color color;
    QString title, text, subject;
    int timeoutMs;
  };
  // Hosts remembered for replacing, and notices waiting: a ring of a few hundred members
  // fits; beyond, the oldest goes (a later notice of it then stands on its own).
  static constexpr std::size_t kMaxSubjects = 512;

  explicit Impl(QDBusConnection bus) : bus(std::move(bus)) {}

  QDBusConnection bus;
  // Parent of each call's watcher and context of its reply handler, so both go with the notifier
  // and no late reply reaches a destroyed Impl.
  QObject* owner = nullptr;
  // Servers that take markup in the body would render network text as markup; until they
  // have said which they are, the text is escaped.
  bool bodyMarkup = true;
  // Until the service says it keeps notifications, a red notice expires like the others.
  bool persistence = false;
  std::deque<std::pair<QString, uint>> ids;  // subject, the id of its last notice
  // True from a call's sending until its reply or time-out; Notify queues meanwhile.
  bool inFlight = false;
  std::deque<Notice> waiting;

  void AskCapabilities() {
    inFlight = true;  // the first notice waits for the answer, 5 s at most
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [this](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<QStringList> reply = *w;
                       // After an error the defaults stand: the text stays escaped and red notices
                       // expire.
                       if (!reply.isError()) {
                         bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
                         persistence = reply.value().contains(QStringLiteral("persistence"));
                       }
                       w->deleteLater();
                       // Runs after an error too; otherwise inFlight would stay true and the queue
                       // would never move.
                       SendNext();
                     });
  }

  // 0 tells the service that the notice replaces nothing. An empty subject is a key like any
  // other, so notices without a subject replace one another.
  uint IdOf(const QString& subject) const {
    for (const auto& [s, id] : ids)
      if (s == subject) return id;
    return 0;
  }
  // Erasing first keeps one entry per subject and moves a renewed one to the back, so the entry
  // dropped at the limit is the one longest without a new id.
  void KeepId(const QString& subject, uint id) {
    std::erase_if(ids, [&](const auto& e) { return e.first == subject; });
    if (ids.size() == kMaxSubjects) ids.pop_front();
    ids.emplace_back(subject, id);
  }

  // The newer notice goes to the back instead of taking the old one's place: with A and B waiting,
  // another A leaves B, A.
  void Wait(Notice n) {
    std::erase_if(waiting, [&](const Notice& w) { return w.subject == n.subject; });
    if (waiting.size() == kMaxSubjects) waiting.pop_front();
    waiting.push_back(std::move(n));
  }

  // Clears inFlight even when nothing waits, so that the next Notify sends directly; Send sets it
  // again.
  void SendNext() {
    inFlight = false;
    if (waiting.empty()) return;
    Notice next = std::move(waiting.front());
    waiting.pop_front();
    Send(next);
  }

  // With a timeoutMs of 4000, a red notice goes out with 0 on a service that keeps notifications
  // and with 4000 on another; a timeoutMs of 0 becomes -1 for the other colours.
  void Send(const Notice& n) {
    inFlight = true;
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QString::fromLatin1(CategoryOf(n.color)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pulsefold"));
    // The specification wants the urgency as a byte; a plain int would travel as another D-Bus
    // type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(UrgencyOf(n.color)));
    // 0: no expiry, -1: the service's own time.
    const int timeout =
        n.color == Color::Red && persistence ? 0 : (n.timeoutMs > 0 ? n.timeoutMs : -1);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QStringLiteral("Pulsefold") << IdOf(n.subject) << QStringLiteral("pulsefold") << n.title
         << (bodyMarkup ? n.text.toHtmlEscaped() : n.text) << QStringList() << hints << timeout;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), owner);
    // The subject is copied because the notice is gone by the time the reply comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [this, subject = n.subject](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<uint> reply = *w;
                       // A failed call leaves the earlier id in place, so the subject's next
                       // notice still replaces that one.
                       if (!reply.isError()) KeepId(subject, reply.value());
                       w->deleteLater();
                       SendNext();
                     });
  }
};

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus().name(), parent) {}

DesktopNotifier::DesktopNotifier(const QString& connectionName, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(QDBusConnection(connectionName))) {
  // Must be set before AskCapabilities, which hangs its watcher on it.
  impl_->owner = this;
  if (Available()) impl_->AskCapabilities();
}

DesktopNotifier::~DesktopNotifier() = default;

// Waits for the bus's answers, unlike the notices. A query that fails reads as false or as an
// empty list, so it counts as no service.
bool DesktopNotifier::Available() const {
  if (!impl_->bus.isConnected()) return false;
  QDBusConnectionInterface* daemon = impl_->bus.interface();
  if (!daemon) return false;
  if (daemon->isServiceRegistered(kService).value()) return true;
  return daemon->activatableServiceNames().value().contains(kService);
}

void DesktopNotifier::Notify(Color color, const QString& title, const QString& text, int timeoutMs,
                             const QString& subject) {
  if (!impl_->bus.isConnected()) return;
  Impl::Notice notice{color, title, text, subject, timeoutMs};
  if (impl_->inFlight)
    impl_->Wait(std::move(notice));
  else
    impl_->Send(notice);
}

#else  // no Qt DBus: no service to reach; the caller keeps the pop-up

struct DesktopNotifier::Impl {};

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}
DesktopNotifier::DesktopNotifier(const QString&, QObject* parent) : QObject(parent) {}
DesktopNotifier::~DesktopNotifier() = default;
bool DesktopNotifier::Available() const { return false; }
void DesktopNotifier::Notify(Color, const QString&, const QString&, int, const QString&) {}

#endif

}  // namespace pulsefold
