#include "desktop/gtk_desktop.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

// After our own headers: Xlib's macros must not reach them.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zorvel::desktop {

namespace {

constexpr const char* GTK_LIBRARY_NAME = "libgtk-3.so.0";

// GTK and GDK are opened when a panel, the alert or the clipboard is first wanted instead
// of being linked: loading and resolving them and their own libraries took about 6 ms of
// every launch before the first frame. GLib, GObject and gdk-pixbuf stay linked (the icons'
// SVG library needs them anyway).
#define ZORVEL_GTK_FUNCTIONS(X)                     \
  X(gdk_atom_intern)                                \
  X(gdk_atom_name)                                  \
  X(gdk_set_allowed_backends)                       \
  X(gdk_window_set_transient_for)                   \
  X(gdk_x11_display_get_type)                       \
  X(gdk_x11_window_foreign_new_for_display)         \
  X(gtk_button_new_with_label)                      \
  X(gtk_clipboard_get)                              \
  X(gtk_clipboard_set_image)                        \
  X(gtk_clipboard_set_text)                         \
  X(gtk_clipboard_wait_for_contents)                \
  X(gtk_clipboard_wait_for_targets)                 \
  X(gtk_clipboard_wait_for_text)                    \
  X(gtk_dialog_add_action_widget)                   \
  X(gtk_dialog_add_buttons)                         \
  X(gtk_dialog_get_type)                            \
  X(gtk_dialog_run)                                 \
  X(gtk_dialog_set_default_response)                \
  X(gtk_disable_setlocale)                          \
  X(gtk_entry_completion_get_inline_completion)     \
  X(gtk_entry_completion_get_type)                  \
  X(gtk_entry_completion_set_inline_completion)     \
  X(gtk_entry_get_completion)                       \
  X(gtk_entry_get_type)                             \
  X(gtk_events_pending)                             \
  X(gtk_file_chooser_add_filter)                    \
  X(gtk_file_chooser_dialog_new)                    \
  X(gtk_file_chooser_get_filename)                  \
  X(gtk_file_chooser_get_filter)                    \
  X(gtk_file_chooser_get_type)                      \
  X(gtk_file_chooser_set_current_folder)            \
  X(gtk_file_chooser_set_current_name)              \
  X(gtk_file_chooser_set_do_overwrite_confirmation) \
  X(gtk_file_chooser_set_local_only)                \
  X(gtk_file_chooser_set_select_multiple)           \
  X(gtk_file_filter_add_pattern)                    \
  X(gtk_file_filter_new)                            \
  X(gtk_file_filter_set_name)                       \
  X(gtk_init_check)                                 \
  X(gtk_main_iteration_do)                          \
  X(gtk_message_dialog_format_secondary_text)       \
  X(gtk_message_dialog_get_type)                    \
  X(gtk_message_dialog_new)                         \
  X(gtk_selection_data_free)                        \
  X(gtk_selection_data_get_data_with_length)        \
  X(gtk_settings_get_default)                       \
  X(gtk_widget_destroy)                             \
  X(gtk_widget_get_display)                         \
  X(gtk_widget_get_window)                          \
  X(gtk_widget_realize)                             \
  X(gtk_widget_set_can_default)                     \
  X(gtk_widget_show)                                \
  X(gtk_window_get_type)                            \
  X(gtk_window_present_with_time)                   \
  X(gtk_window_set_focus)                           \
  X(gtk_window_set_modal)

struct GtkLibrary {
// A member may not be parenthesised: the macro names it, it is no expression.
#define ZORVEL_GTK_MEMBER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  ZORVEL_GTK_FUNCTIONS(ZORVEL_GTK_MEMBER)
#undef ZORVEL_GTK_MEMBER
};

// Null until open_gtk_library found every function.
const GtkLibrary* gtk_library = nullptr;
// Why GTK cannot be used, once that is known.
std::string gtk_problem;

bool open_gtk_library() {
  static const GtkLibrary* const opened = []() -> const GtkLibrary* {
    // Global: GTK's own modules (input methods, the accessibility bridge) expect its symbols.
    void* library = dlopen(GTK_LIBRARY_NAME, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* error = dlerror();
      gtk_problem = error != nullptr ? error : std::string(GTK_LIBRARY_NAME) + " cannot be loaded";
      return nullptr;
    }
    static GtkLibrary table;
#define ZORVEL_GTK_FIND(name)                                                 \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(library, #name)); \
  if (table.name == nullptr && gtk_problem.empty()) gtk_problem = std::string(GTK_LIBRARY_NAME) + " lacks " #name;
    ZORVEL_GTK_FUNCTIONS(ZORVEL_GTK_FIND)
#undef ZORVEL_GTK_FIND
    return gtk_problem.empty() ? &table : nullptr;
  }();
  gtk_library = opened;
  return opened != nullptr;
}

}  // namespace

}  // namespace zorvel::desktop

