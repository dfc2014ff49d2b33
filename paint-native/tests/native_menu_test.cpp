#include "chrome/native_menu.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zorvel {
namespace {

using paint_core::Language;
using C = NativeMenuCommand;

// The queue and the menus carry commands as numbers. Every number below the count names the
// command that gives it back, and no number from the count on names one; each command has a
// name of its own and the selector made from it, so a row of the table out of step with the
// enumeration shows.
TEST(NativeMenuCommandTest, NumbersNamesAndSelectorsGoOneToOne) {
  std::set<std::string_view> names;
  for (std::uint32_t n = 0; n < NATIVE_MENU_COMMAND_COUNT; ++n) {
    const auto command = command_from_number(n);
    ASSERT_TRUE(command);
    EXPECT_EQ(command_number(*command), n);
    const std::string_view name = command_name(*command);
    EXPECT_TRUE(names.insert(name).second) << name;
    ASSERT_FALSE(name.empty());
    std::string selector(name);
    selector[0] = static_cast<char>(selector[0] - 'A' + 'a');
    selector += ':';
    if (*command == C::QuitApp) selector = "terminate:";     // the system's own
    if (*command == C::DeletePaintSelection) selector = "";  // no menu item
    EXPECT_EQ(command_selector(*command), selector);
  }
  EXPECT_FALSE(command_from_number(NATIVE_MENU_COMMAND_COUNT));
  EXPECT_FALSE(command_from_number(std::numeric_limits<std::uint32_t>::max()));
  // The count reaches the last command.
  EXPECT_EQ(command_number(C::FitPaintZoom) + 1u, NATIVE_MENU_COMMAND_COUNT);
  EXPECT_EQ(command_name(C::RotatePaintImageHalfTurn), "RotatePaintImageHalfTurn");
}

// "title" for an item, "-" for a separator, with the key equivalent after a "^".
std::vector<std::string> describe(const NativeMenu& menu) {
  std::vector<std::string> out;
  for (const NativeMenuItem& item : menu.items) {
    if (item.separator) {
      out.emplace_back("-");
      continue;
    }
    std::string text(item.title);
    if (item.key_equivalent) text += std::string("^") + item.key_equivalent;
    out.push_back(text);
  }
  return out;
}

TEST(SystemMenus, FourMenusWithTheirItemsKeysAndSelectors) {
  const auto menus = system_menus(InterfaceTexts::for_language(Language::English));
  ASSERT_EQ(menus.size(), 4u);
  EXPECT_EQ(menus[0].title, "File");
  EXPECT_EQ(describe(menus[0]), (std::vector<std::string>{"New^n", "Open^o", "Save^s", "Save as^S", "-", "New tab^t",
                                                          "Close tab", "-", "Quit^q"}));
  EXPECT_EQ(menus[1].title, "Edit");
  EXPECT_EQ(describe(menus[1]),
            (std::vector<std::string>{"Undo^z", "Redo^y", "-", "Select all^a", "Paste^v", "Copy sel^c", "Cut sel^x",
                                      "Paste sel", "-", "Crop", "50%", "200%", "Rotate right 90", "Rotate left 90",
                                      "Rotate 180", "Flip horizontal", "Flip vertical"}));
  EXPECT_EQ(menus[2].title, "View");
  EXPECT_EQ(describe(menus[2]), (std::vector<std::string>{"Zoom -^-", "100%^0", "Zoom +^=", "Fit^9"}));
  EXPECT_EQ(menus[3].title, "About");
  EXPECT_EQ(describe(menus[3]), (std::vector<std::string>{"About"}));

  // Every command but delete has exactly one item, whose selector is the command's.
  std::map<NativeMenuCommand, int> seen;
  for (const NativeMenu& menu : menus) {
    for (const NativeMenuItem& item : menu.items) {
      if (item.separator) continue;
      ASSERT_TRUE(item.command);
      ++seen[*item.command];
      EXPECT_EQ(item.selector, command_selector(*item.command));
      EXPECT_FALSE(item.selector.empty());
    }
  }
  EXPECT_EQ(seen.size(), NATIVE_MENU_COMMAND_COUNT - 1);
  EXPECT_FALSE(seen.contains(C::DeletePaintSelection));
  for (const auto& [command, count] : seen) EXPECT_EQ(count, 1) << command_name(command);
}

TEST(SystemMenus, FixedEnglishTitlesStayEnglishInEveryLanguage) {
  const auto menus = system_menus(InterfaceTexts::for_language(Language::Korean));
  EXPECT_EQ(menus[0].title, "파일");
  EXPECT_EQ(menus[1].items[3].title, "Select all");
  EXPECT_EQ(menus[1].items[12].title, "Rotate right 90");
}

TEST(SystemMenus, RemovalTitlesAddTheEnglishOnesThatDiffer) {
  EXPECT_EQ(system_menu_removal_titles(InterfaceTexts::for_language(Language::English)),
            (std::vector<std::string>{"File", "Edit", "View", "About"}));
  EXPECT_EQ(system_menu_removal_titles(InterfaceTexts::for_language(Language::Korean)),
            (std::vector<std::string>{"파일", "편집", "보기", "About", "File", "Edit", "View"}));
}

}  // namespace
}  // namespace zorvel
