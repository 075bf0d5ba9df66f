#include "app/desktop/desktop_notify.h"

#ifdef PULSEFOLD_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#endif

namespace pulsefold {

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
    QString title, text;
    int timeoutMs;
  };

  explicit Impl(QDBusConnection bus) : bus(std::move(bus)) {}

  QDBusConnection bus;
  QObject* owner = nullptr;
  // Servers that take markup in the body would render network text as markup; until they
  // have said which they are, the text is escaped.
  bool bodyMarkup = true;
  uint lastId = 0;
  bool inFlight = false;
  std::optional<Notice> waiting;

  void AskCapabilities() {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [this](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<QStringList> reply = *w;
                       if (!reply.isError())
                         bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
                       w->deleteLater();
                     });
  }

  void Send(const Notice& n) {
    inFlight = true;
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QString::fromLatin1(CategoryOf(n.color)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pulsefold"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(UrgencyOf(n.color)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QStringLiteral("Pulsefold") << lastId << QStringLiteral("pulsefold") << n.title
         << (bodyMarkup ? n.text.toHtmlEscaped() : n.text) << QStringList() << hints
         << (n.timeoutMs > 0 ? n.timeoutMs : -1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [this](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<uint> reply = *w;
                       if (!reply.isError()) lastId = reply.value();
                       w->deleteLater();
                       inFlight = false;
                       if (waiting) {
                         const Notice next = *waiting;
                         waiting.reset();
                         Send(next);
                       }
                     });
  }
};

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus().name(), parent) {}

DesktopNotifier::DesktopNotifier(const QString& connectionName, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(QDBusConnection(connectionName))) {
  impl_->owner = this;
  if (Available()) impl_->AskCapabilities();
}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::Available() const {
  if (!impl_->bus.isConnected()) return false;
  QDBusConnectionInterface* daemon = impl_->bus.interface();
  if (!daemon) return false;
  if (daemon->isServiceRegistered(kService).value()) return true;
  return daemon->activatableServiceNames().value().contains(kService);
}

void DesktopNotifier::Notify(Color color, const QString& title, const QString& text,
                             int timeoutMs) {
  if (!impl_->bus.isConnected()) return;
  const Impl::Notice notice{color, title, text, timeoutMs};
  if (impl_->inFlight) {
    impl_->waiting = notice;
    return;
  }
  impl_->Send(notice);
}

#else  // no Qt DBus: no service to reach; the caller keeps the pop-up

struct DesktopNotifier::Impl {};

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}
DesktopNotifier::DesktopNotifier(const QString&, QObject* parent) : QObject(parent) {}
DesktopNotifier::~DesktopNotifier() = default;
bool DesktopNotifier::Available() const { return false; }
void DesktopNotifier::Notify(Color, const QString&, const QString&, int) {}

#endif

}  // namespace pulsefold
