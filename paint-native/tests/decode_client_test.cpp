// Opens while the decoder works: the window answers, the status line says what is being read,
// Escape and the cancel button stop it, a failure leaves the work as it was, and the result
// goes to the tab it was asked for.

#include "app/decode_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"
#include "decode_doubles.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;
using paint_core::PaintError;

// Every open in these tests goes through the scripted decoder, which only records the request.
// Nothing is decoded until a test calls finish(), and the application sees that result on its next
// update(), so each test controls what happens between request and answer.
struct Opening : AppFixture {
  std::shared_ptr<ScriptedDecodeService> decoder = std::make_shared<ScriptedDecodeService>();
  TempDir dir;

  Opening() { app.decodes.service = decoder; }

  static FrameKeys pressing(Key key) { return FrameKeys{{KeyPress{key, {}}}}; }
  // What the helper would have made of the file.
  DecodeResult read(std::size_t index) const { return ImageDocument::open(*decoder->starts.at(index)->input.file); }
};

TEST_F(Opening, TheWindowAnswersWhileAFileIsReadAndTheResultGoesToItsTab) {
  const auto path = write_png(dir / "a.png", 6, 5);
  // The return value says whether the image is open by now. With a decoder that answers later it
  // is false even for a good file, so it doesn't mean failure.
  EXPECT_FALSE(file_io::open_image_path(app, path)) << "not opened yet";
  ASSERT_EQ(decoder->starts.size(), 1u);
  EXPECT_EQ(decoder->starts[0]->input.file, path);
  EXPECT_EQ(app.status, "Opening a.png\u2026");
  for (int frame = 0; frame < 3; ++frame) app.update({});
  EXPECT_TRUE(decode_client::busy(app));
  EXPECT_EQ(app.document.width(), BLANK_WIDTH);

  // Another tab is there to be worked in meanwhile.
  const std::uint64_t first = app.active_tab_id;
  app.open_new_tab();
  edit_pixel(1, 1, GREEN);
  const std::uint64_t second = app.active_tab_id;
  // What other work says gives way to the open still running on the next frame.
  app.status = "New tab 2";
  app.update({});
  EXPECT_EQ(app.status, "Opening a.png\u2026");

  // read(0) decodes the recorded path with the library in this process, and finish() leaves the
  // result in the slot. The document changes only when the next update() takes it.
  decoder->finish(0, read(0));
  app.update({});
  EXPECT_FALSE(decode_client::busy(app));
  // The open belongs to the tab it was started from, so its arrival brings that tab back to the
  // front although the second one was active.
  EXPECT_EQ(app.active_tab_id, first);
  EXPECT_EQ(app.document.width(), 6u);
  EXPECT_EQ(app.path, path);
  EXPECT_EQ(app.status, "Opened image");
  for (const PaintTab& tab : app.tabs) {
    if (tab.id == second) {
      EXPECT_EQ(tab.document.pixel(1, 1), GREEN);
    }
  }
}

TEST_F(Opening, EscapeOrTheCancelButtonStopsItAndNothingOfTheWorkChanges) {
  const auto path = write_png(dir / "a.png");
  const std::function<void(PaintApp&)> stops[] = {
      [](PaintApp& a) { a.update(pressing(Key::Escape)); },
      [](PaintApp& a) { decode_client::cancel(a); },
  };
  // Each way of stopping gets its own harness and decoder, so the second run starts from an
  // unsaved edit and not from what the first cancel left behind.
  for (const auto& stop : stops) {
    AppHarness h;
    auto scripted = std::make_shared<ScriptedDecodeService>();
    h.app.decodes.service = scripted;
    h.use_image(10, 10);
    h.edit_pixel(2, 2, RED);
    file_io::open_image_path(h.app, path);
    stop(h.app);
    // Cancelling has to destroy the job, not just forget the request: the slot is marked as
    // stopped by the job's destructor.
    EXPECT_TRUE(scripted->starts[0]->stopped);
    EXPECT_FALSE(decode_client::busy(h.app));
    EXPECT_EQ(h.app.status, "Cancelled");
    EXPECT_EQ(h.app.document.width(), 10u);
    EXPECT_EQ(h.pixel(2, 2), RED);
    // The one undo step is the red pixel. A cancelled open adds none and removes none.
    EXPECT_EQ(h.app.undo_stack.size(), 1u);
    EXPECT_TRUE(h.app.document.dirty());
    EXPECT_FALSE(h.app.path);
  }
}

TEST_F(Opening, AFailureLeavesTheImageItsHistoryAndItsPathAsTheyWere) {
  // The in-process service has its result ready at once, so this open returns true and gives the
  // tab a path. The scripted decoder then takes over for the open that fails.
  app.decodes.service = std::make_shared<InProcessDecodeService>();
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "kept.png")));
  app.decodes.service = decoder;
  edit_pixel(1, 1, GREEN);
  // This file is never written. The scripted decoder reads nothing, so the path serves only as the
  // name of the request.
  file_io::open_image_path(app, dir / "hostile.svg");
  decoder->finish(
      0, std::unexpected(PaintError::image("the file made the decoder crash: it is damaged or not really an image")));
  app.update({});
  EXPECT_EQ(app.status,
            "Open failed: image error: the file made the decoder crash: it is damaged or not really an image");
  EXPECT_EQ(app.path, dir / "kept.png");
  EXPECT_EQ(pixel(1, 1), GREEN);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  EXPECT_TRUE(app.document.dirty());
  EXPECT_EQ(active_tab().path, dir / "kept.png");
}

