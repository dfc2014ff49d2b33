// Decoding in helper processes, with the real program as the helper: what comes back, what is
// refused before anything reads it, how a helper that dies, overruns or is cancelled ends,
// and the walls a helper puts up around itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/decode_service.hpp"
#include "app_fixture.hpp"
#include "desktop/decode_message.hpp"
#include "desktop/decode_process.hpp"
#include "desktop/decode_sandbox.hpp"
#include "desktop/svg_check.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace zorvel::desktop {
namespace {

using namespace std::chrono_literals;
using paint_core::ImageDocument;
using paint_core::Rgba;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// Waits for the job's result: the helper answers on its own time.
DecodeResult wait_for(DecodeJob& job, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit correct even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // take_result() doesn't block, so it is polled every 2 ms. The result is moved out, which
    // means a job can be waited for successfully only once.
    if (auto result = job.take_result()) return std::move(*result);
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "no result in time";
  // The caller still gets an error value after the recorded failure, so its own checks on the
  // result end the test in the usual way.
  return std::unexpected(paint_core::PaintError::image("no result"));
}

bool process_gone(pid_t pid, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that hasn't
    // been waited for still exists in this sense, so ESRCH also shows that the helper was reaped.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Half-transparent dots lie on the diagonal at every third pixel, each with its position as red
// value, and the last corner is almost transparent. Lost alpha, shifted rows or a missing edge
// therefore change the comparison. For 130 x 70 the dots run from 0 to 69.
ImageDocument sample(std::uint32_t width, std::uint32_t height) {
  auto document = ImageDocument::blank(width, height, Rgba{255, 255, 255, 255});
  for (std::uint32_t i = 0; i < std::min(width, height); i += 3)
    document.clear_region(i, i, 1, 1, Rgba{static_cast<std::uint8_t>(i), 7, 200, 128});
  document.clear_region(width - 1, height - 1, 1, 1, Rgba{1, 2, 3, 4});
  return document;
}

// Big enough that decoding it takes a while, small on disk.
std::filesystem::path slow_png(const TempDir& dir) {
  const auto path = dir / "slow.png";
  // The pixels take 8000 x 8000 x 4 = 256,000,000 bytes once decoded, while a single colour
  // compresses to very little.
  EXPECT_TRUE(ImageDocument::blank(8000, 8000, Rgba{10, 20, 30, 255}).save(path));
  return path;
}

// ZORVEL_BINARY is the program started as the helper, so these tests cover the real process and
// its messages. Tests that need a shorter deadline pass their own limits.
HelperDecodeService service(DecodeLimits limits = {}) { return HelperDecodeService(ZORVEL_BINARY, limits); }

TEST(HelperDecode, FilesAndBytesComeBackAsTheLibraryReadsThem) {
  TempDir dir;
  const ImageDocument picture = sample(130, 70);  // more than one tile each way, edge tiles cut
  // Encoding is checked before the next line dereferences a second result, since reading the value
  // of a failed one is undefined.
  ASSERT_TRUE(picture.encode(paint_core::ImageFormat::Png));
  const auto png = *picture.encode(paint_core::ImageFormat::Png);
  write_file(dir / "a.png", png);
  ASSERT_TRUE(ImageDocument(picture).save(dir / "a.bmp"));
  ASSERT_TRUE(ImageDocument(picture).save(dir / "a.jpg"));
  auto decoder = service();
  for (const char* name : {"a.png", "a.bmp", "a.jpg"}) {
    SCOPED_TRACE(name);
    auto job = decoder.start(DecodeInput::from_file(dir / name));
    const DecodeResult ours = wait_for(*job);
    // The reference is the library's own reading of the same file, not the picture: JPEG is lossy,
    // so its pixels differ from the ones that were saved.
    const auto library = ImageDocument::open(dir / name);
    ASSERT_TRUE(ours) << ours.error().display();
    ASSERT_TRUE(library);
    EXPECT_EQ(ours->width(), 130u);
    EXPECT_EQ(ours->to_rgba(), library->to_rgba());
    EXPECT_FALSE(ours->dirty());
    // The first file is started with no helper waiting, the later ones with one made ready here,
    // so both ways of getting a helper are covered.
    decoder.keep_ready();
  }
  auto job = decoder.start(DecodeInput::from_bytes(png));
  const DecodeResult bytes = wait_for(*job);
  ASSERT_TRUE(bytes) << bytes.error().display();
  // PNG keeps every pixel, so here the result can be compared with the picture itself, including
  // its partly transparent dots.
  EXPECT_EQ(bytes->to_rgba(), picture.to_rgba());
}

TEST(HelperDecode, FailuresReadAsTheLibrarysOwn) {
  TempDir dir;
  // The signature is right and the rest is not, so the file is recognised as PNG and fails only
  // while it is being read.
  write_file(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  write_file(dir / "photo.jpg", *sample(4, 4).encode(paint_core::ImageFormat::Png));  // PNG under a JPEG name
  write_file(dir / "notes.txt", "text");
  auto decoder = service();
  // The last two names are never created. A missing file must give the library's words too, for
  // drawings as well as for pixel images.
  for (const char* name : {"broken.png", "photo.jpg", "notes.txt", "missing.png", "missing.svg"}) {
    SCOPED_TRACE(name);
    auto job = decoder.start(DecodeInput::from_file(dir / name));
    const DecodeResult ours = wait_for(*job);
    const auto library = ImageDocument::open(dir / name);
    ASSERT_FALSE(ours);
    ASSERT_FALSE(library);
    EXPECT_EQ(ours.error().display(), library.error().display());
  }
  auto job = decoder.start(DecodeInput::from_bytes({1, 2, 3}));
  EXPECT_EQ(wait_for(*job).error().display(), "unsupported image format");

  // An image beyond the cap keeps its size for the status line's own words.
  std::vector<std::uint8_t> huge = *sample(1, 1).encode(paint_core::ImageFormat::Png);
  // Writes a number with its highest byte first, the order PNG uses: 134217728 is 0x08000000 and
  // becomes the bytes 8, 0, 0, 0.
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // The width starts at byte 16, after the 8-byte signature and the 4-byte length and 4-byte type
  // of the first chunk. Only the declared size grows; the file stays tiny.
  put_be32(16, 134217728);
  write_file(dir / "huge.png", huge);
  job = decoder.start(DecodeInput::from_file(dir / "huge.png"));
  const DecodeResult too_large = wait_for(*job);
  ASSERT_FALSE(too_large);
  const auto library = ImageDocument::open(dir / "huge.png");
  EXPECT_EQ(too_large.error().display(), library.error().display());
  // The size must cross the process boundary as numbers of its own, not only inside the message
  // text.
  EXPECT_EQ(too_large.error().too_large_size(), library.error().too_large_size());
}

TEST(HelperDecode, MemoryMadeReadyForAnImageThatNeverCameIsGivenBack) {
  TempDir dir;
  // A header that promises 8000 x 8000 pixels, and nothing after it.
  std::vector<std::uint8_t> promise =
      *ImageDocument::blank(8000, 8000, Rgba{0, 0, 0, 255}).encode(paint_core::ImageFormat::Png);
  // The declared size lies in bytes 16 to 23, so it survives the cut to 64 bytes while the image
  // can't be completed.
  promise.resize(64);
  write_file(dir / "promise.png", promise);
  // Memory kept from earlier tests is released first, so the figure at the end counts only what
  // this open left behind.
  paint_core::release_tile_memory();
  auto decoder = service();
  auto job = decoder.start(DecodeInput::from_file(dir / "promise.png"));
  EXPECT_FALSE(wait_for(*job));
  // The promised image would need about 244 MiB of pixels. Less than 16 MiB may remain, so keeping
  // the prepared memory after the failure would fail here.
  EXPECT_LT(paint_core::prepared_tile_memory(), std::size_t{16} << 20);
}

TEST(HelperDecode, OnlyRegularFilesOfAnImagesSizeAreOpenedAndWhatIsNotIsSaidInWords) {
  TempDir dir;
  // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
  // here ever does. A decoder that opened it first and checked afterwards would hang.
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.png");
  // Sparse: larger than any image could be encoded in, yet it takes no room.
  { std::ofstream(dir / "sparse.jpg").close(); }
  // One MiB above the limit, which is the size the message reports as 1025 MiB. The file has to be
  // refused by its size alone, before its content is looked at.
  std::filesystem::resize_file(dir / "sparse.jpg", MAX_FILE_BYTES + (std::uint64_t{1} << 20));
  struct Case {
    std::filesystem::path path;
    const char* says;
  };
  const Case cases[] = {
      {dir / "pipe.png", "image error: this is a named pipe, not an image file; it was not read"},
      {dir / "folder.png", "image error: this is a folder, not an image file"},
      {"/dev/zero", "image error: this is a device, not an image file; it was not read"},
      {dir / "sparse.jpg",
       "image error: the file is larger than any image that can be opened (1025 MiB); it was not read"},
  };
  auto decoder = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Nothing waits on the pipe: it is never opened.
    auto job = decoder.start(DecodeInput::from_file(c.path));
    // Ten seconds instead of the usual sixty: these refusals need no decoding, so a long wait
    // would mean that something was opened or read after all.
    const DecodeResult result = wait_for(*job, 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.says);
    // The in-process decoder refuses alike.
    EXPECT_EQ(InProcessDecodeService().start(DecodeInput::from_file(c.path))->take_result()->error().display(), c.says);
  }
}

TEST(HelperDecode, AHelperThatDiesOrOverrunsEndsItsJobWithWhatHappened) {
  TempDir dir;
  const auto slow = slow_png(dir);
  struct Case {
    int signal;  // sent from outside while it decodes; 0: none, the deadline stops it
    const char* says;
  };
  const Case cases[] = {
      {SIGSEGV, "image error: the file made the decoder crash: it is damaged or not really an image"},
      {SIGKILL, "image error: the system stopped the decoder (it may have run out of memory)"},
      {0, "image error: reading the image took longer than 0.2 seconds, so the decoder was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    DecodeLimits limits;
    // The 200 ms appear in the expected message as 0.2 seconds, so the words follow the limit in
    // force and not a fixed number.
    if (c.signal == 0) limits.deadline = 200ms;
    auto decoder = service(limits);
    // The helper is started ahead of the job so that its process id can be asked for. start() then
    // uses this waiting helper, which makes it the process the signal has to hit.
    decoder.keep_ready();
    const auto pid = decoder.waiting_helper();
    ASSERT_TRUE(pid);
    auto job = decoder.start(DecodeInput::from_file(slow));
    if (c.signal != 0) {
      // The pause lets the helper take the request and begin decoding, so the signal ends a job in
      // progress and not an idle helper.
      std::this_thread::sleep_for(50ms);
      ::kill(*pid, c.signal);
    }
    const DecodeResult result = wait_for(*job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.says);
    // The error alone isn't enough: the process must be gone and reaped, or each failed open would
    // leave one behind.
    EXPECT_TRUE(process_gone(*pid));
  }
}

TEST(HelperDecode, LettingGoOfAJobStopsItsHelperAndTheNextOneIsReady) {
  TempDir dir;
  const auto slow = slow_png(dir);
  auto decoder = service();
  decoder.keep_ready();
  const auto first = decoder.waiting_helper();
  ASSERT_TRUE(first);
  auto job = decoder.start(DecodeInput::from_file(slow));
  // start() has used up the waiting helper, and none replaces it while the job runs.
  EXPECT_FALSE(decoder.waiting_helper()) << "the next one is started once no job runs";
  std::this_thread::sleep_for(50ms);
  // Destroying the job is the cancel. No result is waited for, and the helper must end although it
  // is in the middle of decoding.
  job.reset();
  EXPECT_TRUE(process_gone(*first));
  decoder.keep_ready();
  const auto next = decoder.waiting_helper();
  ASSERT_TRUE(next);
  // A stopped helper is never reused: the next keep_ready() has to provide a different process.
  EXPECT_NE(*next, *first);
  // It answers like the first would have.
  write_file(dir / "small.png", *sample(3, 2).encode(paint_core::ImageFormat::Png));
  auto small = decoder.start(DecodeInput::from_file(dir / "small.png"));
  EXPECT_TRUE(wait_for(*small));
}

TEST(HelperDecodeInTheWindow, FramesGoOnWhileASlowFileDecodesAndEscapeStopsItsHelper) {
  TempDir dir;
  const auto slow = slow_png(dir);
  testing::AppHarness h;
  auto decoder = std::make_shared<HelperDecodeService>(ZORVEL_BINARY);
  h.app.decodes.service = decoder;
  decoder->keep_ready();
  // The id is taken before the open, because the helper no longer counts as waiting once the job
  // has it.
  const auto helper = decoder->waiting_helper();
  ASSERT_TRUE(helper);
  file_io::open_image_path(h.app, slow);
  // Every frame returns at once however long the helper takes.
  for (int frame = 0; frame < 10; ++frame) {
    const auto before = std::chrono::steady_clock::now();
    h.app.update({});
    // The bound is generous so that a busy machine doesn't fail the test, yet a frame that waited
    // for a long decode would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // Only the beginning is compared, since a percentage may follow as soon as the helper reports
    // progress.
    EXPECT_TRUE(h.app.status.starts_with("Opening slow.png\u2026")) << h.app.status;
    std::this_thread::sleep_for(5ms);
  }
  h.app.update(FrameKeys{{KeyPress{Key::Escape, {}}}});
  EXPECT_EQ(h.app.status, "Cancelled");
  EXPECT_TRUE(process_gone(*helper));
  // The tab still holds the blank image it started with, 900 pixels wide, and not the 8000 of the
  // slow file.
  EXPECT_EQ(h.app.document.width(), 900u);
  EXPECT_FALSE(h.app.path);
}

// The first bytes of a JPEG that declares the given size, as a data: URI.
std::string jpeg_data_uri(std::uint32_t width, std::uint32_t height) {
  // Height comes before width, each as two bytes with the high one first: 30000 is 0x7530 and
  // becomes 0x75, 0x30. Sides above 65535 would lose their upper bits.
  const std::uint8_t header[] = {0xFF,
                                 0xD8,
                                 0xFF,
                                 0xC0,
                                 0x00,
                                 0x11,
                                 0x08,
                                 static_cast<std::uint8_t>(height >> 8),
                                 static_cast<std::uint8_t>(height),
                                 static_cast<std::uint8_t>(width >> 8),
                                 static_cast<std::uint8_t>(width),
                                 0x03,
                                 0x01,
                                 0x22,
                                 0x00,
                                 0x02,
                                 0x11,
                                 0x01,
                                 0x03,
                                 0x11,
                                 0x01,
                                 0xFF,
                                 0xD9};
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/jpeg;base64,";
  // Base64 turns three bytes into four characters of six bits each. The 23 bytes make seven full
  // groups and one of two bytes, which ends in a single '=': 32 characters in all.
  for (std::size_t i = 0; i < sizeof header; i += 3) {
    // A group is collected in 24 bits, first byte on top. Bytes past the end are left as zero
    // bits, and their characters are replaced by '=' below.
    std::uint32_t bits = std::uint32_t{header[i]} << 16;
    if (i + 1 < sizeof header) bits |= std::uint32_t{header[i + 1]} << 8;
    if (i + 2 < sizeof header) bits |= header[i + 2];
    out += ALPHABET[(bits >> 18) & 63];
    out += ALPHABET[(bits >> 12) & 63];
    out += i + 1 < sizeof header ? ALPHABET[(bits >> 6) & 63] : '=';
    out += i + 2 < sizeof header ? ALPHABET[bits & 63] : '=';
  }
  return out;
}

// The xlink prefix is declared here but xi is not, so a case that uses xi:include has to bring its
// own declaration, or the drawing wouldn't be well-formed.
constexpr std::string_view SVG_OPEN =
    R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="20" height="20">)";

std::string drawing(std::string_view body) { return std::string(SVG_OPEN) + std::string(body) + "</svg>"; }

TEST(SvgLinks, LinkedResourcesAreImagesOnlyAndWithinTheCap) {
  TempDir dir;
  ASSERT_TRUE(ImageDocument::blank(4, 4, Rgba{255, 0, 0, 255}).save(dir / "image.png"));
  write_file(dir / "notes.txt", "the text of another file");
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  { std::ofstream(dir / "huge.png").close(); }
  // A single byte above the cap, and sparse like the other oversized files. It holds no image
  // data, so the size has to be what refuses it.
  std::filesystem::resize_file(dir / "huge.png", ImageDocument::MEMORY_CAP + 1);
  std::filesystem::create_directory(dir / "inside");
  // This image is in the parent of the folder named inside, so the last case reaches it only by
  // going up with "../".
  ASSERT_TRUE(ImageDocument::blank(2, 2, Rgba{0, 0, 255, 255}).save(dir / "outside.png"));
  const std::string xinclude = R"(xmlns:xi="http://www.w3.org/2001/XInclude")";
  const std::string gif = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
  const std::string embedded_svg = "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=";
  const std::string included = "svg error: the drawing includes another file (xi:include), which is not read";
  struct Case {
    const char* name;
    std::string document;
    std::filesystem::path folder;
    std::string refusal;  // empty: taken
    std::vector<std::filesystem::path> links = {};
  };
  // The links are compared as whole paths, so the expected ones start from the folder's canonical
  // form. A symbolic link in the temporary directory's path would otherwise make equal files look
  // different.
  const std::filesystem::path here = std::filesystem::canonical(dir.path());
  const Case cases[] = {
      {"the text of a file", drawing("<text><xi:include " + xinclude + R"( href="notes.txt" parse="text"/></text>)"),
       here, included},
      {"XInclude under another prefix",
       drawing(R"(<q:include xmlns:q="http://www.w3.org/2001/XInclude" href="notes.txt"/>)"), here, included},
      {"XInclude in the default namespace",
       drawing(R"(<g><include xmlns="http://www.w3.org/2001/XInclude" href="x.svg"/></g>)"), here, included},
      {"its namespace in an entity",
       R"(<!DOCTYPE svg [<!ENTITY ns "http://www.w3.org/2001/XInclude">]>)" +
           drawing(R"(<q:include xmlns:q="&ns;" href="notes.txt" parse="text"/>)"),
       here, included},
      {"inside an entity",
       R"(<!DOCTYPE svg [<!ENTITY inc "<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='notes.txt' parse='text'/>">]>)" +
           drawing("<text>&inc;</text>"),
       here, included},
      {"an external entity used", R"(<!DOCTYPE svg [<!ENTITY e SYSTEM "notes.txt">]>)" + drawing("<text>&e;</text>"),
       here, "svg error: the drawing refers to an external entity, which is not read"},
      {"an external entity declared", R"(<!DOCTYPE svg [<!ENTITY e SYSTEM "notes.txt">]>)" + drawing(""), here,
       "svg error: the drawing declares an external entity, which is not read"},
      {"a named pipe", drawing(R"(<image width="5" height="5" xlink:href="pipe.png"/>)"), here,
       "svg error: the drawing links something that is not a file (pipe.png); it was not read"},
      {"a text file as an image", drawing(R"(<image width="5" height="5" href="notes.txt"/>)"), here,
       "svg error: the drawing uses an image that is not a PNG, JPEG or GIF (notes.txt)"},
      {"a file beyond the cap", drawing(R"(<image width="5" height="5" href="huge.png"/>)"), here,
       "svg error: the drawing links a file larger than an image may be (huge.png)"},
      {"an embedded image beyond the cap",
       drawing(R"(<image width="5" height="5" href=")" + jpeg_data_uri(30000, 30000) + R"("/>)"), here,
       "image error: Image too large: 30000 x 30000"},
      {"images together beyond the cap",
       drawing(R"(<image href=")" + jpeg_data_uri(8000, 8000) + R"("/><image href=")" + jpeg_data_uri(8000, 8000) +
               R"("/><image href=")" + jpeg_data_uri(8000, 8000) + R"("/>)"),
       here, "svg error: the images in the drawing need more memory together than an image may use"},
      {"an embedded drawing", drawing(R"(<image width="5" height="5" href=")" + embedded_svg + R"("/>)"), here,
       "svg error: the drawing uses an image that is not a PNG, JPEG or GIF (embedded)"},
      {"a part of another drawing", drawing(R"(<use xlink:href="other.svg#part"/>)"), here,
       "svg error: the drawing uses part of another file, which is not read"},
      {"not well-formed", "<svg", here, "svg error: the drawing could not be parsed"},
      {"images, links and parts of itself",
       drawing(
           R"(<defs><rect id="r" width="1" height="1"/></defs><use href="#r"/><a href="https://example.org/"><rect width="1" height="1"/></a>)"
           R"(<image href="image.png"/><feImage xlink:href="im%61ge.png"/><image href="file://)" +
           (here / "image.png").string() + R"("/><image href=")" + gif +
           R"("/><image href="https://example.org/x.png"/>)"),
       here,
       "",
       {here / "image.png"}},
      {"an image outside the drawing's folder", drawing(R"(<image href="../outside.png"/>)"), here / "inside", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.document.begin(), c.document.end());
    // The folder is the drawing's own: relative links start there, and it decides which linked
    // files are returned as readable.
    const auto links = check_svg_links(bytes, c.folder);
    if (c.refusal.empty()) {
      ASSERT_TRUE(links) << links.error().display();
      EXPECT_EQ(*links, c.links);
    } else {
      // Only the beginning has to match, which leaves room for details after the refusal, such as
      // the parser's own words for a drawing that isn't well-formed.
      ASSERT_FALSE(links);
      EXPECT_TRUE(links.error().display().starts_with(c.refusal)) << links.error().display();
    }
  }
}

TEST(HelperDrawings, LinkedImagesAreDrawnWhileNoOtherFileReachesThePicture) {
  TempDir dir;
  ASSERT_TRUE(ImageDocument::blank(4, 4, Rgba{255, 0, 0, 255}).save(dir / "red.png"));
  write_file(dir / "secret.txt", "secret");
  write_file(dir / "linked.svg", drawing(R"(<image width="20" height="20" href="red.png"/>)"));
  write_file(dir / "text.svg", drawing(R"(<text x="0" y="18" font-size="18">Wj</text>)"));
  // The same include as in the link check, now through the whole path of a real open: the refusal
  // must come back from start() as its own message, with no picture.
  write_file(dir / "leak.svg", drawing(R"(<text x="0" y="18"><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" )"
                                       R"(href="secret.txt" parse="text"/></text>)"));
  auto decoder = service();
  auto job = decoder.start(DecodeInput::from_file(dir / "linked.svg"));
  const DecodeResult linked = wait_for(*job);
  ASSERT_TRUE(linked) << linked.error().display();
  // The red image is stretched over the full 20 x 20 drawing, so its centre is pure red if the
  // linked file could be read behind the walls.
  EXPECT_EQ(linked->pixel(linked->width() / 2, linked->height() / 2), (Rgba{255, 0, 0, 255}));
  // The renderer still finds its fonts behind the walls.
  job = decoder.start(DecodeInput::from_file(dir / "text.svg"));
  const DecodeResult text = wait_for(*job);
  ASSERT_TRUE(text) << text.error().display();
  const auto rgba = text->to_rgba();
  // Bytes are examined from the first alpha value on. Black text has zero in its colour bytes, so
  // it is the alpha that shows something was drawn on the empty background.
  EXPECT_TRUE(std::any_of(rgba.begin() + 3, rgba.end(), [](std::uint8_t v) { return v != 0; })) << "nothing was drawn";
  job = decoder.start(DecodeInput::from_file(dir / "leak.svg"));
  const DecodeResult leak = wait_for(*job);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().display(), "svg error: the drawing includes another file (xi:include), which is not read");
}

TEST(HelperDrawings, ADrawingThatBreaksTheRendererEndsAsAFailedOpen) {
  TempDir dir;
  // Every pattern filled with the one before: the renderer's recursion runs out of stack.
  std::string patterns =
      R"(<pattern id="p0" width="10" height="10" patternUnits="userSpaceOnUse"><rect width="5" height="5"/></pattern>)";
  // Pattern i is filled with pattern i - 1, so drawing with p799 leads through 800 levels down to
  // p0.
  for (int i = 1; i < 800; ++i) {
    // The raw text ends just before the number, which is added for each pattern: for i = 5 the
    // fill reads url(#p4).
    patterns += "<pattern id=\"p" + std::to_string(i) + R"(" width="10" height="10" patternUnits="userSpaceOnUse">)" +
                R"svg(<rect width="10" height="10" fill="url(#p)svg" + std::to_string(i - 1) + ")\"/></pattern>";
  }
  // The svg delimiter is needed because the text contains a bracket followed by a quote, which
  // would end a plain raw string early.
  write_file(dir / "patterns.svg",
             drawing("<defs>" + patterns + R"svg(</defs><rect width="20" height="20" fill="url(#p799)"/>)svg"));
  std::string kernel;
  // An order of 25 needs 25 x 25 = 625 matrix entries. With the right count the filter isn't
  // rejected for its form and reaches the renderer.
  for (int i = 0; i < 625; ++i) kernel += "1 ";
  write_file(dir / "convolve.svg", drawing(R"(<filter id="f"><feConvolveMatrix order="25" kernelMatrix=")" + kernel +
                                           R"svg("/></filter><rect width="20" height="20" filter="url(#f)"/>)svg"));
  auto decoder = service();
  for (const char* name : {"patterns.svg", "convolve.svg"}) {
    SCOPED_TRACE(name);
    // The helper of the previous drawing has ended, so each drawing gets a new one. That the
    // second gets an answer also shows that the service survives the first failure.
    decoder.keep_ready();
    auto job = decoder.start(DecodeInput::from_file(dir / name));
    const DecodeResult result = wait_for(*job);
    ASSERT_FALSE(result);
    // Only the kind of error is fixed. How the renderer breaks, by a signal, an abort or a panic,
    // may differ between builds, and the words differ with it.
    EXPECT_TRUE(result.error().display().starts_with("image error: ")) << result.error().display();
  }
}

TEST(HelperEnd, TheWordsForEveryWayAHelperEnds) {
  // The default limits supply the 90 seconds in the first expected message, so changing that
  // default means changing the text as well.
  const DecodeLimits limits;
  const auto signalled = [](int signal) { return signal; };  // a wait status for death by signal
  // These are raw wait statuses as Linux packs them: a signal number sits in the low bits, an exit
  // code in the next byte. Exit code 101 is therefore 101 x 256 = 25856.
  const auto exited = [](int code) { return code << 8; };
  struct Case {
    int status;
    const char* errors;
    const char* says;
  };
  // The status alone doesn't decide the words. SIGABRT appears with three different error outputs
  // and gets three explanations, while a panic reads the same whether it ended in an abort or in
  // exit code 101.
  const Case cases[] = {
      {signalled(SIGXCPU), "",
       "reading the image needs more than 90 seconds of processor time, so the decoder was stopped"},
      {signalled(SIGABRT), "memory allocation of 40000000 bytes failed\n",
       "reading the image needs more memory than an image may use, so the decoder stopped"},
      {exited(1), "==1==ERROR: AddressSanitizer: out of memory: allocator is trying to allocate 0x1000 bytes",
       "reading the image needs more memory than an image may use, so the decoder stopped"},
      {signalled(SIGABRT), "thread 'main' has overflowed its stack\n",
       "the image is nested too deeply to be read, so the decoder stopped"},
      {signalled(SIGABRT), "thread 'main' panicked at 'index out of bounds'",
       "the decoder gave up on this file: it is damaged or uses something the decoder cannot handle"},
      {exited(101), "thread 'main' panicked at 'index out of bounds'",
       "the decoder gave up on this file: it is damaged or uses something the decoder cannot handle"},
      {signalled(SIGSEGV), "", "the file made the decoder crash: it is damaged or not really an image"},
      {signalled(SIGBUS), "", "the file made the decoder crash: it is damaged or not really an image"},
      {signalled(SIGSYS), "", "the decoder tried something it may not do, so it was stopped"},
      {signalled(SIGKILL), "", "the system stopped the decoder (it may have run out of memory)"},
      {exited(0), "", "the decoder ended without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    EXPECT_EQ(describe_helper_end(c.status, c.errors, limits), c.says);
  }
}

// The walls, each tried in a child process of its own: once up, they stay up.
template <class Body>
int in_child(Body&& body) {
  // The restrictions can't be taken back, so they are applied in a forked copy and the test
  // process stays free for the tests that follow.
  const pid_t pid = fork();
  // _exit() ends the child without running destructors or exit handlers. A normal return would go
  // on with the test run a second time and delete the temporary directory under the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, as a shell does, so it can't be confused
  // with the small step codes: SIGSYS, 31 on x86-64, would be 159.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HelperWalls, NoNetworkNoProcessesNoWritesButReadingAndThreads) {
  TempDir dir;
  write_file(dir / "readable", "x");
  const std::string readable = (dir / "readable").string();
  const std::string created = (dir / "created").string();
  const std::string dir_name = dir.path().string();
  // Each step returns a number of its own, so a failing outcome names the step that went wrong.
  // Expectations inside the child would be lost, because only the exit code reaches the parent.
  const int outcome = in_child([&] {
    if (!restrict_system_calls()) return 10;
    // The error has to be EPERM: a forbidden call fails like an ordinary one, so a library that
    // tries it can carry on instead of being killed.
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 11;
    if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0) return 12;
    if (::open(created.c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 13;
    if (::open(readable.c_str(), O_RDWR) >= 0) return 14;
    // If the fork were allowed, both processes would arrive here and return 15, so the parent's
    // wait would still report it.
    if (::fork() >= 0) return 15;
    if (::open(readable.c_str(), O_RDONLY) < 0) return 16;
    if (::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY) < 0) return 20;
    if (::open(dir_name.c_str(), O_PATH | O_DIRECTORY) < 0) return 21;
    // O_TMPFILE includes the bit of O_DIRECTORY, so this request resembles the two allowed
    // directory opens above. It would create a file, though, and has to be refused.
    if (::open(dir_name.c_str(), O_RDWR | O_TMPFILE, 0600) >= 0) return 22;
    if (::unlink(readable.c_str()) == 0) return 17;
    int value = 0;
    // Threads are created through the same family of system calls as processes, so the rule that
    // stops fork() must still let this one through.
    std::thread([&] { value = 1; }).join();
    if (value != 1) return 18;
    // Memory files have no place in the file system, so creating and sizing one must work even
    // though creating ordinary files is refused.
    const int memfd = memfd_create("pixels", MFD_CLOEXEC);
    if (memfd < 0 || ftruncate(memfd, 4096) != 0) return 19;
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  // The parent looks at the disk as well: a call that reported failure must not have created or
  // removed anything.
  EXPECT_FALSE(std::filesystem::exists(dir / "created"));
  EXPECT_TRUE(std::filesystem::exists(dir / "readable"));
}

TEST(HelperWalls, FileReadsOnlyBeneathWhatWasGranted) {
  // Landlock depends on the running kernel. Without it the test is skipped, since no read
  // restriction could be put up.
  if (!file_system_restriction_offered()) GTEST_SKIP() << "the kernel offers no Landlock";
  TempDir dir;
  std::filesystem::create_directory(dir / "granted");
  write_file(dir / "granted" / "image.png", "x");
  write_file(dir / "secret.txt", "x");
  write_file(dir / "one.png", "x");
  write_file(dir / "other.png", "x");
  const auto path = [&](const char* name) { return (dir / name).string(); };
  const int outcome = in_child([&] {
    // O_PATH gives a descriptor that only names the folder or file, without opening it for
    // reading. Both are taken before the restriction, while every path can still be reached.
    const int folder = ::open(path("granted").c_str(), O_PATH | O_CLOEXEC);
    const int file = ::open(path("one.png").c_str(), O_PATH | O_CLOEXEC);
    const int grants[] = {folder, file};
    if (restrict_file_reads(grants) != true) return 10;
    // A granted folder covers what is beneath it, while a granted file covers only itself:
    // other.png lies right next to one.png and stays closed.
    if (::open(path("granted/image.png").c_str(), O_RDONLY) < 0) return 11;
    if (::open(path("one.png").c_str(), O_RDONLY) < 0) return 12;
    if (::open(path("secret.txt").c_str(), O_RDONLY) >= 0) return 13;
    if (::open(path("other.png").c_str(), O_RDONLY) >= 0) return 14;
    // The grant is for reading, so not even the granted folder accepts a new file.
    if (::open(path("granted/new").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 15;
    // A second layer narrows the first: nothing at all now.
    if (restrict_file_reads({}) != true) return 16;
    // This file was readable at step 12. The second restriction grants nothing, and since a path
    // must pass both, the first grant no longer helps.
    if (::open(path("one.png").c_str(), O_RDONLY) >= 0) return 17;
    return 0;
  });
  EXPECT_EQ(outcome, 0);
}

TEST(HelperWalls, TheAddressSpaceLimitRefusesMoreThanItsShare) {
  const int outcome = in_child([] {
    DecodeLimits limits;
    // The limit counts everything the process has mapped, including what the child inherited from
    // the test program, so 256 MiB leaves less than that for new mappings.
    limits.address_space = std::uint64_t{256} << 20;
    if (!limit_resources(limits)) return 10;
    // Within its share, then beyond it.
    void* within = mmap(nullptr, std::size_t{128} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (within == MAP_FAILED) return 11;
    // 128 MiB are already mapped, so 256 more would make at least 384 MiB. The request has to fail
    // cleanly with ENOMEM and leave the process running.
    void* beyond = mmap(nullptr, std::size_t{256} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (beyond != MAP_FAILED || errno != ENOMEM) return 12;
    return 0;
  });
  EXPECT_EQ(outcome, 0);
}

TEST(HelperMessages, RequestsAndRepliesReadBackAndNothingElseIsTaken) {
  const HelperRequest file{HelperRequest::Source::File, "/home/u/a photo.png", 12345};
  const HelperRequest bytes{HelperRequest::Source::Bytes, "", 7};
  for (const HelperRequest& request : {file, bytes}) {
    // Each message is written and read back, and the result must equal the original in every
    // compared field, so a field forgotten on either side shows up here.
    EXPECT_EQ(read_helper_request(helper_request_message(request)), request);
  }
  HelperReply decoded;
  decoded.kind = HelperReply::Kind::Decoded;
  decoded.width = 6000;
  decoded.height = 4000;
  // An announcement carries the same size fields as the finished reply and differs only in its
  // kind, so the reader has to tell them apart by that alone.
  HelperReply expect = decoded;
  expect.kind = HelperReply::Kind::Expect;
  HelperReply failed;
  failed.error_kind = 2;
  failed.message = "The image is damaged";
  HelperReply too_large;
  too_large.error_kind = 2;
  too_large.message = "Image too large: 134217728 x 1";
  // The size is sent in addition to the text. The reply before it has none, so both the present
  // and the absent case are read back.
  too_large.too_large.emplace(134217728, 1);
  for (const HelperReply& reply : {decoded, expect, failed, too_large}) {
    EXPECT_EQ(read_helper_reply(helper_reply_message(reply)), reply);
  }

  // Both readers return an empty result for a message they don't accept, so true means refused.
  auto bad_request = [](std::vector<std::uint8_t> message) { return !read_helper_request(message); };
  auto bad_reply = [](std::vector<std::uint8_t> message) { return !read_helper_reply(message); };
  // One byte missing and one byte too many are both refused: a message has to fill its length
  // exactly.
  std::vector<std::uint8_t> cut = helper_request_message(file);
  cut.pop_back();
  std::vector<std::uint8_t> longer = helper_request_message(file);
  longer.push_back(0);
  // The length 7 is given because the text would otherwise end at the zero byte and become just
  // "a". File calls stop there as well, so such a path would name a different file from the one in
  // the message.
  std::vector<std::uint8_t> nul = helper_request_message({HelperRequest::Source::File, std::string("a\0b.png", 7), 1});
  EXPECT_TRUE(bad_request(cut));
  EXPECT_TRUE(bad_request(longer));
  EXPECT_TRUE(bad_request(nul));
  // The source and the path have to agree: a file request needs a path, and a request for bytes
  // may not have one.
  EXPECT_TRUE(bad_request(helper_request_message({HelperRequest::Source::File, "", 1})));
  EXPECT_TRUE(bad_request(helper_request_message({HelperRequest::Source::Bytes, "a.png", 1})));
  EXPECT_TRUE(bad_request(helper_reply_message(decoded))) << "a reply is no request";
  EXPECT_TRUE(bad_request({}));
  HelperReply empty = decoded;
  // A decoded image has at least one pixel each way, so a reply with a width of 0 is refused
  // before anyone makes room for it.
  empty.width = 0;
  EXPECT_TRUE(bad_reply(helper_reply_message(empty)));
  HelperReply unknown_kind = failed;
  // The failures above use kind 2, which is accepted. A number outside the known kinds is refused
  // and not turned into some other error.
  unknown_kind.error_kind = 4;
  EXPECT_TRUE(bad_reply(helper_reply_message(unknown_kind)));
  std::vector<std::uint8_t> long_message = helper_reply_message(failed);
  // The extra byte could pass for more message text, but the reply states how long its text is, so
  // the surplus is refused.
  long_message.push_back('x');
  EXPECT_TRUE(bad_reply(long_message));
  EXPECT_TRUE(bad_reply(helper_request_message(file)));
}

}  // namespace
}  // namespace zorvel::desktop
