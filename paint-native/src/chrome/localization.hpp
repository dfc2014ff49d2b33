#pragma once

// The operating system's language code and the interface texts.

#include <string>
#include <string_view>
#include <vector>

#include "paint_core/locale.hpp"

namespace zorvel {

// The value of LANG up to its first "."; "en-US" when LANG is unset, not valid
// UTF-8, or empty before the first ".".
std::string os_language_code();

// The 78 interface texts of one language, one field per key of the text table,
// in table order, after the language they are in. Every text is static and compiled into
// the program. The keys `new` and `delete` are C++ keywords, so their fields are `new_`
// and `delete_`.
struct InterfaceTexts {
  paint_core::Language language = paint_core::Language::English;
  std::string_view app_name;
  std::string_view file;
  std::string_view edit;
  std::string_view home;
  std::string_view view;
  std::string_view about;
  std::string_view clipboard;
  std::string_view image;
  std::string_view tools;
  std::string_view shapes;
  std::string_view size;
  std::string_view colors;
  std::string_view new_;
  std::string_view open;
  std::string_view save;
  std::string_view save_as;
  std::string_view undo;
  std::string_view redo;
  std::string_view paste;
  std::string_view crop;
  std::string_view rotate;
  std::string_view copy_selection;
  std::string_view cut_selection;
  std::string_view paste_selection;
  std::string_view delete_;
  std::string_view size_decrease;
  std::string_view size_increase;
  std::string_view fill_shape;
  std::string_view apply;
  std::string_view cancel;
  std::string_view unsaved_changes;
  std::string_view save_before_closing;
  std::string_view save_and_close;
  std::string_view dont_save;
  std::string_view dark_mode;
  std::string_view light_mode;
  std::string_view update;
  std::string_view up_to_date;
  std::string_view update_check_failed;
  std::string_view zoom_out;
  std::string_view zoom_reset;
  std::string_view zoom_in;
  std::string_view pencil;
  std::string_view eraser;
  std::string_view fill;
  std::string_view text;
  std::string_view picker;
  std::string_view magnifier;
  std::string_view select;
  std::string_view line;
  std::string_view arrow;
  std::string_view rect;
  std::string_view oval;
  std::string_view color_1;
  std::string_view color_2;
  std::string_view close_tab;
  std::string_view new_tab;
  std::string_view tab;
  std::string_view no_selection;
  std::string_view copied;
  std::string_view copied_to_clipboard;
  std::string_view selection_cut;
  std::string_view selection_clipboard_empty;
  std::string_view paste_outside_image;
  std::string_view pasted;
  std::string_view color;
  std::string_view picker_hint;
  std::string_view picker_selected;
  std::string_view picker_cleared;
  std::string_view custom_color;
  std::string_view zoom_status;
  std::string_view size_status;
  std::string_view clipboard_no_image;
  std::string_view clipboard_error;
  std::string_view opened_image;
  std::string_view open_failed;
  std::string_view saved_image;
  std::string_view save_failed;

  static InterfaceTexts for_language(paint_core::Language language);
};

// Texts of what the program has beside the 78 above, in the same five languages.
struct ExtraTexts {
  std::string_view history_trimmed;
  std::string_view quit;
  std::string_view fit;
  std::string_view image_too_large;
  // The unsaved-changes question before what is not closing the window, and its first button.
  std::string_view save_before_closing_tab;
  std::string_view save_and_close_tab;
  std::string_view save_before_opening;
  std::string_view save_and_open;
  std::string_view save_before_new_image;
  std::string_view save_and_new_image;
  std::string_view save_before_update;
  std::string_view save_and_update;

  static ExtraTexts for_language(paint_core::Language language);
  // The extra texts in the language of the given interface texts.
  static ExtraTexts matching(const InterfaceTexts& texts) { return for_language(texts.language); }
};

// Every text the interface can show in the language: the 78 interface texts, then the extra
// ones, whatever fields ExtraTexts has.
std::vector<std::string_view> every_text(paint_core::Language language);

}  // namespace zorvel
