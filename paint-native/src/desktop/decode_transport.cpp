/*
 * Carries datagrams and open descriptors over a socket, and copies pixels between a document's
 * tiles and packed RGBA rows. Both copies split the image by tile row, so two threads do not work
 * on the same tile, and clip the last column and row of tiles to the image. They run through
 * run_on_threads, which joins its threads before it returns; that is why the work may refer to the
 * caller's locals.
 */
#include "desktop/decode_transport.hpp"

#include "desktop/decode_message.hpp"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvel::desktop {

using paint_core::ImageDocument;

namespace {

constexpr std::uint32_t TS = ImageDocument::TILE_SIZE;

// The rows of tile row ty, clipped to the image, and where each tile's part of them begins.
template <class Copy>
void for_each_tile(std::uint32_t width, std::uint32_t height, std::uint32_t tiles_x, std::uint32_t ty, Copy&& copy) {
  // The last tile row may be short: were TS 64, a height of 100 would leave 36 rows for ty 1. ty
  // must be below the number of tile rows, or the unsigned subtraction wraps.
  const std::uint32_t rows = std::min(TS, height - ty * TS);
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
    const std::size_t span = std::size_t{std::min(TS, width - tx * TS)} * 4;
    // Passes the byte offset of the tile's first pixel in the packed rows, then the row count, the
    // bytes per row inside this tile, and the distance between rows.
    copy(tx, std::size_t{ty} * TS * row_bytes + std::size_t{tx} * TS * 4, rows, span, row_bytes);
  }
}

}  // namespace