TEST_F(Opening, TheStatusLineShowsHowFarTheDecoderHasRead) {
  file_io::open_image_path(app, dir / "big.png");
  // Progress is a fraction from 0 to 1 and is shown as a whole percentage: 0.42 becomes 42%.
  decoder->starts[0]->progress = 0.42f;
  app.update({});
  EXPECT_EQ(app.status, "Opening big.png\u2026 42%");
  // All read and still at work: no percentage then.
  decoder->starts[0]->progress = 1.0f;
  app.update({});
  EXPECT_EQ(app.status, "Opening big.png\u2026");
  // Frames keep coming for it without input.
  EXPECT_TRUE(std::ranges::any_of(shell.repaint_after, [](double seconds) { return seconds <= 0.1; }));
}

TEST_F(Opening, DroppedFilesAreTriedInTurnUntilOneOpens) {
  const auto good = write_png(dir / "good.png", 7, 2);
  shell.dropped = {dir / "bad.png", good, write_png(dir / "third.png")};
  app.raw_input_hook();
  ASSERT_EQ(decoder->starts.size(), 1u);
  decoder->finish(0, std::unexpected(PaintError::image("damaged")));
  // One update() both takes the failure and starts the next dropped file, so the failure message
  // is already replaced when the frame ends.
  app.update({});
  EXPECT_EQ(app.status, "Opening good.png\u2026") << "the failure gave way to the next file";
  ASSERT_EQ(decoder->starts.size(), 2u);
  decoder->finish(1, read(1));
  app.update({});
  EXPECT_EQ(app.path, good);
  EXPECT_EQ(decoder->starts.size(), 2u) << "the rest is dropped";
}

TEST_F(Opening, ANewOpenStopsTheOneStillRunning) {
  file_io::open_image_path(app, write_png(dir / "first.png"));
  const auto second = write_png(dir / "second.png", 9, 9);
  file_io::open_image_path(app, second);
  // The second open replaces the first job, whose destruction marks slot 0 as stopped. Only the
  // second start is answered below.
  EXPECT_TRUE(decoder->starts[0]->stopped);
  decoder->finish(1, read(1));
  app.update({});
  EXPECT_EQ(app.path, second);
}

TEST_F(Opening, QuittingGoesAheadWhileAFileIsRead) {
  file_io::open_image_path(app, write_png(dir / "a.png"));
  app.quit_requested = true;
  // A running read counts neither as unsaved work nor as a reason to wait: the window is closed
  // once and no question is asked.
  app.update({});
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_TRUE(desktop.alert_calls.empty());
}

TEST_F(Opening, APasteWaitsForTheDecoderAndLandsInItsTab) {
  use_image(20, 20);
  const auto png = ImageDocument::blank(3, 3, RED).encode(paint_core::ImageFormat::Png).value();
  desktop.offered = EncodedImage{"image/png", png};
  app.paste_clipboard_image();
  ASSERT_EQ(decoder->starts.size(), 1u);
  // A paste hands the decoder the encoded clipboard bytes instead of a path, and the selection
  // stays empty until the pixels arrive.
  EXPECT_EQ(decoder->starts[0]->input.bytes, png);
  EXPECT_EQ(app.status, "Pasting\u2026");
  EXPECT_FALSE(app.edit.selection.rect);
  const std::uint64_t pasted_into = app.active_tab_id;
  app.open_new_tab();
  decoder->finish(0, ImageDocument::decode(png));
  app.update({});
  // Like an open, the paste returns to the tab it was asked for, even though a new tab was opened
  // while it was being decoded.
  EXPECT_EQ(app.active_tab_id, pasted_into);
  EXPECT_EQ(app.status, "Pasted 3 x 3");
  EXPECT_EQ(pixel(2, 2), RED);
  EXPECT_TRUE(app.document.dirty());

  // Escape stops a paste too.
  app.paste_clipboard_image();
  app.update(pressing(Key::Escape));
  EXPECT_TRUE(decoder->starts[1]->stopped);
  EXPECT_EQ(app.status, "Cancelled");
}

TEST_F(Opening, TheNextHelperIsMadeReadyOnlyOnceTheWindowIsUpAndNothingIsRead) {
  app.update({});
  app.update({});
  // The first two frames must not start a helper, so that work doesn't delay the window's
  // appearance. The third one does.
  EXPECT_EQ(decoder->ready_calls, 0);
  app.update({});
  EXPECT_EQ(decoder->ready_calls, 1);
  file_io::open_image_path(app, dir / "a.png");
  app.update({});
  // With a read in progress the count stays at 1: a frame asks for the next helper only when
  // nothing is being decoded.
  EXPECT_EQ(decoder->ready_calls, 1);
}

}  // namespace
}  // namespace zorvel::testing
