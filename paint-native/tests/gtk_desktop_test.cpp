// The desktop without a display: every call must answer, none may crash. (With a display:
// desktop_display_test.)

#include "desktop/gtk_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zorvel::desktop {
namespace {

// Each letter becomes a class of its lower and upper case, while digits and dots stay as they are:
// "mp4" gives "*.[mM][pP]4". A * or [ goes into a class of its own, where it matches only itself.
TEST(CaseInsensitiveGlob, EveryLetterMatchesBothCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"png", "*.[pP][nN][gG]"}, {"jpeg", "*.[jJ][pP][eE][gG]"},
      {"mp4", "*.[mM][pP]4"},    {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"a*[", "*.[aA][*][[]"},  // pattern characters are taken literally
  };
  for (const auto& [extension, glob] : cases) EXPECT_EQ(case_insensitive_glob(extension), glob) << extension;
}

// The typed ending is compared, ignoring case, with the extensions of every filter, not just the
// selected one. If none matches, the selected filter's first extension is appended and nothing is
// cut off: "/tmp/v1.2" becomes "/tmp/v1.2.png". A trailing dot is reused, so "picture." does not
// get two.
TEST(PathWithFilterExtension, ATypedNameWithoutAnImageExtensionGetsTheSelectedFiltersOne) {
  const FileFilter filters[] = {{"PNG", {"png"}}, {"JPEG", {"jpg", "jpeg"}}, {"BMP", {"bmp"}}};
  struct Case {
    const char* typed;
    std::size_t selected;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/picture", 0, "/tmp/picture.png"},
      {"/tmp/picture", 1, "/tmp/picture.jpg"},
      {"/tmp/picture", 2, "/tmp/picture.bmp"},
      {"/tmp/picture", 9, "/tmp/picture.png"},  // no filter selected: the first one
      {"picture", 0, "picture.png"},
      {"/tmp/Ελληνικά", 0, "/tmp/Ελληνικά.png"},
      {"/tmp/picture.png", 0, "/tmp/picture.png"},
      {"/tmp/picture.PNG", 0, "/tmp/picture.PNG"},
      {"/tmp/picture.Jpeg", 0, "/tmp/picture.Jpeg"},  // another filter's extension is what was asked for
      {"/tmp/picture.bmp", 1, "/tmp/picture.bmp"},
      {"/tmp/.hidden", 0, "/tmp/.hidden.png"},  // a leading dot starts the name
      {"/tmp/.png", 0, "/tmp/.png.png"},
      {"/tmp/.hidden.jpg", 0, "/tmp/.hidden.jpg"},
      {"/tmp/v1.2", 0, "/tmp/v1.2.png"},
      {"/tmp/notes.txt", 1, "/tmp/notes.txt.jpg"},
      {"/tmp/picture.", 2, "/tmp/picture.bmp"},
      {"/tmp/set.d/picture", 0, "/tmp/set.d/picture.png"},  // a dot in a folder's name is no extension
      {"/tmp/pictures/", 0, "/tmp/pictures/"},              // a folder, no file name
      {"/tmp/..", 0, "/tmp/.."},
      {"/", 0, "/"},
  };
  // Paths compare element by element, and a trailing slash counts as an empty last element, so
  // losing it from "/tmp/pictures/" would fail here.
  for (const Case& c : cases) {
    EXPECT_EQ(path_with_filter_extension(c.typed, filters, c.selected), std::filesystem::path(c.expected))
        << c.typed << " with filter " << c.selected;
  }
  // Index 0 is already out of range here and there is no first filter to fall back on, so the name
  // stays as typed. A filter without extensions has nothing to append either.
  EXPECT_EQ(path_with_filter_extension("/tmp/picture", {}, 0), std::filesystem::path("/tmp/picture"));
  const FileFilter anything[] = {{"All", {}}};
  EXPECT_EQ(path_with_filter_extension("/tmp/picture", anything, 0), std::filesystem::path("/tmp/picture"));
}

// Our own order decides, not the order of the offer: png, bmp, jpeg, tiff. In the second case bmp
// wins although tiff and jpeg were offered before it.
TEST(ClipboardImageTypes, PngFirstThenTheOthersOurReadersKnowAndNothingElse) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string_view> taken;
  };
  const Case cases[] = {
      {{"TARGETS", "image/jpeg", "image/png", "image/bmp"}, "image/png"},
      {{"image/tiff", "image/jpeg", "image/bmp"}, "image/bmp"},
      {{"image/tiff", "image/jpeg"}, "image/jpeg"},
      {{"text/plain", "image/tiff"}, "image/tiff"},
      // What only gdk-pixbuf would read is not taken at all.
      {{"image/svg+xml", "image/x-icon", "image/gif", "text/plain"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_known_image_type(c.offered), c.taken);
}

TEST(GtkDesktopWithoutDisplay, PanelsCancelAndTheClipboardReportsErrors) {
  // GTK finds its display through these variables, so both go before the desktop is built. They
  // are not restored: later tests in the same process run without them too.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  GtkDesktop desktop;

  const FileFilter filters[] = {{"PNG", {"png"}}};
  EXPECT_FALSE(desktop.open_panel(filters));
  EXPECT_FALSE(desktop.save_panel(filters, "untitled.png"));
  // With nobody to ask, the answer must be neither to save nor to discard.
  EXPECT_EQ(desktop.unsaved_changes_alert("m", "i", "save", "don't", "cancel"), CloseAnswer::Cancel);

  const auto written = desktop.clipboard_write_image(RgbaImage{1, 1, {1, 2, 3, 4}});
  // The error may only be read from a failed result, so a success has to end the test here.
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(desktop.clipboard_image_bytes());
  EXPECT_FALSE(desktop.clipboard_text());
  EXPECT_FALSE(desktop.set_clipboard_text("x"));
  EXPECT_FALSE(desktop.pump()) << "nothing to pump: the loop may sleep as long as it likes";
}

TEST(GtkDesktop, KnowsItsMainThread) {
  GtkDesktop desktop;
  EXPECT_TRUE(desktop.is_main_thread());
  // Starts as true so that the check below fails unless the thread really wrote false; the join
  // makes that write visible before it is read.
  bool elsewhere = true;
  std::thread([&] { elsewhere = desktop.is_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace zorvel::desktop