void Descriptor::reset() {
  // The member becomes -1 before the close, so a second reset or the destructor cannot close a
  // number the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool send_datagram(int socket, std::span<const std::uint8_t> message, int fd) {
  iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    header.msg_control = control.data();
    // The buffer length includes the trailing padding (CMSG_SPACE), while cmsg_len below leaves it
    // out (CMSG_LEN).
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    // The receiver gets a duplicate of the descriptor; the caller's own stays open and remains the
    // caller's to close.
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  }
  ssize_t sent = -1;
  do {
    // Without MSG_NOSIGNAL, writing to a peer that has gone could raise SIGPIPE and end the
    // process instead of returning an error.
    sent = sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

std::optional<Datagram> receive_datagram(int socket, bool wait) {
  Datagram received;
  received.bytes.resize(MAX_DECODE_DATAGRAM);
  iovec part{received.bytes.data(), received.bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Room for more than one, so that a sender of too many is seen as one.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t got = -1;
  do {
    // Received descriptors are close-on-exec from the start, so a program started meanwhile by
    // another thread cannot inherit them.
    got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header is subtracted to find how many descriptors came: with a 16-byte header and 4-byte
    // ints, a cmsg_len of 24 means two.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      received.fds.emplace_back(fd);
    }
  }
  received.bytes.resize(static_cast<std::size_t>(got));
  // A cut message is still returned, with the bytes and descriptors that did fit, so the caller
  // has to check this flag.
  received.cut = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return received;
}

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
// thread.
unsigned pixel_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Index 0 is kept for the calling thread. If a thread cannot be started, next still names its
// index: with count 4 and a failure at 2, index 1 runs on a thread and 2, 3, then 0 run here. Work
// must therefore not wait for another index, and must not throw, since an exception leaving a
// thread ends the process.
void run_on_threads(unsigned count, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> workers;
  unsigned next = 1;
  for (; next < count; ++next) {
    try {
      workers.emplace_back(work, next);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (; next < count; ++next) work(next);
  if (count > 0) work(0);
  for (std::thread& worker : workers) worker.join();
}

std::size_t tile_bytes_for(std::uint32_t width, std::uint32_t height) {
  // Tiles at the edges count in full, however little of them the image covers.
  return std::size_t{(width + TS - 1) / TS} * ((height + TS - 1) / TS) * TS * ImageDocument::TILE_STRIDE;
}

void fault_in_tile_memory(std::size_t bytes) {
  // The pool hands out batches under its lock: every thread touches batches of its own.
  run_on_threads(pixel_threads(), [bytes](unsigned) { paint_core::prepare_tile_memory(bytes); });
}

// Writes a zero into each page, so it is only for memory whose contents do not matter yet;
// volatile keeps the writes from being optimised away.
void fault_in(void* at, std::size_t bytes, unsigned threads) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (bytes + page - 1) / page;
  run_on_threads(threads, [&](unsigned i) {
    auto* base = static_cast<volatile std::uint8_t*>(at);
    // Neighbouring shares meet exactly: 10000 bytes in 4096-byte pages make 3 pages, and two
    // threads take page 0 and pages 1 to 2.
    for (std::size_t p = pages * i / threads; p < pages * (i + 1) / threads; ++p) base[p * page] = 0;
  });
}

// The buffer at rows must hold width * 4 * height bytes.
void copy_tiles_to_rows(const ImageDocument& document, std::uint8_t* rows) {
  const unsigned threads = std::min(pixel_threads(), std::max(document.tiles_y(), 1u));
  run_on_threads(threads, [&](unsigned first) {
    // With 3 threads and 8 tile rows, the first thread takes 0, 3 and 6.
    for (std::uint32_t ty = first; ty < document.tiles_y(); ty += threads) {
      for_each_tile(document.width(), document.height(), document.tiles_x(), ty,
                    [&](std::uint32_t tx, std::size_t at, std::uint32_t count, std::size_t span, std::size_t stride) {
                      const std::uint8_t* tile = document.tile_data(tx, ty);
                      for (std::uint32_t r = 0; r < count; ++r) {
                        std::memcpy(rows + at + r * stride, tile + r * ImageDocument::TILE_STRIDE, span);
                      }
                    });
    }
  });
}

bool read_rows_into_tiles(int fd, ImageDocument& document) {
  // The tiles are taken here (a write may copy a shared one, which only one thread may do);
  // the threads only read into them.
  const std::uint32_t tiles_x = document.tiles_x();
  std::vector<std::uint8_t*> tiles;
  tiles.reserve(std::size_t{tiles_x} * document.tiles_y());
  for (std::uint32_t ty = 0; ty < document.tiles_y(); ++ty) {
    for (std::uint32_t tx = 0; tx < tiles_x; ++tx) tiles.push_back(document.tile_data_mut(tx, ty));
  }
  const std::uint32_t width = document.width();
  const std::size_t row_bytes = std::size_t{width} * 4;
  const unsigned threads = std::min(pixel_threads(), std::max(document.tiles_y(), 1u));
  // Shared by the threads so that one failure stops the others at their next row; the document is
  // then only partly filled.
  std::atomic<bool> failed = false;
  run_on_threads(threads, [&](unsigned first) {
    // One read per row, its parts going straight to the tiles it crosses.
    const std::size_t most = std::min<std::size_t>(tiles_x, IOV_MAX);
    // preadv refuses more than IOV_MAX parts, so a row crossing more tiles is read in several
    // calls. Each thread has its own list.
    std::vector<iovec> parts(most);
    for (std::uint32_t ty = first; ty < document.tiles_y() && !failed; ty += threads) {
      const std::uint32_t rows = std::min(TS, document.height() - ty * TS);
      for (std::uint32_t r = 0; r < rows && !failed; ++r) {
        const std::uint64_t y = std::uint64_t{ty} * TS + r;
        for (std::uint32_t tx0 = 0; tx0 < tiles_x; tx0 += static_cast<std::uint32_t>(most)) {
          const std::uint32_t count = std::min<std::uint32_t>(static_cast<std::uint32_t>(most), tiles_x - tx0);
          std::size_t wanted = 0;
          for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t tx = tx0 + i;
            const std::size_t span = std::size_t{std::min(TS, width - tx * TS)} * 4;
            parts[i] = {tiles[std::size_t{ty} * tiles_x + tx] + r * ImageDocument::TILE_STRIDE, span};
            wanted += span;
          }
          const auto offset = static_cast<off_t>(y * row_bytes + std::size_t{tx0} * TS * 4);
          // preadv takes its own offset and leaves the file position alone, which lets the threads
          // share one descriptor. A short read, as from a file that ends early, counts as a
          // failure.
          if (preadv(fd, parts.data(), static_cast<int>(count), offset) != static_cast<ssize_t>(wanted)) failed = true;
        }
      }
    }
  });
  return !failed;
}

}  // namespace zorvel::desktop