// Below, every GTK and GDK call goes through the opened library; the headers' own macros
// (GTK_WINDOW, GTK_IS_ENTRY) expand to these too.
#define gdk_atom_intern (gtk_library->gdk_atom_intern)
#define gdk_atom_name (gtk_library->gdk_atom_name)
#define gdk_set_allowed_backends (gtk_library->gdk_set_allowed_backends)
#define gdk_window_set_transient_for (gtk_library->gdk_window_set_transient_for)
#define gdk_x11_display_get_type (gtk_library->gdk_x11_display_get_type)
#define gdk_x11_window_foreign_new_for_display (gtk_library->gdk_x11_window_foreign_new_for_display)
#define gtk_button_new_with_label (gtk_library->gtk_button_new_with_label)
#define gtk_clipboard_get (gtk_library->gtk_clipboard_get)
#define gtk_clipboard_set_image (gtk_library->gtk_clipboard_set_image)
#define gtk_clipboard_set_text (gtk_library->gtk_clipboard_set_text)
#define gtk_clipboard_wait_for_contents (gtk_library->gtk_clipboard_wait_for_contents)
#define gtk_clipboard_wait_for_targets (gtk_library->gtk_clipboard_wait_for_targets)
#define gtk_clipboard_wait_for_text (gtk_library->gtk_clipboard_wait_for_text)
#define gtk_dialog_add_action_widget (gtk_library->gtk_dialog_add_action_widget)
#define gtk_dialog_add_buttons (gtk_library->gtk_dialog_add_buttons)
#define gtk_dialog_get_type (gtk_library->gtk_dialog_get_type)
#define gtk_dialog_run (gtk_library->gtk_dialog_run)
#define gtk_dialog_set_default_response (gtk_library->gtk_dialog_set_default_response)
#define gtk_disable_setlocale (gtk_library->gtk_disable_setlocale)
#define gtk_entry_completion_get_inline_completion (gtk_library->gtk_entry_completion_get_inline_completion)
#define gtk_entry_completion_get_type (gtk_library->gtk_entry_completion_get_type)
#define gtk_entry_completion_set_inline_completion (gtk_library->gtk_entry_completion_set_inline_completion)
#define gtk_entry_get_completion (gtk_library->gtk_entry_get_completion)
#define gtk_entry_get_type (gtk_library->gtk_entry_get_type)
#define gtk_events_pending (gtk_library->gtk_events_pending)
#define gtk_file_chooser_add_filter (gtk_library->gtk_file_chooser_add_filter)
#define gtk_file_chooser_dialog_new (gtk_library->gtk_file_chooser_dialog_new)
#define gtk_file_chooser_get_filename (gtk_library->gtk_file_chooser_get_filename)
#define gtk_file_chooser_get_filter (gtk_library->gtk_file_chooser_get_filter)
#define gtk_file_chooser_get_type (gtk_library->gtk_file_chooser_get_type)
#define gtk_file_chooser_set_current_folder (gtk_library->gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name (gtk_library->gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation (gtk_library->gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_local_only (gtk_library->gtk_file_chooser_set_local_only)
#define gtk_file_chooser_set_select_multiple (gtk_library->gtk_file_chooser_set_select_multiple)
#define gtk_file_filter_add_pattern (gtk_library->gtk_file_filter_add_pattern)
#define gtk_file_filter_new (gtk_library->gtk_file_filter_new)
#define gtk_file_filter_set_name (gtk_library->gtk_file_filter_set_name)
#define gtk_init_check (gtk_library->gtk_init_check)
#define gtk_main_iteration_do (gtk_library->gtk_main_iteration_do)
#define gtk_message_dialog_format_secondary_text (gtk_library->gtk_message_dialog_format_secondary_text)
#define gtk_message_dialog_get_type (gtk_library->gtk_message_dialog_get_type)
#define gtk_message_dialog_new (gtk_library->gtk_message_dialog_new)
#define gtk_selection_data_free (gtk_library->gtk_selection_data_free)
#define gtk_selection_data_get_data_with_length (gtk_library->gtk_selection_data_get_data_with_length)
#define gtk_settings_get_default (gtk_library->gtk_settings_get_default)
#define gtk_widget_destroy (gtk_library->gtk_widget_destroy)
#define gtk_widget_get_display (gtk_library->gtk_widget_get_display)
#define gtk_widget_get_window (gtk_library->gtk_widget_get_window)
#define gtk_widget_realize (gtk_library->gtk_widget_realize)
#define gtk_widget_set_can_default (gtk_library->gtk_widget_set_can_default)
#define gtk_widget_show (gtk_library->gtk_widget_show)
#define gtk_window_get_type (gtk_library->gtk_window_get_type)
#define gtk_window_present_with_time (gtk_library->gtk_window_present_with_time)
#define gtk_window_set_focus (gtk_library->gtk_window_set_focus)
#define gtk_window_set_modal (gtk_library->gtk_window_set_modal)

