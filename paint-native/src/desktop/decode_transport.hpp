#pragma once

// What both ends of a decode share: descriptors, datagrams with descriptors beside them, work
// side by side, and the copies between a document's tiles and plain RGBA rows. First touches of fresh
// memory are slow one after another and fast side by side, and an image's worth of them is most
// of the cost of handing it over, so every big copy and every fault-in runs on several threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "paint_core/document.hpp"

namespace zorvel::desktop {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// One datagram, with a descriptor beside it unless fd is -1. True when it went whole.
bool send_datagram(int socket, std::span<const std::uint8_t> message, int fd);

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::vector<Descriptor> fds;  // what came beside it, each now ours
  bool cut = false;             // it, or the descriptors, did not fit
};
// The next datagram, blocking or not; none when nothing waits (not blocking) or the read
// failed; an empty one at the end (the other side went).
std::optional<Datagram> receive_datagram(int socket, bool wait);

// Threads for the copies and fault-ins: one per core, at most eight.
unsigned pixel_threads();
// work(0) ... work(count - 1) side by side; what no thread could be started for runs on the
// calling thread.
void run_on_threads(unsigned count, const std::function<void(unsigned)>& work);

// The tile memory a document of that size holds.
std::size_t tile_bytes_for(std::uint32_t width, std::uint32_t height);
// Makes at least that much tile memory ready (faulted in) on every pixel thread at once.
void fault_in_tile_memory(std::size_t bytes);
// Touches every page of [at, at + bytes) for writing, on that many threads at once.
void fault_in(void* at, std::size_t bytes, unsigned threads);

// The document's pixels as rows width * 4 bytes apart, top row first.
void copy_tiles_to_rows(const paint_core::ImageDocument& document, std::uint8_t* rows);
// Rows as above, read from a file, into the document, which has their size. Read straight into
// the tiles, with no mapping of the file: letting go of a big mapping holds up every other
// thread's memory calls (the window's among them) for a while. False when a read fails.
bool read_rows_into_tiles(int fd, paint_core::ImageDocument& document);

}  // namespace zorvel::desktop
