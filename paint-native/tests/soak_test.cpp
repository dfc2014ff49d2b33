// A long, numbered random walk through the whole window: every tool and gesture on points in,
// beside and on the edges of the image, every menu command, tabs, undo and redo runs,
// selections lifted, moved, resized, nudged and dropped, pastes, canvas resizes, zoom and
// typed text, with the desktop answering its panels and questions at random. After every
// step the state must still make sense; see Walk::check.
//
// ZORVEL_SOAK_WALK and ZORVEL_SOAK_STEPS choose the walk (`make soak WALK=... STEPS=...`;
// an empty number or "random" picks one). A failure prints the walk, the step and the last
// actions, which is all a replay needs; ZORVEL_SOAK_VERBOSE lists every action.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "app/document_events.hpp"
#include "app_fixture.hpp"
#include "canvas/canvas.hpp"
#include "chrome/native_menu.hpp"
#include "chrome/toolbar.hpp"
#include "imgui_harness.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;
using paint_core::Rgba;

// A run with ZORVEL_SOAK_WALK unset takes this number, so a plain test run seeds the engine the
// same way each time.
constexpr std::uint64_t DEFAULT_WALK = 20240611;
// Enough for every kind of action to meet every other a few times, and quick in the
// sanitised build.
constexpr std::uint64_t DEFAULT_STEPS = 2500;
// Undo all, redo all is checked this often, and every digest recomputed without the cache.
constexpr std::uint64_t REPLAY_EVERY = 40;
// The full check empties the digest cache, so the capture after it hashes all the tiles again. 200
// is a multiple of 40: at step 199 both checks are due, and the replay goes first.
constexpr std::uint64_t FULL_CHECK_EVERY = 200;
// Counted in steps, one line each, however many notes a step has gathered.
constexpr std::size_t RECENT_ACTIONS = 20;
// Past this many pixels the walk shrinks the image instead of growing it, so that a long
// walk stays quick; the memory cap itself is tested elsewhere.
constexpr std::uint64_t AREA_LIMIT = 1'500'000;

// Unset gives the default; empty or "random" draws a number; anything else is read as decimal.
// strtoull stops at the first character that is no digit, so "12abc" gives walk 12 and "abc" gives
// walk 0, which is a walk like any other.
std::uint64_t soak_walk() {
  const char* value = std::getenv("ZORVEL_SOAK_WALK");
  if (!value) return DEFAULT_WALK;
  if (*value == '\0' || std::string_view(value) == "random") {
    std::random_device device;
    // Two 32-bit draws fill the 64-bit number. The test prints it at the start, so even a random
    // walk can be repeated.
    return (std::uint64_t{device()} << 32) | device();
  }
  return std::strtoull(value, nullptr, 10);
}

// Here an empty value means the default, not a random count. "0" or text without digits gives no
// steps at all: the walk is then set up and taken down without a check.
std::uint64_t soak_steps() {
  const char* value = std::getenv("ZORVEL_SOAK_STEPS");
  return value && *value ? std::strtoull(value, nullptr, 10) : DEFAULT_STEPS;
}

// Each line can be undone (a shift-xor, or a product with an odd factor modulo 2^64), so no two
// inputs share a result. Replacing a factor by an even number would lose that. Zero maps to zero,
// which is why mix adds a constant first.
std::uint64_t scramble(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// For a given h, different values v give different results.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return scramble(h + 0x9e3779b97f4a7c15ull + scramble(v)); }

// ---------------------------------------------------------------------------------------
// Digests of documents

struct Digest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Hash over the tiles in row order, seeded with the size. Equal images give equal values; two
  // different images could in principle collide, which the checks accept.
  std::uint64_t pixels = 0;
  bool dirty = false;

  bool same_image(const Digest& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }
  // The image alone. Whether an image is saved depends on where the history stands, not on
  // what a snapshot recorded when it was taken.
  Digest image() const { return Digest{width, height, pixels, false}; }
  friend bool operator==(const Digest&, const Digest&) = default;
  friend bool operator<(const Digest& a, const Digest& b) {
    return std::tie(a.width, a.height, a.pixels, a.dirty) < std::tie(b.width, b.height, b.pixels, b.dirty);
  }
};

// Only the low 24 bits of the hash are printed, without leading zeros: 0x12340000ff shows as #ff.
// Two unequal digests can therefore look alike in a report. The stream goes back to decimal, since
// sizes and counts follow in the same message.
std::ostream& operator<<(std::ostream& out, const Digest& d) {
  return out << d.width << "x" << d.height << " #" << std::hex << (d.pixels & 0xffffff) << std::dec
             << (d.dirty ? " dirty" : " clean");
}

std::ostream& operator<<(std::ostream& out, const std::vector<Digest>& list) {
  out << "[";
  for (std::size_t i = 0; i < list.size(); ++i) out << (i ? ", " : "") << list[i];
  return out << "]";
}

// The pixels inside the image, tile by tile. A tile's hash is kept under its generation,
// which changes whenever the tile may have changed, so a step costs only the tiles it wrote;
// the part of an edge tile outside the image is never read.
class Digester {
 public:
  // Not const, because reading a document fills the cache for tiles not met before.
  Digest of(const ImageDocument& document) { return compute(document); }
  // After this the next digest reads each tile's pixels anew, which is how check_digests compares
  // cached against fresh values.
  void forget() { cache_.clear(); }
  // Tiles of the row whose pixels differ from what was read under the same generation.
  std::vector<std::uint32_t> stale_tiles(const ImageDocument& document, std::uint32_t ty) const {
    // Reads the cache without filling it: a tile never hashed under its present generation has
    // nothing to be compared with and is not reported. The row must exist, or the height left over
    // would wrap round below zero.
    constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
    std::vector<std::uint32_t> stale;
    // The last row of tiles is usually cut off by the image's edge. With tiles of 256, say, an
    // image 300 high has 256 rows in its first tiles and 44 in the second.
    const std::uint32_t rows = std::min(T, document.height() - ty * T);
    for (std::uint32_t tx = 0; tx < document.tiles_x(); ++tx) {
      const std::uint32_t columns = std::min(T, document.width() - tx * T);
      const auto it = cache_.find(TileKey{document.tile_generation(tx, ty), columns, rows});
      if (it != cache_.end() && it->second != tile_hash(document.tile_data(tx, ty), columns, rows)) stale.push_back(tx);
    }
    return stale;
  }

 private:
  // Takes two pixels at a time and folds them in with an xor and an odd factor. Both can be
  // undone, so a tile that differs in one word alone is sure to hash differently. memcpy reads the
  // words without asking anything of the data's alignment.
  static std::uint64_t tile_hash(const std::uint8_t* data, std::uint32_t columns, std::uint32_t rows) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const std::size_t bytes = std::size_t{columns} * 4;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Rows lie a full tile stride apart even in a narrow edge tile, so the row start must not be
      // worked out from the column count.
      const std::uint8_t* row = data + r * ImageDocument::TILE_STRIDE;
      std::size_t i = 0;
      for (; i + 8 <= bytes; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + i, 8);
        h = (h ^ word) * 0x100000001b3ull;
      }
      // An odd number of columns leaves one pixel. Five columns are 20 bytes: words at 0 and 8,
      // then four bytes at 16. Reading eight there would take in a pixel beyond the image.
      if (i < bytes) {
        std::uint32_t word;
        std::memcpy(&word, row + i, 4);
        h = (h ^ word) * 0x100000001b3ull;
      }
    }
    return h;
  }

  // Chains the tile hashes in row order, so both the content and the place of a tile count. The
  // size goes in first, packed into one word, to tell apart images of different shapes.
  Digest compute(const ImageDocument& document) {
    constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
    std::uint64_t h = mix(0x51ed27, (std::uint64_t{document.width()} << 32) | document.height());
    for (std::uint32_t ty = 0; ty < document.tiles_y(); ++ty) {
      const std::uint32_t rows = std::min(T, document.height() - ty * T);
      for (std::uint32_t tx = 0; tx < document.tiles_x(); ++tx) {
        const std::uint32_t columns = std::min(T, document.width() - tx * T);
        // One tile can lie at the edge of documents of several sizes: its size is part of the key.
        const auto [it, fresh] = cache_.try_emplace(TileKey{document.tile_generation(tx, ty), columns, rows}, 0);
        // The flag decides, not the stored zero, because zero is also a possible hash. The
        // iterator is used up before the next insertion, which might rehash the map.
        if (fresh) it->second = tile_hash(document.tile_data(tx, ty), columns, rows);
        h = mix(h, it->second);
      }
    }
    // The dirty mark stays outside the hash and is read anew each time, since a save can change it
    // with no new tile generation.
    return Digest{document.width(), document.height(), h, document.dirty()};
  }

  // Neither document nor tile position is in the key, so copies in the history that keep a tile's
  // generation share one entry. This holds only while a generation never stands for two different
  // contents.
  struct TileKey {
    std::uint64_t generation;
    std::uint32_t columns;
    std::uint32_t rows;
    friend bool operator==(const TileKey&, const TileKey&) = default;
  };
  struct TileKeyHash {
    std::size_t operator()(const TileKey& k) const {
      return mix(k.generation, (std::uint64_t{k.columns} << 32) | k.rows);
    }
  };
  // Entries are added and never dropped one by one, so those of vanished images stay until forget
  // clears the map.
  std::unordered_map<TileKey, std::uint64_t, TileKeyHash> cache_;
};

// ---------------------------------------------------------------------------------------
// What the application holds, as digests

struct TabState {
  std::uint64_t id = 0;
  Digest document;
  std::vector<Digest> undo;
  std::vector<Digest> redo;
  std::optional<std::filesystem::path> path;
  std::string status_detail;
  std::string title;
  std::optional<std::ptrdiff_t> saved_step;

  // Compares the texts and the path as well as the images, so a replay that restores the pixels
  // but not the title still counts as a difference.
  friend bool operator==(const TabState&, const TabState&) = default;
};

// Holds values alone and nothing that points into the application, so the state from before a step
// stays readable after the step has closed tabs or restarted the whole session.
struct AppState {
  std::vector<TabState> tabs;  // strip order; the active tab from the working fields
  std::uint64_t active = 0;
  TabState active_record;  // what the active tab's own record holds
  std::optional<SelectionRect> selection;

  // The pointer leads into this state's own list and lasts only as long as that list is left
  // alone. An unknown id gives null.
  const TabState* find(std::uint64_t id) const {
    const auto it = std::ranges::find(tabs, id, &TabState::id);
    return it == tabs.end() ? nullptr : &*it;
  }
  // The active id must be in the list, or a null pointer is followed. check makes sure of this for
  // the new state before it calls this.
  const TabState& active_tab() const { return *find(active); }
};

