// The windows need an application object; without a display they run offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>

namespace {

QtMessageHandler previousHandler = nullptr;

// The offscreen platform has no window stacking and no tray; its notes about that are noise.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  static const char* const kNoise[] = {"does not support raise()", "systemTrayWindowChanged",
                                       "does not support propagateSizeHints()"};
  const QByteArray text = message.toLocal8Bit();
  for (const char* noise : kNoise) {
    if (std::strstr(text.constData(), noise)) return;
  }
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  previousHandler = qInstallMessageHandler(QuietHandler);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