namespace zorvel::desktop {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct WidgetDestroyer {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using WidgetPtr = std::unique_ptr<GtkWidget, WidgetDestroyer>;

enum class GtkState { NotStarted, Running, Failed };
GtkState gtk_state = GtkState::NotStarted;

// Without a GTK parent window every dialog logs that it has none; the dialogs are kept
// above our SDL window through the window system instead, and standard error stays clean.
void filter_gtk_messages(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && std::strstr(message, "transient parent") != nullptr) return;
  g_log_default_handler(domain, level, message, nullptr);
}

bool start_gtk() {
  if (gtk_state == GtkState::NotStarted && !open_gtk_library()) gtk_state = GtkState::Failed;
  if (gtk_state == GtkState::NotStarted) {
    // GTK would otherwise switch the whole process to the user's locale, and number
    // formatting ("12.0") with it.
    gtk_disable_setlocale();
    // The panels' own labels (Cancel, Open, Save, Name) follow the user's language: only the
    // message catalogues and the character type take the user's locale, numbers keep "C".
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    // The file chooser stores its view settings through dconf, which without a session bus
    // tries to start one and complains on standard error each time; keep them in memory.
    if (!session_bus_named()) setenv("GSETTINGS_BACKEND", "memory", 0);
    // SDL draws through X11; dialogs on the same display can be kept above its window.
    gdk_set_allowed_backends("x11,*");
    gtk_state = gtk_init_check(nullptr, nullptr) ? GtkState::Running : GtkState::Failed;
    if (gtk_state == GtkState::Failed) gtk_problem = "GTK cannot open the display";
    if (gtk_state == GtkState::Running) {
      g_log_set_handler("Gtk", G_LOG_LEVEL_MESSAGE, filter_gtk_messages, nullptr);
      // The open panel starts on its recent files and slides its location bar in when the
      // user types a path. The bar's entry is realised only on the slide's first frame, so
      // keys typed before it were dropped with a critical on standard error. Our panels are
      // modal and gain nothing from animation: without it the bar is there at once.
      g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
  }
  return gtk_state == GtkState::Running;
}

void drain_gtk_events() {
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

// Keeps the dialog above the X11 window that is not a GTK window.
void set_foreign_parent(GtkWidget* dialog, std::optional<unsigned long> parent) {
  if (!parent) return;
  gtk_widget_realize(dialog);
  GdkDisplay* display = gtk_widget_get_display(dialog);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(*parent));
  if (foreign == nullptr) return;
  gdk_window_set_transient_for(gtk_widget_get_window(dialog), foreign);
  // The dialog's window keeps its own reference to the parent.
  g_object_unref(foreign);
}

// Modal means the keyboard belongs to the dialog; without a window manager to hand it
// over (or with one that holds back windows it did not expect) it would stay with our window.
gboolean focus_when_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
  return FALSE;
}

// The file chooser's location entry turns inline completion on each time a folder's listing
// has loaded, and completes in an idle callback queued by the typed character. A path typed
// faster than the listings load gets the completion inserted into the middle of it
// ("/tmp/des" + "k", then the typed "k": "/tmp/deskk"), and an idle that runs after the
// next "/" has dropped the listing logs a critical. Typed paths stay as typed; Tab still
// completes and the list of matches still pops up.
void keep_inline_completion_off(GObject* completion, GParamSpec*, gpointer) {
  if (gtk_entry_completion_get_inline_completion(GTK_ENTRY_COMPLETION(completion))) {
    gtk_entry_completion_set_inline_completion(GTK_ENTRY_COMPLETION(completion), FALSE);
  }
}

void no_inline_completion_in_focused_entry(GtkWindow*, GtkWidget* focus, gpointer) {
  if (focus == nullptr || !GTK_IS_ENTRY(focus)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(focus));
  if (completion == nullptr || g_object_get_data(G_OBJECT(completion), "zorvel-no-inline") != nullptr) return;
  g_object_set_data(G_OBJECT(completion), "zorvel-no-inline", GINT_TO_POINTER(1));
  g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(keep_inline_completion_off), nullptr);
  keep_inline_completion_off(G_OBJECT(completion), nullptr, nullptr);
}

