// The window of the first run: where the program looked, where the file goes, and the button
// that opens the settings window.
#include "ui/first_run_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

namespace pulsefold {
namespace {

// The callback stands in for starting the settings program. It returns a reason when that fails,
// and the window puts the reason into its status line.
TEST(FirstRun, NamesThePlacesAndOpensTheSettings) {
  int opened = 0;
  QString answer;
  FirstRunWindow w({"/home/u (the folder it was started in)", "/home/u/.config/pulsefold"},
                   "/home/u/.config/pulsefold/Pulsefold.cfg", [&] {
                     ++opened;
                     return answer;
                   });
  w.show();
  const QString text = w.text->text();
  EXPECT_TRUE(text.contains("Config Error [] !"));
  // The four spaces and the line end are part of the check: every place stands indented on a line
  // of its own.
  EXPECT_TRUE(text.contains("    /home/u (the folder it was started in)\n"));
  EXPECT_TRUE(text.contains("    /home/u/.config/pulsefold\n"));
  EXPECT_TRUE(text.contains("    /home/u/.config/pulsefold/Pulsefold.cfg\n"));
  EXPECT_EQ(w.text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(w.openSettings->isDefault());

  w.openSettings->click();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(w.status->text(), "The settings window is open.");
  // The callback reads answer by reference, so this changes what the second click gets.
  answer = "pulsefold-settings is not installed";
  w.openSettings->click();
  EXPECT_EQ(w.status->text(),
            "The settings window cannot be opened: pulsefold-settings is not installed");
  // The window lives on the stack, so closing may hide it but must not delete it.
  w.closeButton->click();
  EXPECT_TRUE(w.isHidden());
}

}  // namespace
}  // namespace pulsefold
