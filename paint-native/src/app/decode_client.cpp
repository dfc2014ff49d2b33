#include "app/decode_client.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/app.hpp"
#include "app/file_io.hpp"
#include "app/status.hpp"

namespace zorvel {

using paint_core::ImageDocument;
using paint_core::PaintError;

DecodeTexts DecodeTexts::for_language(paint_core::Language language) {
  using L = paint_core::Language;
  switch (language.value) {
    case L::Korean:
      return {.opening = "여는 중:", .pasting = "붙여넣는 중", .cancelled = "취소했습니다"};
    case L::Japanese:
      return {.opening = "開いています:", .pasting = "貼り付けています", .cancelled = "キャンセルしました"};
    case L::SimplifiedChinese:
      return {.opening = "正在打开:", .pasting = "正在粘贴", .cancelled = "已取消"};
    case L::TraditionalChinese:
      return {.opening = "正在開啟:", .pasting = "正在貼上", .cancelled = "已取消"};
    case L::English:
      break;
  }
  return {.opening = "Opening", .pasting = "Pasting", .cancelled = "Cancelled"};
}

DecodeTexts DecodeTexts::matching(const InterfaceTexts& texts) {
  using L = paint_core::Language;
  for (const L language : {L::Korean, L::English, L::Japanese, L::SimplifiedChinese, L::TraditionalChinese}) {
    if (InterfaceTexts::for_language(language).saved_image == texts.saved_image) return for_language(language);
  }
  return for_language(L::English);
}

namespace decode_client {
namespace {

// The result belongs to the tab it was asked for.
void go_to_tab(PaintApp& app, std::uint64_t id) {
  if (id == app.active_tab_id) return;
  for (const PaintTab& tab : app.tabs) {
    if (tab.id == id) {
      app.activate_tab(id);
      return;
    }
  }
}

void show_paste(PaintApp& app, DecodeResult result) {
  if (!result) {
    app.status = error_status(app.extra_texts, app.texts.clipboard_error, result.error());
    return;
  }
  // Pasted pixels are unsaved work.
  result->set_dirty(true);
  app.paste_image_as_selection(*result);
}

// "Opening photo.png… 40%", the percentage once the decoder tells it. Written again whenever
// something else took the status line meanwhile: while a decode runs, the line says so.
void show_progress(PaintApp& app) {
  DecodeWork& work = app.decodes;
  const DecodeJob* job = work.open ? work.open->job.get() : work.paste ? work.paste->job.get() : nullptr;
  if (job == nullptr) return;
  std::string line = work.open ? with_file_name(work.texts.opening, work.open->path) : std::string(work.texts.pasting);
  line += "\u2026";
  // All read but not yet done (the last rows, or a reader that reads everything first) is no
  // percentage worth showing.
  if (const auto progress = job->progress()) {
    const int percent = static_cast<int>(std::lround(std::clamp(*progress, 0.0f, 1.0f) * 100.0f));
    if (percent < 100) {
      line += ' ';
      line += std::to_string(percent);
      line += '%';
    }
  }
  if (app.status != line) app.status = std::move(line);
}

void finish_open(PaintApp& app) {
  DecodeWork& work = app.decodes;
  if (!work.open) return;
  // The frames must come for the file given at launch to be shown.
  if (app.frames < work.open->show_from_frame) {
    app.shell.request_repaint();
    return;
  }
  auto result = work.open->job->take_result();
  if (!result) return;
  PendingDecode done = std::move(*work.open);
  work.open.reset();
  go_to_tab(app, done.tab_id);
  if (*result) {
    // A "cancel" to the unsaved-changes question ends the attempt: the rest are not tried.
    file_io::show_opened_image(app, std::move(**result), std::move(done.path));
    return;
  }
  app.status = error_status(app.extra_texts, app.texts.open_failed, result->error());
  if (!done.rest.empty()) open_paths(app, std::move(done.rest));
}

void finish_paste(PaintApp& app) {
  DecodeWork& work = app.decodes;
  if (!work.paste) return;
  auto result = work.paste->job->take_result();
  if (!result) return;
  const std::uint64_t tab = work.paste->tab_id;
  work.paste.reset();
  go_to_tab(app, tab);
  show_paste(app, std::move(*result));
}

}  // namespace

bool open_paths(PaintApp& app, std::vector<std::filesystem::path> paths) {
  DecodeWork& work = app.decodes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A new open replaces one still running, which stops.
    work.open.reset();
    PendingDecode pending{.tab_id = app.active_tab_id, .path = paths[i]};
    pending.job = work.service->start(DecodeInput::from_file(paths[i]), app.worker_repaint());
    if (auto result = pending.job->take_result()) {
      if (*result) return file_io::show_opened_image(app, std::move(**result), std::move(paths[i]));
      app.status = error_status(app.extra_texts, app.texts.open_failed, result->error());
      continue;
    }
    pending.rest.assign(std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                        std::make_move_iterator(paths.end()));
    work.open = std::move(pending);
    show_progress(app);
    return false;
  }
  return false;
}

void adopt_open(PaintApp& app, std::filesystem::path path, std::unique_ptr<DecodeJob> job,
                std::uint64_t show_from_frame) {
  DecodeWork& work = app.decodes;
  work.open = PendingDecode{
      .job = std::move(job), .tab_id = app.active_tab_id, .path = std::move(path), .show_from_frame = show_from_frame};
  show_progress(app);
}

void paste_bytes(PaintApp& app, std::vector<std::uint8_t> bytes) {
  DecodeWork& work = app.decodes;
  work.paste.reset();
  PendingDecode pending{.tab_id = app.active_tab_id};
  pending.job = work.service->start(DecodeInput::from_bytes(std::move(bytes)), app.worker_repaint());
  if (auto result = pending.job->take_result()) {
    show_paste(app, std::move(*result));
    return;
  }
  work.paste = std::move(pending);
  show_progress(app);
}

void poll(PaintApp& app, const FrameKeys& keys) {
  if (!busy(app)) {
    // Not while the window starts: the next helper can wait for the first frames.
    if (app.frames > 2) app.decodes.service->keep_ready();
    return;
  }
  if (keys.was_pressed(Key::Escape)) {
    cancel(app);
    return;
  }
  finish_open(app);
  finish_paste(app);
  if (busy(app)) {
    show_progress(app);
    // The status line's progress moves on without input; a finished job asks for its frame.
    app.shell.request_repaint_after(0.1);
  }
}

void cancel(PaintApp& app) {
  DecodeWork& work = app.decodes;
  if (!busy(app)) return;
  work.open.reset();
  work.paste.reset();
  app.status = work.texts.cancelled;
}

bool busy(const PaintApp& app) { return app.decodes.open.has_value() || app.decodes.paste.has_value(); }

}  // namespace decode_client
}  // namespace zorvel