void prepare_dialog(GtkWidget* dialog, std::optional<unsigned long> parent) {
  g_signal_connect(dialog, "map-event", G_CALLBACK(focus_when_mapped), nullptr);
  set_foreign_parent(dialog, parent);
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

std::string case_insensitive_glob(std::string_view extension) {
  std::string glob = "*.";
  for (const char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Taken literally, not as a pattern.
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

std::filesystem::path path_with_filter_extension(const std::filesystem::path& path, std::span<const FileFilter> filters,
                                                 std::size_t selected) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || filters.empty()) return path;
  const FileFilter& filter = filters[selected < filters.size() ? selected : 0];
  if (filter.extensions.empty()) return path;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    const std::string_view typed = std::string_view(name).substr(dot + 1);
    const auto same_letters = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (const FileFilter& known : filters) {
      for (const std::string_view extension : known.extensions) {
        if (std::ranges::equal(typed, extension, same_letters)) return path;
      }
    }
  }
  std::string named = name;
  if (named.back() != '.') named += '.';
  named += filter.extensions.front();
  std::filesystem::path result = path;
  result.replace_filename(named);
  return result;
}

bool session_bus_named() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime_dir != nullptr && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ignored);
}

GtkDesktop::GtkDesktop() : main_thread_(std::this_thread::get_id()) {}

bool GtkDesktop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool GtkDesktop::ready() { return is_main_thread() && start_gtk(); }

std::optional<std::string> GtkDesktop::panels_unavailable() {
  if (!is_main_thread() || start_gtk()) return std::nullopt;
  return "the panels cannot be shown: " + gtk_problem;
}

bool GtkDesktop::pump() {
  if (gtk_state != GtkState::Running || !is_main_thread()) return false;
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return true;
}

