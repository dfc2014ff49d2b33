// The decode helper's side: one request, its walls, one decode, one answer.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktop/decode_message.hpp"
#include "desktop/decode_process.hpp"
#include "desktop/decode_transport.hpp"
#include "desktop/svg_check.hpp"

namespace zorvel::desktop {

using paint_core::ImageDocument;
using paint_core::PaintError;

namespace {

constexpr int PROGRAM = DECODE_HELPER_SOCKET;

std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

bool is_svg_name(const std::string& name) {
  const std::string extension = std::filesystem::path(name).extension().string();
  if (extension.size() != 4) return false;
  std::string lower;
  for (const char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == ".svg";
}

HelperReply failure(const PaintError& error) {
  HelperReply reply;
  reply.error_kind = static_cast<std::uint8_t>(error.kind());
  reply.message = error.message();
  reply.too_large = error.too_large_size();
  return reply;
}

HelperReply failure(std::string message) { return failure(PaintError::image(std::move(message))); }

// The renderer loads its fonts, their configuration and its image readers the first time
// it needs them. A drawing of our own makes it do that now, before the walls go up.
void warm_up_renderer() {
  static constexpr std::string_view DRAWING =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text x="0" y="8" font-size="8">a</text>)"
      R"(<image width="1" height="1" href="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"/>)"
      R"(</svg>)";
  const Descriptor fd(memfd_create("zorvel-warm-up", MFD_CLOEXEC));
  if (fd.get() < 0 || ::write(fd.get(), DRAWING.data(), DRAWING.size()) != static_cast<ssize_t>(DRAWING.size())) return;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return;
  // Only what the reading loads matters, not the picture.
  [[maybe_unused]] const auto warm = ImageDocument::open_file(fd.get(), "/warm-up.svg");
}

// Descriptors (O_PATH) of what the renderer may read besides the drawing's own images.
std::vector<Descriptor> renderer_folders() {
  std::vector<Descriptor> folders;
  for (const auto& folder : renderer_read_folders()) {
    Descriptor fd(::open(folder.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() >= 0) folders.push_back(std::move(fd));
  }
  return folders;
}

std::expected<void, std::string> narrow_reads(const std::vector<Descriptor>& readable) {
  std::vector<int> fds;
  for (const Descriptor& fd : readable) fds.push_back(fd.get());
  auto narrowed = restrict_file_reads(fds);
  if (!narrowed) return std::unexpected(narrowed.error());
  return {};
}

std::expected<ImageDocument, PaintError> decode_drawing(int fd, const std::string& name) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(name, error);
  const std::filesystem::path folder = error ? std::filesystem::path() : canonical.parent_path();

  // First the drawing's folder and the renderer's own files; once the links are known, only
  // the images it links.
  std::vector<Descriptor> readable = renderer_folders();
  if (!folder.empty()) readable.emplace_back(::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY));
  if (auto narrowed = narrow_reads(readable); !narrowed) return std::unexpected(PaintError::image(narrowed.error()));

  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(PaintError::io(std::strerror(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > ImageDocument::MEMORY_CAP) {
    return ImageDocument::open_file(fd, name);  // the library words the refusal
  }
  std::vector<std::uint8_t> drawing(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < drawing.size()) {
    const ssize_t got = ::pread(fd, drawing.data() + done, drawing.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  drawing.resize(done);
  auto links = check_svg_links(drawing, folder.empty() ? std::filesystem::path("/nonexistent") : folder);
  if (!links) return std::unexpected(links.error());

  std::vector<Descriptor> images = renderer_folders();
  for (const auto& image : *links) images.emplace_back(::open(image.c_str(), O_PATH | O_CLOEXEC));
  if (auto narrowed = narrow_reads(images); !narrowed) return std::unexpected(PaintError::image(narrowed.error()));
  return ImageDocument::open_file(fd, name);
}

std::expected<ImageDocument, PaintError> decode_bytes(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(PaintError::image(std::strerror(errno)));
  if (st.st_size <= 0) return ImageDocument::decode({});
  void* mapped = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(PaintError::image("Not enough memory"));
  auto document =
      ImageDocument::decode({static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(st.st_size)});
  munmap(mapped, static_cast<std::size_t>(st.st_size));
  return document;
}

// The memfd the rows go into, mapped for writing. Never unmapped: that takes longer than the
// copy, and the program ends this process as soon as it has the answer.
struct PixelMemory {
  Descriptor fd;
  std::uint8_t* rows = nullptr;
  std::size_t bytes = 0;

  static std::optional<PixelMemory> make(std::size_t bytes) {
    PixelMemory memory;
    memory.fd = Descriptor(memfd_create("zorvel-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.fd.get() < 0 || ftruncate(memory.fd.get(), static_cast<off_t>(bytes)) != 0) return std::nullopt;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.fd.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    memory.rows = static_cast<std::uint8_t*>(mapped);
    memory.bytes = bytes;
    return memory;
  }
};

// The size the input declares in its first bytes (PNG, JPEG, GIF), for raster files and bytes alike.
std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_size(int input) {
  std::array<std::uint8_t, 65536> head{};
  const ssize_t got = ::pread(input, head.data(), head.size(), 0);
  if (got <= 0) return std::nullopt;
  const auto size = raster_image_size({head.data(), static_cast<std::size_t>(got)});
  if (!size || size->first == 0 || size->second == 0 || !ImageDocument::fits_memory_cap(size->first, size->second)) {
    return std::nullopt;
  }
  return size;
}

// The document's rows into a sealed memfd: the one made ahead when it has the right size.
std::expected<Descriptor, std::string> pixels_of(const ImageDocument& document, std::optional<PixelMemory> ahead) {
  const std::size_t bytes = std::size_t{document.width()} * 4 * document.height();
  if (!ahead || ahead->bytes != bytes) ahead = PixelMemory::make(bytes);
  if (!ahead) return std::unexpected(std::string("Not enough memory for the decoded image"));
  copy_tiles_to_rows(document, ahead->rows);
  // The program maps it: it may not shrink under it.
  if (fcntl(ahead->fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return std::unexpected(std::string("the decoded image could not be handed over"));
  }
  return std::move(ahead->fd);
}

bool send_reply(const HelperReply& reply, int fd) { return send_datagram(PROGRAM, helper_reply_message(reply), fd); }

void answer(const HelperRequest& request, int input) {
  const bool drawing = request.source == HelperRequest::Source::File && is_svg_name(request.name);
  if (drawing) warm_up_renderer();
  // The walls go up before the first byte of the input is read.
  if (auto restricted = restrict_system_calls(); !restricted) {
    send_reply(failure(restricted.error()), -1);
    return;
  }
  if (!drawing) {
    // A raster reader reads what it was handed and opens no file at all.
    if (auto narrowed = narrow_reads({}); !narrowed) {
      send_reply(failure(narrowed.error()), -1);
      return;
    }
  }
  // The size the input declares lets the program, and this helper, get the memory for the
  // pixels ready first: the decoder then writes into tiles already faulted in, and the copy
  // for the program goes into memory touched while the decoder worked. Neither is more than
  // a size within the cap could take anyway.
  std::optional<PixelMemory> ahead;
  std::thread touching;
  if (const auto size = drawing ? std::nullopt : declared_size(input)) {
    HelperReply expect;
    expect.kind = HelperReply::Kind::Expect;
    expect.width = size->first;
    expect.height = size->second;
    send_reply(expect, -1);
    fault_in_tile_memory(tile_bytes_for(size->first, size->second));
    ahead = PixelMemory::make(std::size_t{size->first} * size->second * 4);
    if (ahead) {
      touching = [&ahead]() -> std::thread {
        try {
          return std::thread([rows = ahead->rows, bytes = ahead->bytes] {
            // Behind the decoder, which comes first.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
            fault_in(rows, bytes, 2);
          });
        } catch (const std::system_error&) {
          // No thread to be had: the copy faults its memory in itself as it writes.
          return {};
        }
      }();
    }
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{touching};
  std::expected<ImageDocument, PaintError> document = request.source == HelperRequest::Source::Bytes
                                                          ? decode_bytes(input)
                                                      : drawing ? decode_drawing(input, request.name)
                                                                : ImageDocument::open_file(input, request.name);
  if (!document) {
    send_reply(failure(document.error()), -1);
    return;
  }
  if (touching.joinable()) touching.join();
  auto pixels = pixels_of(*document, std::move(ahead));
  if (!pixels) {
    send_reply(failure(pixels.error()), -1);
    return;
  }
  HelperReply reply;
  reply.kind = HelperReply::Kind::Decoded;
  reply.width = document->width();
  reply.height = document->height();
  send_reply(reply, pixels->get());
}

}  // namespace

void serve_decode_request(const DecodeLimits& limits) {
  // No desktop services, modules or settings daemons: the renderer's file access stays local.
  setenv("GIO_USE_VFS", "local", 1);
  setenv("GIO_MODULE_DIR", "/nonexistent", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Every malloc arena reserves address space that the limit counts.
  mallopt(M_ARENA_MAX, 2);
  if (!limit_resources(limits)) _exit(3);

  auto received = receive_datagram(PROGRAM, true);
  if (!received || received->bytes.empty()) _exit(0);  // the program went without asking
  const auto request = read_helper_request(received->bytes);
  if (!request || received->fds.size() != 1 || received->cut) _exit(2);
  answer(*request, received->fds.front().get());
  // No destructors, no leak check: what the decoders left is the kernel's to take back.
  _exit(0);
}

int run_decode_helper(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto address_space = number(argv[2]);
  const auto cpu = number(argv[3]);
  const auto parent = number(argv[4]);
  if (!address_space || !cpu || !parent) return 2;
  // Ends with the program (the thread that started it, in fact), whatever happens to either.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (static_cast<std::uint64_t>(getppid()) != *parent) return 0;
  DecodeLimits limits;
  limits.address_space = *address_space;
  limits.cpu = std::chrono::seconds(*cpu);
  serve_decode_request(limits);
}

}  // namespace zorvel::desktop
