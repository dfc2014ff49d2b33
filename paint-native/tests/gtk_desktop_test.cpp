// The desktop without a display: every call must answer, none may crash. (With a display:
// desktop_display_test.)

#include "desktop/gtk_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace zorvel::desktop {
namespace {

TEST(CaseInsensitiveGlob, EveryLetterMatchesBothCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"png", "*.[pP][nN][gG]"}, {"jpeg", "*.[jJ][pP][eE][gG]"},
      {"mp4", "*.[mM][pP]4"},    {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"a*[", "*.[aA][*][[]"},  // pattern characters are taken literally
  };
  for (const auto& [extension, glob] : cases) EXPECT_EQ(case_insensitive_glob(extension), glob) << extension;
}

TEST(GtkDesktopWithoutDisplay, PanelsCancelAndTheClipboardReportsErrors) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  GtkDesktop desktop;

  const FileFilter filters[] = {{"PNG", {"png"}}};
  EXPECT_FALSE(desktop.open_panel(filters));
  EXPECT_FALSE(desktop.save_panel(filters, "untitled.png"));
  EXPECT_EQ(desktop.unsaved_changes_alert("m", "i", "save", "don't", "cancel"), CloseAnswer::Cancel);

  const auto written = desktop.clipboard_write_image(RgbaImage{1, 1, {1, 2, 3, 4}});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(desktop.clipboard_png_bytes());
  EXPECT_FALSE(desktop.clipboard_read_image());
  EXPECT_FALSE(desktop.clipboard_text());
  EXPECT_FALSE(desktop.set_clipboard_text("x"));
  EXPECT_FALSE(desktop.pump()) << "nothing to pump: the loop may sleep as long as it likes";
}

TEST(GtkDesktop, KnowsItsMainThread) {
  GtkDesktop desktop;
  EXPECT_TRUE(desktop.is_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = desktop.is_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace zorvel::desktop