void GtkDesktop::start_modal() {
  if (before_modal_) before_modal_();
}

void GtkDesktop::finish_modal() {
  drain_gtk_events();
  if (after_modal_) after_modal_();
}

std::string gtk_text(const char* text) { return g_dgettext("gtk30", text); }

namespace {

// A translated message with one "%s" in it: the translation is data, never a format string.
std::string format(const std::string& message, const char* argument) {
  const std::size_t at = message.find("%s");
  if (at == std::string::npos) return message;
  return message.substr(0, at) + argument + message.substr(at + 2);
}

}  // namespace

std::optional<std::filesystem::path> GtkDesktop::run_file_chooser(bool save, std::span<const FileFilter> filters,
                                                                  std::string_view default_name) {
  if (!ready()) return std::nullopt;
  WidgetPtr dialog(gtk_file_chooser_dialog_new(
      nullptr, nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, gtk_text("_Cancel").c_str(),
      GTK_RESPONSE_CANCEL, gtk_text(save ? "_Save" : "_Open").c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  std::vector<GtkFileFilter*> gtk_filters;  // in the order of filters; the chooser owns them
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, std::string(filter.name).c_str());
    for (const std::string_view extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, case_insensitive_glob(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
    gtk_filters.push_back(gtk_filter);
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::filesystem::path suggested(default_name);
    if (suggested.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
  }
  // The location entry is made when the user starts typing and gets the focus then.
  g_signal_connect(dialog.get(), "set-focus", G_CALLBACK(no_inline_completion_in_focused_entry), nullptr);
  prepare_dialog(dialog.get(), parent_window_);
  start_modal();

  std::optional<std::filesystem::path> chosen;
  std::size_t selected = 0;
  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
    GCharPtr filename(gtk_file_chooser_get_filename(chooser));
    if (filename) chosen = std::filesystem::path(filename.get());
    const auto current = std::ranges::find(gtk_filters, gtk_file_chooser_get_filter(chooser));
    if (current != gtk_filters.end()) selected = static_cast<std::size_t>(current - gtk_filters.begin());
  }
  dialog.reset();
  if (save && chosen) {
    const std::filesystem::path named = path_with_filter_extension(*chosen, filters, selected);
    // The panel asked about replacing the name as typed; a file under the completed name
    // has not been asked about yet.
    std::error_code ignored;
    if (named != *chosen && std::filesystem::exists(named, ignored) && !confirm_replace(named)) {
      chosen.reset();
    } else {
      chosen = named;
    }
  }
  finish_modal();
  return chosen;
}

bool GtkDesktop::confirm_replace(const std::filesystem::path& path) {
  const GCharPtr name(g_filename_display_basename(path.c_str()));
  const GCharPtr folder(g_filename_display_basename(path.parent_path().c_str()));
  // GTK's own question for this, so its translations apply.
  WidgetPtr dialog(gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      format(gtk_text("A file named \u201c%s\u201d already exists.  Do you want to replace it?"), name.get()).c_str()));
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog.get()), "%s",
      format(gtk_text("The file already exists in \u201c%s\u201d.  Replacing it will overwrite its contents."),
             folder.get())
          .c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog.get()), gtk_text("_Cancel").c_str(), GTK_RESPONSE_CANCEL,
                         gtk_text("_Replace").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  prepare_dialog(dialog.get(), parent_window_);
  return gtk_dialog_run(GTK_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT;
}

std::optional<std::filesystem::path> GtkDesktop::open_panel(std::span<const FileFilter> filters) {
  return run_file_chooser(false, filters, {});
}

std::optional<std::filesystem::path> GtkDesktop::save_panel(std::span<const FileFilter> filters,
                                                            std::string_view default_name) {
  return run_file_chooser(true, filters, default_name);
}