// An empty rectangle is never inside; one that touches the far edge is: left 30 and width 7 in a
// 37 wide image give 37. The sums are made in 64 bits so that large positions cannot wrap round
// and pass.
bool inside(const SelectionRect& rect, std::uint32_t width, std::uint32_t height) {
  return rect.width > 0 && rect.height > 0 && std::uint64_t{rect.left} + rect.width <= width &&
         std::uint64_t{rect.top} + rect.height <= height;
}

std::string describe(const std::optional<SelectionRect>& rect) {
  if (!rect) return "none";
  std::ostringstream out;
  out << rect->left << "," << rect->top << " " << rect->width << "x" << rect->height;
  return out.str();
}

// ---------------------------------------------------------------------------------------
// The desktop, answering at random

class SoakDesktop : public Desktop {
 public:
  // The three answers must be set before the application asks anything, as calling an empty
  // std::function throws. Walk sets them before it starts the first session.
  std::function<std::optional<std::filesystem::path>()> open_answer;
  std::function<std::optional<std::filesystem::path>()> save_answer;
  std::function<CloseAnswer()> alert_answer;

  std::optional<std::filesystem::path> open_panel(std::span<const FileFilter>) override { return open_answer(); }
  std::optional<std::filesystem::path> save_panel(std::span<const FileFilter>, std::string_view) override {
    ++save_panels;
    return save_answer();
  }
  CloseAnswer unsaved_changes_alert(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::string_view) override {
    ++alerts;
    const CloseAnswer answer = alert_answer();
    if (answer == CloseAnswer::DontSave) ++dont_save_answers;
    return answer;
  }
  std::expected<void, std::string> clipboard_write_image(const RgbaImage& image) override {
    if (refuse_writes) return std::unexpected(std::string("the clipboard is busy"));
    written = image;
    return {};
  }
  std::expected<std::optional<EncodedImage>, std::string> clipboard_image_bytes() override { return offered; }
  bool is_main_thread() const override { return true; }

  int alerts = 0;
  int dont_save_answers = 0;
  int save_panels = 0;
  bool refuse_writes = false;
  std::optional<RgbaImage> written;
  std::expected<std::optional<EncodedImage>, std::string> offered{std::nullopt};
};

// The switch has no default, so a compiler can point out an answer added later; the last line
// serves values outside the enumeration.
const char* answer_name(CloseAnswer answer) {
  switch (answer) {
    case CloseAnswer::SaveAndClose:
      return "save";
    case CloseAnswer::DontSave:
      return "don't save";
    case CloseAnswer::Cancel:
      return "cancel";
  }
  return "?";
}

// The window, noting whether anything unsaved was about when it was told to close.
class SoakShell : public ScriptedShell {
 public:
  std::function<bool()> unsaved;
  bool closed_with_unsaved = false;

  // Asks about unsaved work at the moment of closing, because later shortcuts of the same frame
  // could still change the answer. Once true, the mark stays true through further closes until
  // end_session takes it.
  void close_window() override {
    ScriptedShell::close_window();
    closed_with_unsaved = closed_with_unsaved || (unsaved && unsaved());
  }
};

// ---------------------------------------------------------------------------------------
// The walk

// What one step may do beyond a single edit; the checks relax accordingly.
struct StepRules {
  // The image may become clean or stop being what it was: saves, opens, undo and redo,
  // tab changes, quitting.
  bool may_clean = false;
  // History steps the action may add.
  std::size_t new_steps = 1;
  // Files written in this step are compared with the images of the tabs.
  bool check_saves = true;
  // A save of the active image alone: a file it writes holds the image, now marked as saved.
  bool saves_active = false;
};

class Walk {
 public:
  explicit Walk(std::uint64_t number) : number_(number), rng_(number) {
    // Set before the hooks are installed, so that a crash while the fixtures or the first session
    // are being made is reported too.
    current_ = this;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&Walk::on_death);
#endif
    // A failed assertion in a library aborts without the sanitizers' help.
    previous_abort_ = std::signal(SIGABRT, &Walk::on_abort);
    // The files must exist before the first step, whose starting contents are compared with what
    // the folder holds afterwards.
    make_fixtures();
    desktop_.open_answer = [this] { return open_answer(); };
    desktop_.save_answer = [this] { return save_answer(); };
    desktop_.alert_answer = [this] { return alert_answer(); };
    // Reads app_ at the time of the call and not now, when it is still null. So it also follows
    // each new session.
    shell_.unsaved = [this] { return app_->has_unsaved_changes(); };
    start_session();
  }
  // The hooks go first: a crash while the members are being destroyed must not be reported from a
  // walk that is half gone.
  ~Walk() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(nullptr);