CloseAnswer GtkDesktop::unsaved_changes_alert(std::string_view message, std::string_view informative,
                                              std::string_view save_and_close, std::string_view dont_save,
                                              std::string_view cancel) {
  if (!ready()) return CloseAnswer::Cancel;
  WidgetPtr dialog(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          std::string(message).c_str()));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s", std::string(informative).c_str());
  const std::string_view labels[] = {save_and_close, dont_save, cancel};
  GtkWidget* first = nullptr;
  for (int response = 0; response < 3; ++response) {
    // Plain labels: an underscore in a translated text is a character, not a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(std::string(labels[response]).c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog.get()), button, response);
    if (first == nullptr) first = button;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), 0);
  gtk_window_set_focus(GTK_WINDOW(dialog.get()), first);
  prepare_dialog(dialog.get(), parent_window_);
  start_modal();

  const int response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  dialog.reset();
  finish_modal();
  switch (response) {
    case 0:
      return CloseAnswer::SaveAndClose;
    case 1:
      return CloseAnswer::DontSave;
    default:
      return CloseAnswer::Cancel;
  }
}

std::expected<void, std::string> GtkDesktop::clipboard_write_image(const RgbaImage& image) {
  if (!ready()) return std::unexpected(std::string("the clipboard is not available"));
  constexpr auto max_int = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("the image is empty"));
  if (image.height > max_int || row_bytes > max_int || row_bytes * image.height > max_int) {
    return std::unexpected(std::string("the image is too large for the clipboard"));
  }
  if (image.bytes.size() < row_bytes * image.height) {
    return std::unexpected(std::string("the image has fewer bytes than its size needs"));
  }
  PixbufPtr pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height)));
  if (!pixbuf) return std::unexpected(std::string("not enough memory for the clipboard image"));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels + y * stride, image.bytes.data() + y * row_bytes, row_bytes);
  }
  // GTK keeps its own reference and offers the image (PNG among other forms) for as long as
  // we own the clipboard, as long as its main context keeps running.
  gtk_clipboard_set_image(clipboard(), pixbuf.get());
  return {};
}

std::optional<std::string_view> first_known_image_type(std::span<const std::string> offered) {
  for (const std::string_view type : CLIPBOARD_IMAGE_TYPES) {
    if (std::ranges::find(offered, type) != offered.end()) return type;
  }
  return std::nullopt;
}

std::expected<std::optional<EncodedImage>, std::string> GtkDesktop::clipboard_image_bytes() {
  if (!ready()) return std::unexpected(std::string("the clipboard is not available"));
  // Some owners answer any request with what they have (text, say): ask only for what is
  // offered, and take the bytes as they come. Nothing here decodes them (GTK's own image
  // reading would hand them to gdk-pixbuf, whatever they are).
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &count) || targets == nullptr) {
    return std::optional<EncodedImage>();
  }
  std::vector<std::string> offered;
  for (gint i = 0; i < count; ++i) {
    const GCharPtr name(gdk_atom_name(targets[i]));
    if (name) offered.emplace_back(name.get());
  }
  g_free(static_cast<void*>(targets));
  const auto type = first_known_image_type(offered);
  if (!type) return std::optional<EncodedImage>();
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(std::string(*type).c_str(), FALSE));
  if (data == nullptr) return std::optional<EncodedImage>();
  std::optional<EncodedImage> image;
  gint length = 0;
  const guchar* raw = gtk_selection_data_get_data_with_length(data, &length);
  if (length >= 0) image.emplace(EncodedImage{std::string(*type), std::vector<std::uint8_t>(raw, raw + length)});
  gtk_selection_data_free(data);
  return image;
}

std::optional<std::string> GtkDesktop::clipboard_text() {
  if (!ready()) return std::nullopt;
  GCharPtr text(gtk_clipboard_wait_for_text(clipboard()));
  return text ? std::string(text.get()) : std::string();
}

bool GtkDesktop::set_clipboard_text(const std::string& text) {
  if (!ready()) return false;
  gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(std::min<std::size_t>(text.size(), INT32_MAX)));
  return true;
}

}  // namespace zorvel::desktop