#endif
    std::signal(SIGABRT, previous_abort_);
    current_ = nullptr;
    // Both queues live outside this class, so whatever the last step left in them would otherwise
    // reach the next test in the same process.
    drain_commands();
    drain_open_document_paths();
  }

  // The first broken rule ends the walk; its report, or none.
  std::optional<std::string> run(std::uint64_t steps) {
    // One turn is: record the state, clear the notes of the step, act, then check from the
    // narrowest check to the widest. Each check is skipped once a problem is known, since later
    // ones would only repeat its effects.
    for (step_ = 0; step_ < steps; ++step_) {
      const AppState before = capture();
      begin_step();
      act();
      // Goes before the comparison because it can name the tile at fault; a digest that is wrong
      // for the same reason would only show up as a puzzling difference between images.
      if (!problem_) check_generations();
      if (!problem_) check(before, capture());
      // Steps count from zero, so with a period of 40 the replays come at steps 39, 79 and so on,
      // after a full 40 steps.
      if (!problem_ && step_ % REPLAY_EVERY == REPLAY_EVERY - 1) check_replay();
      if (!problem_ && step_ % FULL_CHECK_EVERY == FULL_CHECK_EVERY - 1) check_digests();
      // Added after the checks and before the report, so the failing step is the last line of its
      // own report.
      recent_.push_back("step " + std::to_string(step_) + ": " + action_);
      if (verbose_) std::fprintf(stderr, "%s\n", recent_.back().c_str());
      if (recent_.size() > RECENT_ACTIONS) recent_.pop_front();
      // The walk ends at the first problem. Going on from a broken state would only bury the cause
      // under what follows from it.
      if (problem_) return report(*problem_);
    }
    return std::nullopt;
  }

  // The replay command asks for one step more than the number of the failing one: a failure at
  // step 57 needs ZORVEL_SOAK_STEPS=58 to run steps 0 to 57. on_death uses this too, before the
  // running step has been added to the list.
  std::string report(const std::string& problem) const {
    std::ostringstream out;
    out << "soak walk " << number_ << ", step " << step_ << ": " << problem << "\n"
        << "replay: ZORVEL_SOAK_WALK=" << number_ << " ZORVEL_SOAK_STEPS=" << step_ + 1 << "\nlast actions:\n";
    for (const std::string& line : recent_) out << "  " << line << "\n";
    return out.str();
  }

 private:
  // ----- randomness

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // The top 53 bits fill a double exactly, giving a number from 0 up to but not including 1. So
  // chance(0) is never true and chance(1) always is.
  bool chance(double p) { return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p; }
  // The 24 bits fit a float's precision exactly. The largest result is 1 - 2^-24, so no rounding
  // can make it 1.
  float fraction() { return static_cast<float>(rng_() >> 40) * 0x1.0p-24f; }
  // The list must not be empty: below(0) is 0, and there would be no element at 0. The reference
  // is only as good as the list it came from.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // ----- files

  void make_fixtures() {
    write_png(dir_ / "photo.png", 37, 23);
    auto scan = ImageDocument::blank(20, 30, GREEN);
    // A patch of a second colour away from the middle makes a turned or mirrored copy differ from
    // the original, which a plain image would not.
    scan.clear_region(3, 3, 5, 5, RED);
    ASSERT_TRUE(scan.save(dir_ / "scan.bmp").has_value());
    ASSERT_TRUE(ImageDocument::blank(33, 17, BLUE).save(dir_ / "shot.jpg").has_value());
    write_file(dir_ / "drawing.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"16\">"
               "<rect x=\"2\" y=\"2\" width=\"10\" height=\"8\" fill=\"red\"/></svg>");
    // Begins with the PNG signature and continues with text, so it looks like a PNG by its first
    // bytes and fails only when it is decoded.
    write_file(dir_ / "broken.png", "\x89PNG\r\n\x1a\nnot really a picture");
    write_file(dir_ / "empty.png", "");
    write_file(dir_ / "notes.txt", "no image here");
    // A folder standing where a file may be asked for, both as something to open and as a place to
    // save to.
    std::filesystem::create_directories(dir_ / "folder");
    // Only names listed in known_names_ may ever turn up in the folder. check_files calls anything
    // else a stray file.
    for (const char* name :
         {"photo.png", "scan.bmp", "shot.jpg", "drawing.svg", "broken.png", "empty.png", "notes.txt", "folder"}) {
      known_names_.insert(name);
    }
    // Names a save may create, so they are both offered to the save panel and expected in the
    // folder. The names added below that must produce no file are left out of known_names_ on
    // purpose: a file g.txt would count as stray.
    for (const char* name : {"a.png", "b.png", "c.bmp", "d.jpg", "e.jpeg", "F.PNG"}) {
      known_names_.insert(name);
      save_names_.emplace_back(name);
    }
    // Refused: no format for the extension, a folder, a folder that does not exist.
    save_names_.insert(save_names_.end(), {"g.txt", "folder", "nowhere/x.png", "photo.png", "scan.bmp"});
  }

  std::optional<std::filesystem::path> open_answer() {
    if (chance(0.15)) {
      note("open panel: cancel");
      return std::nullopt;
    }
    // The last five exist only after some save has made them, so whether they open depends on the
    // walk so far. missing.png is on no list of save names.
    static const std::vector<std::string> names = {"photo.png", "scan.bmp",  "shot.jpg", "drawing.svg", "broken.png",
                                                   "empty.png", "notes.txt", "folder",   "missing.png", "a.png",
                                                   "b.png",     "c.bmp",     "d.jpg",    "F.PNG"};
    const std::string& name = pick(names);
    note("open panel: " + name);
    return dir_ / name;
  }

  std::optional<std::filesystem::path> save_answer() {
    if (chance(0.15)) {
      note("save panel: cancel");
      return std::nullopt;
    }
    const std::string& name = pick(save_names_);
    note("save panel: " + name);
    return dir_ / name;
  }

  CloseAnswer alert_answer() {
    // Rolls 0 to 39 save, 40 to 74 throw the changes away and 75 to 99 cancel: 40, 35 and 25 in a
    // hundred.
    const std::uint64_t roll = below(100);
    const CloseAnswer answer = roll < 40   ? CloseAnswer::SaveAndClose
                               : roll < 75 ? CloseAnswer::DontSave
                                           : CloseAnswer::Cancel;
    note(std::string("unsaved-changes question: ") + answer_name(answer));
    return answer;
  }

  // Every file in the folder with its size and time of writing; names the walk never gave
  // are listed too.
  std::map<std::string, std::uint64_t> folder_contents() const {
    std::map<std::string, std::uint64_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::uint64_t h = 0;
      if (entry.is_regular_file()) {
        // Size and time together show a rewrite even if the new file is exactly as long as the old
        // one, as far as the file system's clock can tell the two writes apart.
        h = mix(entry.file_size(), static_cast<std::uint64_t>(entry.last_write_time().time_since_epoch().count()));
      }
      files[entry.path().filename().string()] = h;
    }
    // Entries in here get a name with a slash, which is never among the known ones, so anything
    // written into the folder fails the next check.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "folder")) {
      files["folder/" + entry.path().filename().string()] = 0;
    }
    return files;
  }

  // ----- sessions and frames

  void start_session() {
    // The old application is destroyed before the new one is built; building first would have two
    // of them on the same shell and desktop for a moment. The files, the shell and the desktop
    // carry over into the new session.
    app_.reset();
    app_ = std::make_unique<PaintApp>(shell_, desktop_, english());
    // No update check may start: it would reach the network and arrive at random frames.
    app_->updates.postpone_auto_check(std::chrono::steady_clock::now());
    // Points any check that starts by some other route at this machine instead of the network.
    app_->updates.settings().manifest_url = "http://127.0.0.1:9/manifest.json";
    // Lays the window out once, so that the next gesture finds the scroll area and can turn image
    // coordinates into screen positions.
    frame();
  }

  // One frame of the whole window. `direct` runs first in the layout, as a click on the tab
  // strip or the ribbon does.
  void frame(const FrameKeys& keys = {}, const std::function<void(PaintApp&)>& direct = {}) {
    // Dropped files are taken in by the raw input hook, ahead of the regular update. The image it
    // leaves is noted at once, as the update may already put it into the history.
    if (!shell_.dropped.empty()) {
      app_->raw_input_hook();
      observe();
    }
    // The four counts are taken before the update, since closing and asking can only be recognised
    // afterwards by a count that has grown.
    const int closes = shell_.close_window_calls;
    const int alerts = desktop_.alerts;
    const int panels = desktop_.save_panels;
    const int dont_save = desktop_.dont_save_answers;
    // The frame runs the queued commands, the layout (the canvas acts while a button is
    // held) and the shortcuts in turn; what each leaves may be what the next takes a snapshot of.
    ui_.frame([&] {
      app_->update(keys, [&](PaintApp& app) {
        // Catches the image as the queued commands left it, before anything in the layout works on
        // it.
        observe();
        if (direct) direct(app);
        // Catches what the direct call left, for example another tab's image, before the canvas
        // draws on it in the same frame.
        observe();
        toolbar::layout(app, keys);
        observe();
      });
    });
    // The wheel, the close request and the raw motion are single events. Left standing, they would
    // happen again in each frame that follows.
    ImGui::GetIO().MouseWheel = 0.0f;
    shell_.close_request = false;
    shell_.motion.reset();
    // The About window's buttons reach the network; the user closes it at once.
    if (app_->show_about) app_->show_about = false;
    observe();
    // Compared after each frame and not only at the end of a step, so a title that is wrong for
    // one frame in the middle of a gesture is found as well.
    if (shell_.title != app_->window_title()) fail("the window title is not the active image's");
    // A question may come back on later frames (after a failed save it does): whatever it
    // saves is no edit of this step's.
    if (desktop_.alerts != alerts || desktop_.save_panels != panels) step_rules_.may_clean = true;
    // Comes last because it replaces app_, which all the lines above still read. The counts from
    // before the frame tell it whether this frame asked.
    if (shell_.close_window_calls != closes) end_session(alerts, dont_save);
  }

  // The window closed, so the program would end here: nothing unsaved may go unasked.
  void end_session(int alerts_before, int dont_save_before) {
    note("window closed");
    // Read and cleared in one go, so the next session starts without the mark.
    const bool unsaved = std::exchange(shell_.closed_with_unsaved, false);
    // The frame may ask again after the close question (a shortcut handled after it).
    const bool answered_dont_save = desktop_.alerts > alerts_before && desktop_.dont_save_answers > dont_save_before;
    // Unsaved work may be lost only if this very frame asked and got "don't save". An answer of
    // "save" gives no such leave, so a close that still finds something dirty fails here.
    if (unsaved && !answered_dont_save) fail("the window closed with unsaved changes nobody was asked about");
    // Tells check to leave the old tabs alone: they belonged to a session that is gone, and the
    // new one may use the same ids for other images.
    restarted_ = true;
    start_session();
  }

  // Documents seen at frame ends: what a snapshot of this step may hold besides old ones.
  void observe() {
    const Digest now = digests_.of(app_->document);
    seen_[app_->active_tab_id].insert(now.image());
    sizes_.insert({now.width, now.height});
    touched_.insert(app_->active_tab_id);
  }

  // Joins the parts of a step with semicolons in the order they happened, with the desktop's
  // answers in their place between the walk's own actions.
  void note(const std::string& text) {
    action_ += action_.empty() ? "" : "; ";
    action_ += text;
  }

  // Keeps the first problem and drops later ones, which mostly follow from it. It does not stop
  // the running action; run looks at the result once the action has ended.
  void fail(const std::string& problem) {
    if (!problem_) problem_ = problem;
  }

  // ----- the screen

  ImGuiWindow* scroll_area() const {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).starts_with("##central_panel/workspace_scroll_area")) return window;
    }
    return nullptr;
  }
  float scale() const { return canvas::view_scale(app_->view.zoom, shell_.scale); }
  ImVec2 origin() const {
    const ImGuiWindow* area = scroll_area();
    const ImVec2 start = area ? area->DC.CursorStartPos : ImVec2(0.0f, 150.0f);
    return ImVec2(start.x + canvas::MARGIN, start.y + canvas::MARGIN);
  }
  // Image coordinates (fractions allowed) to the screen.
  ImVec2 at(float x, float y) const {
    const ImVec2 o = origin();
    return ImVec2(o.x + x * scale(), o.y + y * scale());
  }
  std::string where(ImVec2 p) const {
    const ImVec2 o = origin();
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << "(" << (p.x - o.x) / scale() << "," << (p.y - o.y) / scale() << ")";
    return out.str();
  }
  bool big() const { return std::uint64_t{app_->document.width()} * app_->document.height() > AREA_LIMIT; }

  // A point for a gesture: anywhere in the image, on its edges, in the margin with the
  // canvas handles, on the selection's handles, or anywhere in the workspace; never on the
  // chrome around it, whose buttons have actions of their own.
  ImVec2 pick_point() {
    const ImVec2 p = pick_image_point();
    const ImGuiWindow* panel = ImGui::FindWindowByName("##central_panel");
    if (!panel) return p;
    return ImVec2(std::clamp(p.x, panel->Pos.x + 1.0f, panel->Pos.x + panel->Size.x - 2.0f),
                  std::clamp(p.y, panel->Pos.y + 1.0f, panel->Pos.y + panel->Size.y - 2.0f));
  }
  ImVec2 pick_image_point() {
    const float w = static_cast<float>(app_->document.width());
    const float h = static_cast<float>(app_->document.height());
    const float s = scale();
    const auto edge = [&](float size) {
      const float options[] = {0.0f, size - 1.0f, size, -1.0f, size + 0.49f, -0.49f, size - 0.5f};
      return options[below(std::size(options))];
    };
    const auto any = [&](float size) {
      return static_cast<float>(below(static_cast<std::uint64_t>(size) + 1)) + fraction();
    };
    switch (below(9)) {
      case 0:
      case 1:
      case 2:
        return at(any(w), any(h));
      case 3:
        return chance(0.5) ? at(edge(w), any(h)) : chance(0.5) ? at(any(w), edge(h)) : at(edge(w), edge(h));
      case 4:
        // The margin, where the canvas handles' bands are.
        return at(-40.0f / s + (w + 80.0f / s) * fraction(), -40.0f / s + (h + 80.0f / s) * fraction());
      case 5:
        if (const auto& sel = app_->edit.selection.rect) {
          const float l = static_cast<float>(sel->left), t = static_cast<float>(sel->top);
          const float r = l + static_cast<float>(sel->width), b = t + static_cast<float>(sel->height);
          const float off = (4.0f + (fraction() * 4.0f - 2.0f)) / s;  // the handles sit 4 points outside
          switch (below(3)) {
            case 0:
              return at(chance(0.5) ? l - off : r + off, chance(0.5) ? t - off : b + off);
            case 1:
              return at(l + (r - l) * fraction(), t + (b - t) * fraction());
            default:
              return at(chance(0.5) ? l : r - 1.0f, t + (b - t) * fraction());
          }
        }
        return at(any(w), any(h));
      case 6: {
        const float band = (1.0f + 12.0f * fraction()) / s;
        switch (below(3)) {
          case 0:
            return at(w + band, h * fraction());
          case 1:
            return at(w * fraction(), h + band);
          default:
            return at(w + band, h + band);
        }
      }
      case 7:
        if (const ImGuiWindow* panel = ImGui::FindWindowByName("##central_panel")) {
          return ImVec2(panel->Pos.x + panel->Size.x * fraction(), panel->Pos.y + panel->Size.y * fraction());
        }
        return at(any(w), any(h));
      default:
        return at(w * 0.5f + (fraction() - 0.5f) * 30.0f, h * 0.5f + (fraction() - 0.5f) * 30.0f);
    }
  }

  // A point to end a drag: like pick_point, but while the image is big nothing past its edges.
  ImVec2 pick_end_point() {
    ImVec2 p = pick_point();
    // A drag from a canvas handle to a point outside would make the image larger. Holding the end
    // at the last column and row lets a big image shrink and keeps it from growing.
    if (big()) {
      const ImVec2 o = origin();
      const float s = scale();
      p.x = std::min(p.x, o.x + static_cast<float>(app_->document.width() - 1) * s);
      p.y = std::min(p.y, o.y + static_cast<float>(app_->document.height() - 1) * s);
    }
    return p;
  }

  // ----- input

  void press(ImVec2 p, int button = 0) {
    ui_.mouse = p;
    ui_.buttons[button] = true;
    frame();
  }
  void move(ImVec2 p) {
    ui_.mouse = p;
    frame();
  }
  void release() {
    // Lets go of all the buttons, whichever was pressed, because check insists that nothing is
    // still held when a step ends.
    for (bool& b : ui_.buttons) b = false;
    frame();
  }
  // Down and up fall in separate frames, so that the application sees the button held for a whole
  // frame first.
  void click(ImVec2 p, int button = 0) {
    press(p, button);
    release();
  }
  void click_anywhere(const std::string& what) {
    const ImVec2 p = pick_point();
    // Noted before the click, since the click itself may zoom, scroll or change the image and
    // shift the coordinates.
    note(what + where(p));
    click(p);
  }
  // Press, move through the points (the pointer leaving the window now and then, the raw
  // motion carrying on), release at the last.
  void drag(const std::vector<ImVec2>& path, int button = 0) {
    // The path needs at least one point; path_from gives two to five.
    press(path[0], button);
    for (std::size_t i = 1; i < path.size(); ++i) {
      // In one move out of ten the pointer has no position for a frame while the button stays
      // down, and only a raw motion of up to 20 points each way tells where it goes. frame clears
      // that motion again.
      if (chance(0.1)) {
        ui_.mouse.reset();
        shell_.motion = std::array<float, 2>{fraction() * 40.0f - 20.0f, fraction() * 40.0f - 20.0f};
        frame();
      }
      move(path[i]);
    }
    release();
  }
  // All the points are chosen before the drag starts, from the view as it is now. If the image
  // scrolls on the way they are still the same places on the screen.
  std::vector<ImVec2> path_from(ImVec2 start) {
    std::vector<ImVec2> path{start};
    const std::size_t moves = 1 + below(4);
    for (std::size_t i = 0; i < moves; ++i) path.push_back(pick_end_point());
    return path;
  }
  std::string describe_path(const std::vector<ImVec2>& path) const {
    std::string out;
    for (const ImVec2& p : path) out += (out.empty() ? "" : "->") + where(p);
    return out;
  }

  // Keys without an entry here, such as the digits, reach the application through the shortcut
  // table alone.
  static std::optional<ImGuiKey> imgui_key(Key key) {
    switch (key) {
      case Key::A:
        return ImGuiKey_A;
      case Key::C:
        return ImGuiKey_C;
      case Key::V:
        return ImGuiKey_V;
      case Key::X:
        return ImGuiKey_X;
      case Key::Y:
        return ImGuiKey_Y;
      case Key::Z:
        return ImGuiKey_Z;
      case Key::Delete:
        return ImGuiKey_Delete;
      case Key::Backspace:
        return ImGuiKey_Backspace;
      case Key::Enter:
        return ImGuiKey_Enter;
      case Key::Escape:
        return ImGuiKey_Escape;
      case Key::Left:
        return ImGuiKey_LeftArrow;
      case Key::Right:
        return ImGuiKey_RightArrow;
      case Key::Up:
        return ImGuiKey_UpArrow;
      case Key::Down:
        return ImGuiKey_DownArrow;
      default:
        return std::nullopt;
    }
  }

  // One frame with the key down, as the input glue reports it to both ImGui and the
  // shortcut table, then one with it up.
  void key(Key key, Modifiers modifiers = {}) {
    if (const auto k = imgui_key(key)) ui_.pressed_keys = {*k};
    // The modifiers are put back to what they were and not simply cleared, since a caller may be
    // holding one through a longer gesture.
    const bool ctrl = ui_.ctrl, shift = ui_.shift;
    ui_.ctrl = modifiers.ctrl;
    ui_.shift = modifiers.shift;
    frame(FrameKeys{{KeyPress{key, modifiers}}});
    ui_.ctrl = ctrl;
    ui_.shift = shift;
    frame();
  }

  // A queued command runs only when a frame takes it from the queue, so the frame belongs to it:
  // without one its effect would show up in the next step's checks.
  void command(NativeMenuCommand c) {
    push_command(c);
    frame();
  }

  // ----- actions

  struct Shortcut {
    const char* name;
    Key key;
    Modifiers modifiers;
    // Whether pressing the key may rightly leave the image clean or show another one. If it is
    // false, the strict rules for a plain edit apply to the step.
    bool may_clean;
  };
  // The list is static, so a reference picked from it stays good while the key is being played.
  static const std::vector<Shortcut>& shortcuts() {
    constexpr Modifiers CTRL{.ctrl = true};
    constexpr Modifiers CTRL_SHIFT{.ctrl = true, .shift = true};
    constexpr Modifiers SHIFT{.shift = true};
    static const std::vector<Shortcut> list = {
        {"Ctrl+V", Key::V, CTRL, false},
        {"Ctrl+O", Key::O, CTRL, true},
        {"Ctrl+S", Key::S, CTRL, true},
        {"Ctrl+Shift+S", Key::S, CTRL_SHIFT, true},
        {"Ctrl+Q", Key::Q, CTRL, true},
        {"Ctrl+=", Key::ZoomIn, CTRL, false},
        {"Ctrl+-", Key::ZoomOut, CTRL, false},
        {"Ctrl+0", Key::Digit0, CTRL, false},
        {"Ctrl+9", Key::Digit9, CTRL, false},
        {"Left", Key::Left, {}, false},
        {"Right", Key::Right, {}, false},
        {"Up", Key::Up, {}, false},
        {"Down", Key::Down, {}, false},
        {"Shift+Left", Key::Left, SHIFT, false},
        {"Shift+Down", Key::Down, SHIFT, false},
        {"Ctrl+T", Key::T, CTRL, true},
        {"Ctrl+Z", Key::Z, CTRL, true},
        {"Ctrl+Shift+Z", Key::Z, CTRL_SHIFT, true},
        {"Ctrl+Y", Key::Y, CTRL, true},
        {"Ctrl+C", Key::C, CTRL, false},
        {"Ctrl+X", Key::X, CTRL, false},
        {"Delete", Key::Delete, {}, false},
        {"Shift+Delete", Key::Delete, SHIFT, false},
        {"Ctrl+A", Key::A, CTRL, false},
        {"Ctrl+N", Key::N, CTRL, true},
        {"Escape", Key::Escape, {}, false},
        {"Backspace", Key::Backspace, {}, false},
        {"Enter", Key::Enter, {}, false},
    };
    return list;
  }

  // Anything not named here falls under the strict rules. A new command that saves, opens or
  // switches images has to be added, or the walk reports it for making the image clean.
  static bool command_may_clean(NativeMenuCommand c) {
    using C = NativeMenuCommand;
    switch (c) {
      case C::NewFile:
      case C::OpenFile:
      case C::SaveFile:
      case C::SaveFileAs:
      case C::NewPaintTab:
      case C::ClosePaintTab:
      case C::UndoPaintEdit:
      case C::RedoPaintEdit:
      case C::QuitApp:
        return true;
      default:
        return false;
    }
  }

  void act() {
    struct Action {
      int weight;
      void (Walk::*run)();
    };
    static const Action actions[] = {
        {26, &Walk::tool_gesture},   {7, &Walk::choose_tool},       {4, &Walk::change_settings},
        {11, &Walk::press_shortcut}, {13, &Walk::menu_command},     {6, &Walk::tab_action},
        {5, &Walk::undo_redo_run},   {14, &Walk::selection_action}, {4, &Walk::clipboard_paste},
        {3, &Walk::canvas_resize},   {4, &Walk::view_change},       {4, &Walk::type_text},
        {3, &Walk::chrome_click},    {3, &Walk::interleaved},       {2, &Walk::hand_files},
        {1, &Walk::close_request},
    };
    // Summing the weights here means they need not add up to a fixed number; at present they make
    // 110, so a tool gesture comes up 26 times in 110.
    int total = 0;
    for (const Action& a : actions) total += a.weight;
    int roll = static_cast<int>(below(static_cast<std::uint64_t>(total)));
    for (const Action& a : actions) {
      // Takes the weights off the roll until it drops below zero. A roll of 30 goes to 4 after the
      // first entry and to -3 after the second, so it chooses a tool.
      if ((roll -= a.weight) < 0) return (this->*a.run)();
    }
  }

  // Each entry is equally likely, so a shape of some sort is chosen 4 times in 11.
  static constexpr Tool TOOLS[] = {Tool::Pencil,
                                   Tool::Eraser,
                                   Tool::Fill,
                                   Tool::Text,
                                   Tool::ColorPicker,
                                   Tool::Magnifier,
                                   Tool::Select,
                                   Tool::Shape(ShapeKind::Line),
                                   Tool::Shape(ShapeKind::Arrow),
                                   Tool::Shape(ShapeKind::Rectangle),
                                   Tool::Shape(ShapeKind::Ellipse)};
  static const char* tool_name(Tool tool) {
    switch (tool.kind) {
      case Tool::Kind::Pencil:
        return "pencil";
      case Tool::Kind::Eraser:
        return "eraser";
      case Tool::Kind::Fill:
        return "fill";
      case Tool::Kind::Text:
        return "text";
      case Tool::Kind::ColorPicker:
        return "picker";
      case Tool::Kind::Magnifier:
        return "magnifier";
      case Tool::Kind::Select:
        return "select";
      case Tool::Kind::Shape:
        switch (tool.shape) {
          case ShapeKind::Line:
            return "line";
          case ShapeKind::Arrow:
            return "arrow";
          case ShapeKind::Rectangle:
            return "rectangle";
          case ShapeKind::Ellipse:
            return "ellipse";
        }
    }
    return "?";
  }

  void choose_tool() {
    const Tool tool = TOOLS[below(std::size(TOOLS))];
    note(std::string("tool ") + tool_name(tool));
    // Switched inside the layout and not before the frame, at the point where a click on the
    // ribbon would do it.
    frame({}, [tool](PaintApp& app) { app.activate_tool(tool); });
  }

  void tool_gesture() {
    const std::string tool = tool_name(app_->tools.tool);
    const std::uint64_t kind = below(10);
    if (kind < 3) {
      click_anywhere(tool + " click ");
    } else if (kind < 9) {
      const std::vector<ImVec2> path = path_from(pick_point());
      ui_.shift = chance(0.2);
      note(tool + (ui_.shift ? " shift-drag " : " drag ") + describe_path(path));
      drag(path);
      ui_.shift = false;
    } else {
      context_menu();
    }
  }

  // A secondary click opens the canvas's menu; then one of its entries, or a click away.
  void context_menu() {
    // Which entry will be hit is not known yet, so the loose rules are set for the whole step.
    step_rules_.may_clean = true;
    const ImVec2 p = pick_point();
    note("secondary click " + where(p));
    click(p, 1);
    // If the click opened nothing, there is no entry to choose and the step ends as a plain
    // secondary click.
    if (GImGui->OpenPopupStack.Size == 0) return;
    ImGuiWindow* menu = GImGui->OpenPopupStack[0].Window;
    if (!menu || chance(0.2)) {
      const ImVec2 away = pick_point();
      note("click away " + where(away));
      click(away);
      return;
    }
    const auto entries = canvas::context_menu_entries(app_->texts);
    const std::size_t index = below(entries.size());
    // Menu items stand one line apart from the top of the popup's content.
    const ImGuiStyle& style = ImGui::GetStyle();
    // An entry's middle is its index times this line height plus half a font size. With a font of
    // 13 and a spacing of 4, entry 2 is aimed at 2 x 17 + 6.5 = 40.5 points below the start of the
    // content.
    const float line = ImGui::GetFontSize() + style.ItemSpacing.y;
    const ImVec2 item(menu->DC.CursorStartPos.x + 8.0f,
                      menu->DC.CursorStartPos.y + static_cast<float>(index) * line + ImGui::GetFontSize() * 0.5f);
    const std::string label(entries[index].label);
    // The popup measures itself in its first frame, unseen by the pointer.
    frame();
    move(item);
    // Only written into the notes: missing the entry is no failure, but whoever follows a replay
    // should know that the click did not do what its name says.
    const bool hovered = GImGui->HoveredId == ImGuiFrames::item_id(menu, label.c_str(), static_cast<int>(index));
    note("menu entry " + label + (hovered ? "" : " missed"));
    click(item);
    // A popup left open would take the first press of the next step for itself. A click in the
    // bottom left corner lies outside it and closes it.
    if (GImGui->OpenPopupStack.Size > 0) click(ImVec2(1.0f, ImGui::GetIO().DisplaySize.y - 1.0f));
  }

  void change_settings() {
    switch (below(6)) {
      case 0:
        note("stroke size up");
        frame({}, [](PaintApp& app) { app.increase_stroke_size(); });
        break;
      case 1:
        note("stroke size down");
        frame({}, [](PaintApp& app) { app.decrease_stroke_size(); });
        break;
      case 2:
        note("fill shapes toggled");
        app_->tools.fill_shapes = !app_->tools.fill_shapes;
        break;
      case 3: {
        const Color c = chance(0.8) ? toolbar::PALETTE[below(toolbar::PALETTE.size())] : random_color();
        note("primary colour " + color_name(c));
        app_->tools.primary_color = c;
        break;
      }
      case 4: {
        const Color c = chance(0.8) ? toolbar::PALETTE[below(toolbar::PALETTE.size())] : random_color();
        note("secondary colour " + color_name(c));
        app_->tools.secondary_color = c;
        break;
      }
      default: {
        paint_core::TextStyle style = app_->tools.text_style();
        style.size = static_cast<std::uint32_t>(below(120));
        style.bold = chance(0.3);
        style.fill_background = chance(0.3);
        app_->tools.set_text_style(style);
        note("text size " + std::to_string(style.size));
      } break;
    }
  }

  // Premultiplied, as a pick from a translucent pixel gives.
  Color random_color() {
    // No channel is larger than alpha: with an alpha of 100 each lies between 0 and 100, and with
    // an alpha of 0 the colour is all zero.
    const auto a = static_cast<std::uint8_t>(below(256));
    const auto channel = [&] { return static_cast<std::uint8_t>(below(std::uint64_t{a} + 1)); };
    return Color{channel(), channel(), channel(), a};
  }
  static std::string color_name(Color c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
  }

  void press_shortcut() {
    const Shortcut& s = pick(shortcuts());
    if (s.may_clean) step_rules_.may_clean = true;
    // Save and Save As are the only entries of the list on this key, so one comparison covers
    // both.
    step_rules_.saves_active = s.key == Key::S;
    note(std::string("key ") + s.name);
    key(s.key, s.modifiers);
  }

  void menu_command() {
    // Relies on the commands being numbered from zero without gaps, up to the count.
    auto c = static_cast<NativeMenuCommand>(below(NATIVE_MENU_COMMAND_COUNT));
    // Doubling both sides makes four times the pixels, so a big image is halved instead.
    if (big() && c == NativeMenuCommand::ResizePaintImageLarge) c = NativeMenuCommand::ResizePaintImageSmall;
    if (command_may_clean(c)) step_rules_.may_clean = true;
    step_rules_.saves_active = c == NativeMenuCommand::SaveFile || c == NativeMenuCommand::SaveFileAs;
    note(std::string("menu ") + std::string(command_name(c)));
    // Whole-image commands are checked against the same operation on a plain copy of the
    // image, whose tiles share nothing and hold nothing beyond the image's edges.
    std::optional<ImageDocument> expected = expected_after(c);
    const std::size_t steps = app_->undo_stack.size();
    // At the limit a new step pushes out the oldest and the count stands still, so growth by one
    // cannot be asked for there.
    const bool full = steps == HISTORY_LIMIT;
    const std::uint64_t tab = app_->active_tab_id;
    command(c);
    // Compared only if the same tab is still active and the command took its history step. A
    // command that changed nothing leaves no step and has no result to compare.
    if (expected && app_->active_tab_id == tab && (full || app_->undo_stack.size() == steps + 1) &&
        !digests_.of(app_->document).same_image(digests_.of(*expected))) {
      fail(std::string(command_name(c)) + " gives other pixels than on a plain copy of the image");
    }
  }

  std::optional<ImageDocument> expected_after(NativeMenuCommand c) {
    using C = NativeMenuCommand;
    if (c < C::CropPaintImage || c > C::FlipPaintImageVertical) return std::nullopt;
    const ImageDocument& d = app_->document;
    auto plain = ImageDocument::from_rgba(d.width(), d.height(), d.to_rgba());
    if (!plain) return std::nullopt;
    switch (c) {
      case C::RotatePaintImage:
        plain->rotate_right();
        break;
      case C::RotatePaintImageLeft:
        plain->rotate_left();
        break;
      case C::RotatePaintImageHalfTurn:
        plain->rotate_180();
        break;
      case C::FlipPaintImageHorizontal:
        plain->flip_horizontal();
        break;
      case C::FlipPaintImageVertical:
        plain->flip_vertical();
        break;
      case C::ResizePaintImageSmall:
      case C::ResizePaintImageLarge: {
        const std::uint64_t percent = c == C::ResizePaintImageSmall ? 50 : 200;
        const auto scaled = [percent](std::uint32_t v) {
          return static_cast<std::uint32_t>(std::max<std::uint64_t>(v * percent / 100, 1));
        };
        if (!PaintApp::fits_memory_cap(scaled(d.width()), scaled(d.height()))) return std::nullopt;
        plain->resize(scaled(d.width()), scaled(d.height()));
        break;
      }
      case C::CropPaintImage: {
        if (const auto& sel = app_->edit.selection.rect) {
          plain->crop(sel->left, sel->top, sel->width, sel->height);
        } else {
          const std::uint32_t w = std::max(d.width() / 2, 1u), h = std::max(d.height() / 2, 1u);
          plain->crop(d.width() > w ? (d.width() - w) / 2 : 0, d.height() > h ? (d.height() - h) / 2 : 0, w, h);
        }
        break;
      }
      default:
        return std::nullopt;
    }
    return std::move(*plain);
  }

  void tab_action() {
    step_rules_.may_clean = true;
    switch (below(6)) {
      case 0:
        note("new tab");
        // The same action by two routes, the command queue ahead of the layout and a direct call
        // within it.
        if (chance(0.5)) {
          command(NativeMenuCommand::NewPaintTab);
        } else {
          frame({}, [](PaintApp& app) { app.open_new_tab(); });
        }
        break;
      case 1:
      case 2: {
        // The id is copied out before the frame, since switching and closing may rearrange the
        // list of tabs it came from.
        const std::uint64_t id = app_->tabs[below(app_->tabs.size())].id;
        note("switch to tab " + std::to_string(id));
        frame({}, [id](PaintApp& app) { app.activate_tab(id); });
        break;
      }
      case 3: {
        // Any tab may be closed, not just the active one, so the question about unsaved changes
        // also comes up for images in the background.
        const std::uint64_t id = app_->tabs[below(app_->tabs.size())].id;
        note("close tab " + std::to_string(id));
        frame({}, [id](PaintApp& app) { app.close_tab(id); });
        break;
      }
      case 4:
        note("menu ClosePaintTab");
        command(NativeMenuCommand::ClosePaintTab);
        break;
      default:
        note("menu NewFile");
        command(NativeMenuCommand::NewFile);
        break;
    }
  }

  void undo_redo_run() {
    step_rules_.may_clean = true;
    const bool undo = chance(0.55);
    // Mostly one to eight, and in a tenth of the runs sixty, which goes past the end of a short
    // history and makes the surplus calls meet an empty stack.
    const std::uint64_t count = chance(0.1) ? 60 : 1 + below(8);
    step_rules_.new_steps = count;
    note(std::string(undo ? "undo" : "redo") + " x" + std::to_string(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      // Mixes the menu, the shortcuts and the direct call within one run. Redo has two keys and no
      // direct call here.
      switch (below(3)) {
        case 0:
          command(undo ? NativeMenuCommand::UndoPaintEdit : NativeMenuCommand::RedoPaintEdit);
          break;
        case 1:
          key(Key::Z, Modifiers{.ctrl = true, .shift = !undo});
          break;
        default:
          if (undo) {
            frame({}, [](PaintApp& app) { app.undo(); });
          } else {
            key(Key::Y, Modifiers{.ctrl = true});
          }
          break;
      }
    }
  }

  void selection_action() {
    if (app_->tools.tool != Tool::Select && chance(0.8))
      frame({}, [](PaintApp& app) { app.activate_tool(Tool::Select); });
    const std::optional<SelectionRect> sel = app_->edit.selection.rect;
    switch (below(8)) {
      case 0: {
        const std::vector<ImVec2> path{pick_point(), pick_end_point()};
        note("rubber band " + describe_path(path));
        drag(path);
        break;
      }
      case 1:
      case 2:
        if (sel) {
          const float x = static_cast<float>(sel->left) + static_cast<float>(sel->width) * fraction();
          const float y = static_cast<float>(sel->top) + static_cast<float>(sel->height) * fraction();
          const std::vector<ImVec2> path = path_from(at(x, y));
          note("move selection " + describe_path(path));
          drag(path);
        } else {
          note("select all");
          command(NativeMenuCommand::SelectAllPaint);
        }
        break;
      case 3:
        if (sel) {
          const float s = scale();
          const float l = static_cast<float>(sel->left) * s - 4.0f, t = static_cast<float>(sel->top) * s - 4.0f;
          const float r = static_cast<float>(sel->left + sel->width) * s + 4.0f;
          const float b = static_cast<float>(sel->top + sel->height) * s + 4.0f;
          const ImVec2 o = origin();
          const ImVec2 handle(o.x + (chance(0.5) ? l : r) + fraction() * 4.0f - 2.0f,
                              o.y + (chance(0.5) ? t : b) + fraction() * 4.0f - 2.0f);
          const std::vector<ImVec2> path = path_from(handle);
          ui_.shift = chance(0.3);
          note(std::string(ui_.shift ? "shift-" : "") + "resize selection " + describe_path(path));
          drag(path);
          ui_.shift = false;
        }
        break;
      case 4: {
        const std::uint64_t count = 1 + below(6);
        note("nudge x" + std::to_string(count));
        const Key arrows[] = {Key::Left, Key::Right, Key::Up, Key::Down};
        for (std::uint64_t i = 0; i < count; ++i) key(arrows[below(4)], Modifiers{.shift = chance(0.3)});
        break;
      }
      case 5:
        click_anywhere("select click ");
        break;
      case 6: {
        const NativeMenuCommand options[] = {
            NativeMenuCommand::CopyPaintSelection,  NativeMenuCommand::CutPaintSelection,
            NativeMenuCommand::PastePaintSelection, NativeMenuCommand::DeletePaintSelection,
            NativeMenuCommand::SelectAllPaint,      NativeMenuCommand::CropPaintImage};
        const NativeMenuCommand c = options[below(std::size(options))];
        desktop_.refuse_writes = chance(0.1);
        note(std::string("menu ") + std::string(command_name(c)) + (desktop_.refuse_writes ? " (clipboard busy)" : ""));
        command(c);
        desktop_.refuse_writes = false;
        break;
      }
      default:
        note("Delete key");
        key(Key::Delete);
        break;
    }
  }

  // Random pixels, translucent ones among them.
  RgbaImage random_image(std::uint32_t max_side) {
    RgbaImage image;
    // Sides run from 1 to the maximum, so an image without pixels never occurs.
    image.width = 1 + static_cast<std::uint32_t>(below(max_side));
    image.height = 1 + static_cast<std::uint32_t>(below(max_side));
    image.bytes.resize(std::size_t{image.width} * image.height * 4);
    const Rgba base{static_cast<std::uint8_t>(below(256)), static_cast<std::uint8_t>(below(256)),
                    static_cast<std::uint8_t>(below(256)), static_cast<std::uint8_t>(chance(0.7) ? 255 : below(256))};
    for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
      // About one pixel in five differs in red, green and alpha, while blue stays the same.
      // Colours are not held below alpha as in random_color.
      const bool noise = chance(0.2);
      image.bytes[i + 0] = noise ? static_cast<std::uint8_t>(below(256)) : base.r;
      image.bytes[i + 1] = noise ? static_cast<std::uint8_t>(below(256)) : base.g;
      image.bytes[i + 2] = base.b;
      image.bytes[i + 3] = noise ? static_cast<std::uint8_t>(below(256)) : base.a;
    }
    return image;
  }

  void fill_clipboard() {
    desktop_.offered = std::nullopt;
    const std::uint32_t side = big() ? 24 : chance(0.1) ? 400 : 48;
    const auto encoded = [&](paint_core::ImageFormat format, const char* type) {
      RgbaImage image = random_image(side);
      note(std::string("clipboard ") + type + " " + std::to_string(image.width) + "x" + std::to_string(image.height));
      auto document = ImageDocument::from_rgba(image.width, image.height, std::move(image.bytes));
      desktop_.offered = EncodedImage{type, document->encode(format).value()};
    };
    switch (below(6)) {
      case 0:
      case 1:
        encoded(paint_core::ImageFormat::Bmp, "image/bmp");
        break;
      case 2:
        encoded(paint_core::ImageFormat::Png, "image/png");
        break;
      case 3:
        note("clipboard damaged PNG");
        desktop_.offered = EncodedImage{"image/png", {0x89, 'P', 'N', 'G', 1, 2, 3}};
        break;
      case 4:
        note("clipboard refuses");
        desktop_.offered = std::unexpected(std::string("no clipboard"));
        break;
      default:
        note("clipboard holds text");
        break;
    }
  }

  void clipboard_paste() {
    fill_clipboard();
    if (chance(0.5)) {
      note("Ctrl+V");
      key(Key::V, Modifiers{.ctrl = true});
    } else {
      note("menu PasteClipboardImage");
      command(NativeMenuCommand::PasteClipboardImage);
    }
  }

  void canvas_resize() {
    const float w = static_cast<float>(app_->document.width());
    const float h = static_cast<float>(app_->document.height());
    const float band = (1.0f + 12.0f * fraction()) / scale();
    ImVec2 start;
    // Grabs the right side, the bottom side or the corner, so each dimension is changed alone as
    // well as both together.
    switch (below(3)) {
      case 0:
        start = at(w + band, h * fraction());
        break;
      case 1:
        start = at(w * fraction(), h + band);
        break;
      default:
        start = at(w + band, h + band);
        break;
    }
    // The end points come from pick_end_point, so a big image can only be dragged smaller.
    const std::vector<ImVec2> path = path_from(start);
    note("canvas handle " + describe_path(path));
    drag(path);
  }

  void view_change() {
    switch (below(5)) {
      case 0:
      case 1: {
        // From -3 to 3, zero included, so now and then Ctrl is pressed without any turn of the
        // wheel.
        const float wheel = static_cast<float>(static_cast<int>(below(7)) - 3);
        const ImVec2 p = pick_point();
        note("Ctrl+wheel " + std::to_string(static_cast<int>(wheel)) + " at " + where(p));
        ui_.mouse = p;
        ui_.ctrl = true;
        // Handed to ImGui directly; frame sets it back to zero, so the turn counts once.
        ImGui::GetIO().MouseWheel = wheel;
        frame();
        ui_.ctrl = false;
        frame();
        break;
      }
      case 2: {
        const float wheel = static_cast<float>(static_cast<int>(below(11)) - 5);
        note("wheel " + std::to_string(static_cast<int>(wheel)));
        ui_.mouse = pick_point();
        ImGui::GetIO().MouseWheel = wheel;
        frame();
        frame();
        break;
      }
      case 3:
        // 1 in six cases out of ten, 2 and 1.5 in two each. The fractional scale puts the edges of
        // image pixels between those of the screen.
        shell_.scale = chance(0.6) ? 1.0f : chance(0.5) ? 2.0f : 1.5f;
        note("device scale " + std::to_string(shell_.scale));
        frame();
        break;
      default: {
        const NativeMenuCommand zooms[] = {NativeMenuCommand::ZoomPaintIn, NativeMenuCommand::ZoomPaintOut,
                                           NativeMenuCommand::ResetPaintZoom, NativeMenuCommand::FitPaintZoom};
        const NativeMenuCommand c = zooms[below(4)];
        note(std::string("menu ") + std::string(command_name(c)));
        command(c);
        break;
      }
    }
  }

  std::string random_text() {
    // Accented, Chinese and Korean letters and an emoji take two, three and four bytes in UTF-8,
    // so a Backspace that removed bytes in place of characters would leave broken text. Spaces and
    // a tab give text with nothing to see.
    static const std::vector<std::string> pieces = {
        "a", "Hi", " ", "zorvel", "\u00e9", "\u4e2d", "\ud55c", "\xf0\x9f\x98\x80", "  ", "\t", "x y", "123"};
    std::string text;
    // None to four pieces, so typing nothing at all is among the cases.
    const std::uint64_t n = below(5);
    for (std::uint64_t i = 0; i < n; ++i) text += pick(pieces);
    return text;
  }

  void type_text() {
    // An open editor is mostly typed into further, which builds text up over several steps.
    // Otherwise a new click opens one, possibly while another is still open.
    if (!app_->edit.text_edit || chance(0.3)) {
      frame({}, [](PaintApp& app) { app.activate_tool(Tool::Text); });
      click_anywhere("text click ");
      // The editor appears, then its field takes the focus.
      frame();
      frame();
    }
    const std::uint64_t chunks = 1 + below(3);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      ui_.typed = random_text();
      note("type \"" + ui_.typed + "\"");
      frame();
      if (chance(0.2)) {
        note("Backspace");
        key(Key::Backspace);
      }
    }
    // Two in five finish with Enter, and Escape, a click elsewhere and leaving it open get one in
    // five each. An editor left open makes the following steps act with unfinished text about.
    switch (below(5)) {
      case 0:
      case 1:
        note("Enter");
        key(Key::Enter);
        break;
      case 2:
        note("Escape");
        key(Key::Escape);
        break;
      case 3:
        click_anywhere("click ");
        break;
      default:
        note("left open");
        break;
    }
  }

  // The title row, the ribbon, the menu strip and the status bar, wherever the click lands.
  void chrome_click() {
    step_rules_.may_clean = true;
    ImGuiWindow* top = ImGui::FindWindowByName("##top_panel");
    ImGuiWindow* bottom = ImGui::FindWindowByName("##bottom_panel");
    ImGuiWindow* panel = chance(0.8) ? top : bottom;
    if (!panel) return;
    const ImVec2 p(panel->Pos.x + panel->Size.x * fraction(), panel->Pos.y + panel->Size.y * fraction());
    // The click may land on something that pastes, so the clipboard gets new content first.
    fill_clipboard();
    char text[64];
    // Given in screen points, since the chrome does not move with the image as the canvas does.
    std::snprintf(text, sizeof text, "chrome click at %.0f,%.0f", p.x, p.y);
    note(text);
    // The pointer rests on the spot for a frame before the press, so a button there is already
    // hovered when it is pressed.
    move(p);
    click(p);
    // A menu that opened gets a second click, on one of its items or beside it.
    if (GImGui->OpenPopupStack.Size > 0) {
      ImGuiWindow* popup = GImGui->OpenPopupStack.back().Window;
      if (popup) {
        const ImVec2 q(popup->Pos.x + popup->Size.x * fraction(), popup->Pos.y + popup->Size.y * fraction());
        std::snprintf(text, sizeof text, "popup click at %.0f,%.0f", q.x, q.y);
        note(text);
        move(q);
        click(q);
      }
      // Whatever is still open is closed, or it would catch the first click of the next step.
      if (GImGui->OpenPopupStack.Size > 0) key(Key::Escape);
    }
    // A menu item queues its command for the next frame.
    frame();
  }

  // Keys, commands and tab changes while a button is held on the canvas.
  void interleaved() {
    step_rules_.may_clean = true;
    step_rules_.check_saves = false;
    step_rules_.new_steps = 3;
    const ImVec2 start = pick_point();
    const ImVec2 middle = pick_end_point();
    note(std::string(tool_name(app_->tools.tool)) + " press " + where(start) + " move " + where(middle));
    press(start);
    move(middle);
    switch (below(3)) {
      case 0: {
        const Shortcut& s = pick(shortcuts());
        note(std::string("key ") + s.name + " while held");
        frame(FrameKeys{{KeyPress{s.key, s.modifiers}}});
        break;
      }
      case 1: {
        auto c = static_cast<NativeMenuCommand>(below(NATIVE_MENU_COMMAND_COUNT));
        if (big() && c == NativeMenuCommand::ResizePaintImageLarge) c = NativeMenuCommand::ResizePaintImageSmall;
        // No key opens the About window, and a window that appears takes the press away from
        // the canvas, which no user can do with a button held.
        if (c == NativeMenuCommand::ShowPaintAbout) c = NativeMenuCommand::SelectAllPaint;
        note(std::string("menu ") + std::string(command_name(c)) + " while held");
        command(c);
        break;
      }
      default: {
        const std::uint64_t id = app_->tabs[below(app_->tabs.size())].id;
        note("switch to tab " + std::to_string(id) + " while held");
        frame({}, [id](PaintApp& app) { app.activate_tab(id); });
        break;
      }
    }
    const ImVec2 end = pick_end_point();
    note("release at " + where(end));
    move(end);
    release();
  }

  void hand_files() {
    step_rules_.may_clean = true;
    static const std::vector<std::string> names = {"photo.png", "scan.bmp",    "shot.jpg", "drawing.svg", "broken.png",
                                                   "notes.txt", "missing.png", "a.png",    "c.bmp"};
    std::vector<std::filesystem::path> paths;
    // One to three files, drawn independently, so the same one can come twice in one batch.
    const std::uint64_t n = 1 + below(3);
    std::string list;
    for (std::uint64_t i = 0; i < n; ++i) {
      paths.push_back(dir_ / pick(names));
      list += " " + paths.back().filename().string();
    }
    if (chance(0.5)) {
      note("dropped" + list);
      for (const auto& p : paths) shell_.dropped.emplace_back(p);
      // A dropped item that has no path, placed after the real ones.
      if (chance(0.2)) shell_.dropped.emplace_back(std::nullopt);
    } else {
      note("handed over" + list);
      push_open_document_paths(paths);
    }
    frame();
  }

  void close_request() {
    step_rules_.may_clean = true;
    note("window close button");
    shell_.close_request = true;
    frame();
    // If the first frame closed the window, this one already runs in the new session; if not, it
    // shows what the program does after a cancelled question.
    frame();
  }

  // ----- checks

  TabState tab_state(std::uint64_t id, const ::zorvel::TabState& tab, const std::string& title) {
    TabState state{.id = id,
                   .document = digests_.of(tab.document),
                   .path = tab.path,
                   .status_detail = tab.status_detail,
                   .title = title,
                   .saved_step = tab.saved_step};
    for (const ImageDocument& d : tab.undo_stack) state.undo.push_back(digests_.of(d).image());
    for (const ImageDocument& d : tab.redo_stack) state.redo.push_back(digests_.of(d).image());
    return state;
  }

  AppState capture() {
    const PaintApp& app = *app_;
    AppState state;
    state.active = app.active_tab_id;
    state.selection = app.edit.selection.rect;
    for (const PaintTab& tab : app.tabs) {
      if (tab.id == app.active_tab_id) {
        state.tabs.push_back(tab_state(tab.id, app.working_state(), tab_title(tab.id, app.path)));
        state.active_record = tab_state(tab.id, tab, tab.title);
      } else {
        state.tabs.push_back(tab_state(tab.id, tab, tab.title));
      }
    }
    return state;
  }

  void begin_step() {
    action_.clear();
    // Back to the strict rules. An action loosens them itself, so one that forgets to do so fails
    // instead of passing unnoticed.
    step_rules_ = StepRules{};
    seen_.clear();
    sizes_.clear();
    touched_.clear();
    restarted_ = false;
    // A higher count at the end of the step means that the user was asked something during it.
    alerts_before_ = desktop_.alerts;
    files_before_ = folder_contents();
    row_generations_.clear();
    for (std::uint32_t ty = 0; ty < app_->document.tiles_y(); ++ty) {
      row_generations_.push_back(app_->document.row_generation(ty));
    }
    // The image at the start counts as shown, because the first edit puts exactly that one into
    // the history.
    observe();
  }

  // A tile written in this step has a new generation: the canvas uploads only tiles whose
  // generation changed, and the digests above trust it too.
  void check_generations() {
    const ImageDocument& d = app_->document;
    for (std::uint32_t ty = 0; ty < d.tiles_y(); ++ty) {
      // Rows whose generation has not moved are passed over for speed; check_digests reads those
      // again now and then. Rows the image did not have before are looked at as well.
      if (ty < row_generations_.size() && row_generations_[ty] == d.row_generation(ty)) continue;
      if (const auto stale = digests_.stale_tiles(d, ty); !stale.empty()) {
        return fail("tile " + std::to_string(stale.front()) + "," + std::to_string(ty) +
                    " changed its pixels and kept its generation");
      }
    }
  }

  void check(const AppState& before, const AppState& after) {
    const PaintApp& app = *app_;
    std::ostringstream why;

    // The tabs themselves.
    std::set<std::uint64_t> ids;
    for (const TabState& tab : after.tabs) {
      if (!ids.insert(tab.id).second) return fail("two tabs share the id " + std::to_string(tab.id));
      if (tab.id >= app.next_tab_id) return fail("a tab id not handed out yet");
      if (tab.undo.size() + tab.redo.size() > HISTORY_LIMIT) {
        why << "tab " << tab.id << " holds " << tab.undo.size() << " undo and " << tab.redo.size() << " redo steps";
        return fail(why.str());
      }
    }
    if (after.tabs.empty() || !after.find(after.active)) return fail("no active tab");
    if (after.active_record != after.active_tab() && !pending_edit(after.active_record, after.active_tab())) {
      const TabState& a = after.active_tab();
      const TabState& r = after.active_record;
      why << "the active tab's record is not its working state: document " << r.document << " vs " << a.document
          << ", undo " << r.undo << " vs " << a.undo << ", redo " << r.redo << " vs " << a.redo << ", detail \""
          << r.status_detail << "\" vs \"" << a.status_detail << "\", title \"" << r.title << "\" vs \"" << a.title
          << "\"";
      return fail(why.str());
    }
    bool unsaved = false;
    for (const TabState& tab : after.tabs) {
      unsaved = unsaved || tab.document.dirty;
      // Clean only at the step last opened or saved: anywhere else the file holds another image.
      if (!tab.document.dirty && tab.saved_step != 0) {
        return fail("tab " + std::to_string(tab.id) + " is clean away from the step it was saved at");
      }
    }
    if (unsaved != app.has_unsaved_changes()) return fail("has_unsaved_changes disagrees with the tabs");

    // Nothing stays lifted or half-dragged once the buttons are up.
    const ImageEditState& e = app.edit;
    if (e.selection.moving() || e.selection.resizing() || e.canvas_resize || e.drag_start || e.last_point) {
      why << "with the buttons up something is still held:" << (e.selection.moving() ? " moving" : "")
          << (e.selection.resizing() ? " resizing" : "") << (e.canvas_resize ? " canvas resize" : "")
          << (e.drag_start ? " drag start" : "") << (e.last_point ? " last point" : "");
      return fail(why.str());
    }

    // A selection is made inside its image; only one left as it was by a change of size may
    // reach outside.
    const Digest& doc = after.active_tab().document;
    if (after.selection && !inside(*after.selection, doc.width, doc.height)) {
      const bool same_tab = !restarted_ && before.active == after.active;
      const Digest* old = same_tab ? &before.active_tab().document : nullptr;
      const bool resized = sizes_.size() > 1;
      const bool left_as_it_was =
          old &&
          (resized || (before.selection == after.selection && !inside(*before.selection, old->width, old->height)));
      if (!left_as_it_was) {
        why << "selection " << describe(after.selection) << " outside the " << doc.width << "x" << doc.height
            << " image (it was " << describe(before.selection) << ")";
        return fail(why.str());
      }
    }
    if (e.selection.underlay() && e.selection.rect && e.selection.underlay()->rect == *e.selection.rect &&
        (e.selection.underlay()->image.width() > e.selection.rect->width ||
         e.selection.underlay()->image.height() > e.selection.rect->height)) {
      return fail("the underlay is larger than its selection");
    }

    check_files(before, after);
    if (problem_ || restarted_) return;

    for (const TabState& old : before.tabs) {
      const TabState* now = after.find(old.id);
      if (!now) {
        // Closed: if it held unsaved changes, the user was asked.
        if (old.document.dirty && desktop_.alerts == alerts_before_) {
          return fail("tab " + std::to_string(old.id) + " with unsaved changes closed without a question");
        }
        continue;
      }
      if (!touched_.contains(old.id)) {
        // Another tab's image and history never change: its pixels are its own.
        const auto same = [](const std::vector<Digest>& a, const std::vector<Digest>& b) {
          return std::ranges::equal(a, b, [](const Digest& x, const Digest& y) { return x == y; });
        };
        const bool saved_clean = old.document.dirty && !now->document.dirty;
        if (!now->document.same_image(old.document) || !same(now->undo, old.undo) || !same(now->redo, old.redo) ||
            (now->document.dirty != old.document.dirty && !(saved_clean && step_rules_.may_clean))) {
          why << "tab " << old.id << " changed while another was edited: document " << old.document << " -> "
              << now->document << ", undo " << old.undo << " -> " << now->undo;
          return fail(why.str());
        }
        continue;
      }
      // A snapshot holds an image this tab showed: nothing writes into history.
      std::set<Digest> allowed(old.undo.begin(), old.undo.end());
      allowed.insert(old.redo.begin(), old.redo.end());
      allowed.insert(old.document.image());
      if (const auto it = seen_.find(old.id); it != seen_.end()) allowed.insert(it->second.begin(), it->second.end());
      for (const auto* stack : {&now->undo, &now->redo}) {
        for (const Digest& d : *stack) {
          if (!allowed.contains(d)) {
            why << "tab " << old.id << " has a history step " << d << " it never showed (undo " << old.undo << " -> "
                << now->undo << ", redo " << old.redo << " -> " << now->redo << ")";
            return fail(why.str());
          }
        }
      }
    }

    if (before.active != after.active || !before.find(after.active)) return;
    const TabState& old = before.active_tab();
    const TabState& now = after.active_tab();
    const bool replaced = now.undo.empty() && now.redo.empty() &&
                          (!old.undo.empty() || !old.redo.empty() || !now.document.same_image(old.document));
    if (replaced && old.document.dirty && desktop_.alerts == alerts_before_) {
      return fail("an image with unsaved changes was replaced without a question");
    }
    if (!step_rules_.may_clean) {
      if (old.document.dirty && !now.document.dirty) return fail("an image with unsaved changes became clean");
      if (!now.document.same_image(old.document) && !now.document.dirty) {
        return fail("an edit left the image marked as saved");
      }
      if (replaced) return fail("the history went without an open or a new image");
      // A new change ends every redo path.
      const bool new_step = now.undo.size() > old.undo.size() ||
                            (!now.undo.empty() && now.undo.size() == old.undo.size() && now.undo != old.undo);
      if (new_step && !now.redo.empty()) return fail("an edit kept the steps to redo");
    }
    if (now.undo.size() > old.undo.size() + step_rules_.new_steps) {
      why << "one action took " << now.undo.size() - old.undo.size() << " history steps";
      return fail(why.str());
    }
  }

  // The record may lag behind by one history step whose change never came: a gesture that
  // took its step and was then ended by a command given while the button was held.
  static bool pending_edit(const TabState& record, const TabState& working) {
    if (!working.redo.empty() || working.undo.empty() || !working.undo.back().same_image(working.document)) {
      return false;
    }
    const std::vector<Digest> before(working.undo.begin(), working.undo.end() - 1);
    const bool dropped_oldest = record.undo.size() == HISTORY_LIMIT &&
                                std::equal(before.begin(), before.end(), record.undo.begin() + 1, record.undo.end());
    TabState caught_up = record;
    caught_up.undo = working.undo;
    caught_up.redo = working.redo;
    // Taking the step moved the image away from where it was saved.
    caught_up.saved_step = working.saved_step;
    caught_up.document.dirty = working.document.dirty;
    return (record.undo == before || dropped_oldest) && caught_up == working;
  }

  // Saving leaves no stray files, a file written holds an image one of the tabs had in this
  // step, and an image just saved with Save or Save As is marked as saved.
  void check_files(const AppState& before, const AppState& after) {
    const auto files = folder_contents();
    for (const auto& [name, hash] : files) {
      // Asked of all names, even unchanged ones, so a temporary file a save left behind is found
      // in the step that made it.
      if (!known_names_.contains(name)) return fail("a stray file in the folder: " + name);
      // The same size and time as at the start of the step means the file was not written, and it
      // need not be opened.
      const auto old = files_before_.find(name);
      if (old != files_before_.end() && old->second == hash) continue;
      if (!step_rules_.check_saves || name == "folder") continue;
      const std::filesystem::path path = dir_ / name;
      auto opened = ImageDocument::open(path);
      if (!opened) return fail("a saved file does not open: " + name + ": " + opened.error().display());
      const std::string extension = path.extension().string();
      // JPEG does not give back the exact pixels, so for these files only the size is compared.
      const bool lossy = extension == ".jpg" || extension == ".jpeg";
      const Digest file = digests_.of(*opened);
      const auto holds = [&](const Digest& d) {
        return lossy ? d.width == file.width && d.height == file.height : d.same_image(file);
      };
      // Saved as it closed or as another image replaced it, a tab may have written over
      // another's file: any image of this step will do.
      bool matched = std::ranges::any_of(before.tabs, [&](const TabState& t) { return holds(t.document); }) ||
                     std::ranges::any_of(after.tabs, [&](const TabState& t) { return holds(t.document); });
      for (const auto& [id, seen] : seen_) matched = matched || std::ranges::any_of(seen, holds);
      if (!matched) {
        std::ostringstream why;
        why << name << " was written but holds no image of this step: " << file;
        return fail(why.str());
      }
      const TabState& active = after.active_tab();
      // Applies only when the written file is the one the active tab now names as its own. The
      // image must then be clean and be what the file holds.
      if (step_rules_.saves_active && active.path == path && (active.document.dirty || !holds(active.document))) {
        std::ostringstream why;
        why << "the image just saved as " << name << " is " << active.document << ", the file holds " << file;
        return fail(why.str());
      }
    }
  }

  // Undo all the way, redo all the way and undo back again: every image on the way is the
  // one the history promised, and the end is where it started.
  void check_replay() {
    PaintApp& app = *app_;
    const AppState start = capture();
    const TabState& tab = start.active_tab();
    const ImageEditState edit = app.edit;
    const std::string status = app.status;
    const std::string detail = app.status_detail;
    const std::size_t undo = tab.undo.size(), redo = tab.redo.size();
    // The whole line of images, oldest first.
    std::vector<Digest> line(tab.undo);
    line.push_back(tab.document.image());
    line.insert(line.end(), tab.redo.rbegin(), tab.redo.rend());
    // Where the saved image stands on that line; a change since the save, made where it was
    // shown without a step of its own (a gesture that went on after a save), wrote over it.
    std::optional<std::ptrdiff_t> saved_at;
    if (tab.saved_step && !(*tab.saved_step == 0 && tab.document.dirty)) {
      saved_at = static_cast<std::ptrdiff_t>(undo) + *tab.saved_step;
    }
    std::ostringstream why;
    std::size_t position = undo;
    const auto expect = [&](const char* what) {
      const Digest now = digests_.of(app.document);
      if (!now.same_image(line[position]) && !problem_) {
        why << what << " to step " << position << " of " << line.size() << " shows " << now << ", the history held "
            << line[position];
        fail(why.str());
      }
      // Clean exactly where the image was last opened or saved.
      const bool saved_here = saved_at && *saved_at == static_cast<std::ptrdiff_t>(position);
      if (now.dirty == saved_here && !problem_) {
        why << what << " to step " << position << " of " << line.size() << " shows " << now << ", saved at step "
            << (saved_at ? std::to_string(*saved_at) : "none");
        fail(why.str());
      }
    };
    for (std::size_t i = 0; i < undo; ++i) {
      app.undo();
      --position;
      expect("undo");
    }
    for (std::size_t i = 0; i < undo + redo; ++i) {
      app.redo();
      ++position;
      expect("redo");
    }
    for (std::size_t i = 0; i < redo; ++i) {
      app.undo();
      --position;
      expect("undo");
    }
    app.edit = edit;
    app.status = status;
    app.status_detail = detail;
    app.sync_active_tab();
    if (!problem_ && capture().tabs != start.tabs) fail("undo all, redo all and back did not return to the start");
    frame();
  }

  // The cached digests against digests read afresh: a tile whose pixels changed without a
  // new generation would show the canvas stale pixels and fool every check above.
  void check_digests() {
    // No frame runs between the two captures, so any difference comes from the cached hashes and
    // not from the application.
    const AppState cached = capture();
    digests_.forget();
    if (capture().tabs != cached.tabs) fail("a tile changed its pixels without a new generation");
  }

  // ----- state

  std::uint64_t number_;
  // All the choices draw from this one sequence. Adding, removing or moving a single draw changes
  // the rest of the walk, so a number noted before such a change no longer leads to the same
  // failure.
  std::mt19937_64 rng_;
  TempDir dir_;
  SoakShell shell_;
  SoakDesktop desktop_;
  ImGuiFrames ui_;
  // Declared after the folder, the shell, the desktop and the frames it works with, so it is
  // destroyed before them.
  std::unique_ptr<PaintApp> app_;
  Digester digests_;

  // ZORVEL_SOAK_VERBOSE lists every action, for following a replay up to its failure.
  const bool verbose_ = std::getenv("ZORVEL_SOAK_VERBOSE") != nullptr;
  std::uint64_t step_ = 0;
  // The step so far. on_death prints it as the action in progress, because it joins recent_ only
  // once the step is over.
  std::string action_;
  std::deque<std::string> recent_;
  std::optional<std::string> problem_;
  StepRules step_rules_;
  // The images shown in this step, by tab id. With the old history they make up all that a
  // snapshot may hold.
  std::map<std::uint64_t, std::set<Digest>> seen_;
  std::set<std::uint64_t> touched_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> sizes_;  // of the images shown at frame ends
  bool restarted_ = false;
  int alerts_before_ = 0;
  std::map<std::string, std::uint64_t> files_before_;
  std::vector<std::uint64_t> row_generations_;  // of the active image when the step began
  std::set<std::string> known_names_;
  std::vector<std::string> save_names_;

  // For the sanitizers' report of a crash: where the walk was.
  static inline Walk* current_ = nullptr;
  // The handler found at the start, put back at the end so that later tests are not left with this
  // one.
  static inline void (*previous_abort_)(int) = SIG_DFL;
  // Static because the hooks take plain functions. It does nothing when no walk is running.
  static void on_death() {
    if (!current_) return;
    std::string actions = current_->report("the process is dying");
    actions += "  in progress: " + current_->action_ + "\n";
    std::fputs(actions.c_str(), stderr);
  }
  static void on_abort(int signal) {
    on_death();
    // Puts the default handling back and raises the signal again, so the process still ends as
    // aborted and this handler is not entered a second time.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
};

TEST(Soak, ARandomWalkThroughTheWindowKeepsEveryInvariant) {
  const std::uint64_t number = soak_walk();
  const std::uint64_t steps = soak_steps();
  // Printed before the walk begins, so the number is known even if the process dies without a
  // report.
  std::fprintf(stderr, "soak walk %llu, %llu steps\n", static_cast<unsigned long long>(number),
               static_cast<unsigned long long>(steps));
  Walk walk(number);
  if (const auto failure = walk.run(steps)) FAIL() << *failure;
}

}  // namespace
}  // namespace zorvel::testing
