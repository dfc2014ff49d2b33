/*
 * Opens, decodes, encodes and saves images, and supplies the helpers that codecs share for this.
 * Opening a path picks a decoder from the extension, decoding from memory picks it from the
 * leading bytes, and either way the decoder reads through a Source. Encoding goes the other way,
 * through a Sink that either appends to a vector or buffers for a descriptor. Saving encodes into
 * a temporary file beside the target, flushes the Sink and only then renames the file over the
 * target. The row copiers translate between linear pixel buffers and the document's tiles, and
 * run_in_order spreads work over threads while handing results back in sequence.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "codecs.hpp"
#include "paint_core/utf8.hpp"

namespace paint_core {
namespace codec {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Shows at most two leading bytes, so input starting with 0x47 0x49 0x46 gives "starts with 0x47
// 0x49". Empty input gets its own wording, as there is no byte to show.
std::string not_a_file_of(std::string_view format, std::span<const std::uint8_t> leading) {
  std::string text = "Not a " + std::string(format) + " file: ";
  if (leading.empty()) return text + "the file is empty";
  text += "starts with";
  for (std::size_t i = 0; i < std::min<std::size_t>(leading.size(), 2); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x", leading[i]);
    text += hex;
  }
  return text;
}

// Takes 64-bit sizes so that a caller can check them before narrowing. Zero is refused first, with
// a message that names both sides, and the memory cap is tested after that.
std::expected<void, PaintError> check_decode_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(
        PaintError::image("The image has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")"));
  }
  if (!ImageDocument::fits_memory_cap(width, height)) return std::unexpected(PaintError::too_large(width, height));
  return {};
}

// The size check has to come before the casts to 32 bits, since a larger value would be cut
// silently and yield a document of the wrong size.
std::expected<ImageDocument, PaintError> allocate_document(std::uint64_t width, std::uint64_t height) {
  if (auto fits = check_decode_size(width, height); !fits) return std::unexpected(fits.error());
  auto doc = ImageDocument::with_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!doc) return std::unexpected(PaintError::image("Not enough memory for the decoded image"));
  return std::move(*doc);
}

namespace {

// Calls copy(tx, ty, offset in the tile, offset in the buffer, bytes) for every row segment of
// rows [y, y + rows), finishing one tile before moving to the next.
template <class Copy>
void for_each_tile_segment(const ImageDocument& document, std::uint32_t y, std::uint32_t rows, std::size_t stride,
                           Copy&& copy) {
  constexpr std::uint32_t TS = ImageDocument::TILE_SIZE;
  // The sum is made in 64 bits so that y + rows cannot wrap, then clipped to the height, so
  // surplus rows are ignored.
  const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{y} + rows, document.height());
  for (std::uint32_t top = y; top < end;) {
    const std::uint32_t ty = top / TS;
    // Ends the band at the tile border or at the last row. If TILE_SIZE were 64, y = 60 with rows
    // = 10 would give the bands 60 to 63 in tile row 0 and 64 to 69 in tile row 1.
    const std::uint32_t bottom = std::min(end, (ty + 1) * TS);
    for (std::uint32_t tx = 0; tx < document.tiles_x(); ++tx) {
      const std::uint32_t x = tx * TS;
      // The last tile column may reach past the image, so its segment is cut to the pixels that
      // exist, at four bytes each.
      const std::size_t bytes = std::size_t{std::min(TS, document.width() - x)} * 4;
      for (std::uint32_t r = top; r < bottom; ++r) {
        // The tile offset counts rows from the top of the tile, while the buffer offset counts
        // them from y, so the buffer's first row is row y and not row 0 of the image.
        copy(tx, ty, (r - ty * TS) * ImageDocument::TILE_STRIDE, std::size_t{r - y} * stride + std::size_t{x} * 4,
             bytes);
      }
    }
    top = bottom;
  }
}

}  // namespace

// Row y + i is read from src + i * stride. The stride must be at least four bytes per pixel of the
// width, and padding behind the pixels is skipped.
void write_rows(ImageDocument& document, std::uint32_t y, std::uint32_t rows, const std::uint8_t* src,
                std::size_t stride) {
  std::uint8_t* tile = nullptr;
  // No tile has these indices, so the first segment fetches its pointer. As the segments arrive
  // tile by tile, tile_data_mut is then called once per tile and not once per row.
  std::uint32_t current_tx = ~0u, current_ty = ~0u;
  for_each_tile_segment(
      document, y, rows, stride,
      [&](std::uint32_t tx, std::uint32_t ty, std::size_t in_tile, std::size_t in_buffer, std::size_t bytes) {
        if (tx != current_tx || ty != current_ty) {
          tile = document.tile_data_mut(tx, ty);
          current_tx = tx;
          current_ty = ty;
        }
        std::memcpy(tile + in_tile, src + in_buffer, bytes);
      });
}

// The inverse of write_rows, with the same buffer layout. Bytes of dst between the end of a row's
// pixels and the next stride are left untouched.
void read_rows(const ImageDocument& document, std::uint32_t y, std::uint32_t rows, std::uint8_t* dst,
               std::size_t stride) {
  for_each_tile_segment(
      document, y, rows, stride,
      [&](std::uint32_t tx, std::uint32_t ty, std::size_t in_tile, std::size_t in_buffer, std::size_t bytes) {
        std::memcpy(dst + in_buffer, document.tile_data(tx, ty) + in_tile, bytes);
      });
}

namespace {

// A single write may accept fewer bytes than asked, so the loop advances by what was taken until
// nothing is left. A call interrupted by a signal is repeated with the same bytes.
std::expected<void, PaintError> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, std::min<std::size_t>(n, std::size_t{1} << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PaintError::image(os_error_text(errno)));
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

// Leaves the source with no pointer and a mapped size of zero, so that its destructor does not
// unmap the memory that now belongs here.
ScratchBuffer::ScratchBuffer(ScratchBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ScratchBuffer& ScratchBuffer::operator=(ScratchBuffer&& other) noexcept {
  if (this != &other) {
    // Takes over the present mapping and unmaps it when the scope ends. Without the self check
    // above, a self-move would hand the mapping to this local and lose it.
    ScratchBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ScratchBuffer::~ScratchBuffer() {
  if (mapped_ != 0) munmap(data_, mapped_);
}

// Maps anonymous private memory, which the kernel supplies zero-filled. MAP_NORESERVE asks it not
// to set swap space aside in advance, so success here does not mean that every page is already
// backed.
std::expected<ScratchBuffer, PaintError> ScratchBuffer::allocate(std::size_t size) {
  ScratchBuffer buffer;
  // mmap refuses a length of zero, so an empty request yields a buffer that owns nothing.
  if (size == 0) return buffer;
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, which works because the page size is a power of two. With 4096-byte
  // pages, a size of 5000 becomes (5000 + 4095) & ~4095 = 8192. size_ keeps the 5000 asked for,
  // and mapped_ keeps the length munmap needs.
  const std::size_t mapped = (size + page - 1) & ~(page - 1);
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(PaintError::image("Not enough memory: " + os_error_text(errno)));
  buffer.data_ = static_cast<std::uint8_t*>(base);
  buffer.size_ = size;
  buffer.mapped_ = mapped;
  return buffer;
}

Source Source::from_memory(std::span<const std::uint8_t> bytes) {
  Source source;
  source.memory_ = bytes;
  source.size_ = bytes.size();
  return source;
}

Source Source::from_file(int fd, std::uint64_t size) {
  Source source;
  source.fd_ = fd;
  source.size_ = size;
  return source;
}

// Returns how many bytes were read, and fewer than n means that the data ended. With 10 bytes in
// memory, offset 8 and n = 4 give 2, and an offset of 10 or more gives 0 and no error. pread
// leaves the descriptor's file position alone, so reads at different offsets do not disturb each
// other.
std::expected<std::size_t, PaintError> Source::read_at(std::uint64_t offset, void* dst, std::size_t n) const {
  if (fd_ < 0) {
    if (offset >= memory_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(n, memory_.size() - offset);
    if (count > 0) std::memcpy(dst, memory_.data() + offset, count);
    return count;
  }
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd_, out + done, std::min<std::size_t>(n - done, std::size_t{1} << 30),
                              static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PaintError::image(os_error_text(errno)));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Turns a short read into an error carrying the caller's text, while a failing read keeps the
// system's own message.
std::expected<void, PaintError> Source::read_exact(std::uint64_t offset, void* dst, std::size_t n,
                                                   std::string_view truncated) const {
  auto got = read_at(offset, dst, n);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return std::unexpected(PaintError::image(std::string(truncated)));
  return {};
}

// Reserves room beyond what the vector already holds, so that the writes to come need not regrow
// it. It is only a hint and does nothing for a descriptor.
void Sink::expect(std::size_t total) {
  if (out_ == nullptr) return;
  out_->reserve(out_->size() + total);
}

// A vector receives the bytes at once. For a descriptor, small writes collect in a buffer of 1
// MiB: with 1,000,000 bytes held, another 100,000 would exceed 1,048,576, so the held bytes go out
// first and the new ones start the next batch. Up to a whole buffer can thus be pending until
// flush is called.
std::expected<void, PaintError> Sink::write(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (out_ != nullptr) {
    out_->insert(out_->end(), bytes, bytes + n);
    return {};
  }
  constexpr std::size_t BUFFER = std::size_t{1} << 20;
  if (buffer_.size() + n <= BUFFER) {
    if (buffer_.capacity() < BUFFER) buffer_.reserve(BUFFER);
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return {};
  }
  // The held bytes must leave before the new ones, above all when a large block bypasses the
  // buffer below, or the output would be out of order.
  if (auto flushed = flush(); !flushed) return flushed;
  if (n >= BUFFER) return write_all(fd_, bytes, n);
  buffer_.insert(buffer_.end(), bytes, bytes + n);
  return {};
}

// The buffer is emptied even when writing fails, so a later flush does not send the same bytes
// twice. The error is returned only here, so the caller has to check it.
std::expected<void, PaintError> Sink::flush() {
  if (out_ != nullptr || buffer_.empty()) return {};
  auto written = write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

// hardware_concurrency may return 0 when the number is unknown, and the clamp turns that into one
// thread.
unsigned worker_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

// Runs produce on the workers in no fixed order of completion, and consume on the calling thread
// strictly from task 0 upwards. Workers do not wait for consume, so produce must store each result
// until its turn comes. Returns false at the first task that failed or that consume refused, and
// true when there are no tasks.
bool run_in_order(std::size_t tasks, unsigned threads, const std::function<bool(std::size_t, unsigned)>& produce,
                  const std::function<bool(std::size_t)>& consume) {
  enum class State : std::uint8_t { Waiting, Done, Failed };
  std::vector<State> states(tasks, State::Waiting);
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  auto finish = [&](std::size_t task, State state) {
    {
      // The state changes under the mutex so that the waiting thread cannot miss it between
      // testing its condition and going to sleep.
      std::lock_guard lock(mutex);
      states[task] = state;
    }
    finished.notify_all();
  };
  auto work = [&](unsigned worker) {
    for (;;) {
      // Hands each number to one worker, in rising order. That order matters on failure: if task 3
      // fails, tasks 0 to 2 were taken before it and will be marked, so the calling thread meets a
      // failed task before it reaches one that nobody took.
      const std::size_t task = next.fetch_add(1);
      if (task >= tasks) return;
      // A task taken is always marked, so that the calling thread never waits for it in vain.
      bool ok = false;
      // Once stop is set, a task just taken skips produce and is marked as failed.
      if (!stop) {
        try {
          ok = produce(task, worker);
        } catch (...) {
          ok = false;  // a task that throws has failed like one that returns false
        }
      }
      finish(task, ok ? State::Done : State::Failed);
      if (!ok) {
        stop = true;
        return;
      }
    }
  };

  // Joins the threads on each way out of the function, including an early return or an exception
  // from consume. It is declared after the states, mutex and counters because locals are destroyed
  // in reverse, so the workers have ended before the things they refer to disappear.
  struct Pool {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~Pool() {
      stop = true;
      for (std::thread& thread : threads) thread.join();
    }
  } pool{stop, {}};
  if (threads > 1 && tasks > 1) {
    for (unsigned worker = 0; worker < threads; ++worker) {
      try {
        pool.threads.emplace_back(work, worker);
      } catch (const std::system_error&) {
        // When the system refuses another thread, the ones already started do all the work.
        break;
      }
    }
  }
  // With no thread running, all the tasks are produced here as worker 0 before the first one is
  // consumed.
  if (pool.threads.empty()) work(0);

  for (std::size_t task = 0; task < tasks; ++task) {
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return states[task] != State::Waiting; });
      if (states[task] == State::Failed) return false;
    }
    if (!consume(task)) return false;
  }
  return true;
}

}  // namespace codec

namespace {

using codec::os_error_text;

// Owns a descriptor and closes it once. A negative value is allowed and means there is nothing to
// close, so the result of a failed open can be wrapped first and tested afterwards.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The final component's text after its last dot, ASCII-lower-cased; empty when there is none
// (no dot, or only a leading one).
std::string lower_extension(const std::filesystem::path& path) {
  // The extension comes with its dot, so "photo.PNG" gives ".PNG" and in the end "png", while
  // "photo." gives a lone dot and counts as having none.
  const std::string ext = path.extension().string();
  if (ext.size() <= 1) return {};
  return utf8::ascii_lower(std::string_view(ext).substr(1));
}

using Decoder = std::expected<ImageDocument, PaintError> (*)(const codec::Source&);

struct RasterExtension {
  std::string_view extension;
  std::string_view format;
  Decoder decoder;  // null: a known format that cannot be read here
};

// Keys are lower case and without a dot, as lower_extension returns them. The array's size has to
// follow the rows: too many do not compile, and too few leave blank entries at the end.
constexpr std::array<RasterExtension, 23> RASTER_EXTENSIONS{{
    {"png", "PNG", codec::decode_png},
    {"apng", "PNG", codec::decode_png},
    {"jpg", "JPEG", codec::decode_jpeg},
    {"jpeg", "JPEG", codec::decode_jpeg},
    {"jfif", "JPEG", codec::decode_jpeg},
    {"bmp", "BMP", codec::decode_bmp},
    {"tif", "TIFF", codec::decode_tiff},
    {"tiff", "TIFF", codec::decode_tiff},
    {"gif", "GIF", nullptr},
    {"webp", "WebP", nullptr},
    {"tga", "TGA", nullptr},
    {"ico", "ICO", nullptr},
    {"pbm", "PNM", nullptr},
    {"pgm", "PNM", nullptr},
    {"ppm", "PNM", nullptr},
    {"pam", "PNM", nullptr},
    {"dds", "DDS", nullptr},
    {"hdr", "Radiance HDR", nullptr},
    {"exr", "OpenEXR", nullptr},
    {"ff", "Farbfeld", nullptr},
    {"avif", "AVIF", nullptr},
    {"qoi", "QOI", nullptr},
    {"jxl", "JPEG XL", nullptr},
}};

// Only the name decides here, not the content. The three errors tell apart a missing extension, a
// known format without a decoder and an unknown extension.
std::expected<Decoder, PaintError> decoder_for_extension(const std::string& ext) {
  if (ext.empty()) return std::unexpected(PaintError::image("The image format could not be determined"));
  for (const RasterExtension& known : RASTER_EXTENSIONS) {
    if (known.extension != ext) continue;
    if (known.decoder == nullptr) {
      return std::unexpected(PaintError::image("The image format " + std::string(known.format) + " is not supported"));
    }
    return known.decoder;
  }
  return std::unexpected(PaintError::image("The file extension ." + ext + " was not recognized as an image format"));
}

// Recognises the formats the clipboard may hand over by their leading bytes.
std::optional<Decoder> decoder_for_signature(std::span<const std::uint8_t> bytes) {
  auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
    // The length is tested first, so input shorter than the prefix is a plain mismatch and is not
    // read past its end.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  };
  if (starts_with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return codec::decode_png;
  if (starts_with({0xFF, 0xD8, 0xFF})) return codec::decode_jpeg;
  if (starts_with({'B', 'M'})) return codec::decode_bmp;
  // "II" and "MM" state the byte order, which is why the number after them appears both ways
  // round. 42 marks classic TIFF and 43 BigTIFF.
  if (starts_with({'I', 'I', 42, 0}) || starts_with({'M', 'M', 0, 42}) || starts_with({'I', 'I', 43, 0}) ||
      starts_with({'M', 'M', 0, 43})) {
    return codec::decode_tiff;
  }
  return std::nullopt;
}

// Does not flush the sink, so a caller that writes to a descriptor must do that after success.
std::expected<void, PaintError> encode_into(const ImageDocument& document, ImageFormat format, codec::Sink& sink) {
  switch (format.value) {
    case ImageFormat::Png:
      return codec::encode_png(document, sink);
    case ImageFormat::Jpeg:
      return codec::encode_jpeg(document, sink);
    case ImageFormat::Bmp:
      return codec::encode_bmp(document, sink);
  }
  return std::unexpected(PaintError::unsupported_format());
}

PaintError out_of_memory() { return PaintError::image("Not enough memory"); }

// A new file next to the target that replaces it only once it is completely written, so a
// failed save never leaves the target truncated or half written.
class ReplacementFile {
 public:
  // Tests the target before creating anything, so a refused target leaves no temporary file
  // behind. A target that does not exist yet is fine and leaves mode unset.
  static std::expected<ReplacementFile, PaintError> create(const std::filesystem::path& target) {
    struct stat st {};
    std::optional<mode_t> mode;
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::unexpected(PaintError::image(os_error_text(EISDIR)));
      // Renaming over a file needs only the folder's permission; a file we may not write to
      // is still refused, as writing it in place would be.
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return std::unexpected(PaintError::image(os_error_text(errno)));
      }
      // Keeps the permission, set-id and sticky bits and drops the file type, so 0100644 becomes
      // 0644. The new file is given this mode below, since the rename would otherwise change the
      // target's permissions.
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return std::unexpected(PaintError::image(os_error_text(errno)));
    }

    // Hidden and unique; the name is cut so the whole stays within the usual 255-byte limit.
    const std::string name = target.filename().string().substr(0, 240);
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp_name = "." + name + ".";
      for (int i = 0; i < 6; ++i) temp_name += LETTERS[random() % (sizeof LETTERS - 1)];
      // The temporary file shares the target's folder because rename cannot move a file from one
      // file system to another.
      std::filesystem::path temp = target.parent_path() / temp_name;
      // Mode 0666 lets the kernel apply the umask, as for any newly created file.
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(PaintError::image(os_error_text(errno)));
      }
      // From here on the object owns both descriptor and name, so a failing fchmod also closes and
      // removes the file.
      ReplacementFile file(fd, std::move(temp));
      if (mode && fchmod(fd, *mode) != 0) return std::unexpected(PaintError::image(os_error_text(errno)));
      return file;
    }
    return std::unexpected(PaintError::image(os_error_text(EEXIST)));
  }

  // Marks the source as done and without a descriptor. Otherwise its destructor would delete the
  // file while create is still handing the object to its caller.
  ReplacementFile(ReplacementFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), done_(std::exchange(other.done_, true)) {}
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ReplacementFile& operator=(ReplacementFile&&) = delete;

  // Any path that did not end in a successful rename removes the temporary file here.
  ~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }

  // Makes the written bytes durable and moves them over the target.
  std::expected<void, PaintError> replace(const std::filesystem::path& target) {
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // a file whose contents were not stored.
    if (fsync(fd_) != 0) return std::unexpected(PaintError::image(os_error_text(errno)));
    // The descriptor is given up before the result is known, so the destructor does not close the
    // same number again after a failure.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(PaintError::image(os_error_text(errno)));
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(PaintError::image(os_error_text(errno)));
    }
    done_ = true;
    // The rename itself is durable only once the folder is synced; the file is already
    // saved, so a failure here is not reported.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return {};
  }

 private:
  ReplacementFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
  bool done_ = false;
};

// Saving through a symbolic link replaces the file it points to, not the link.
std::filesystem::path resolve_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // With a null second argument realpath allocates the result itself, so it is copied into a
    // path and then freed.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::filesystem::path resolved(real);
      std::free(real);
      return resolved;
    }
  }
  return path;
}

// The link is resolved first so that the temporary file lands in the real file's folder. An early
// return destroys the ReplacementFile, which deletes the partial output and leaves the target as
// it was.
std::expected<void, PaintError> write_atomically(const ImageDocument& document, ImageFormat format,
                                                 const std::filesystem::path& path) {
  const std::filesystem::path target = resolve_link(path);
  auto file = ReplacementFile::create(target);
  if (!file) return std::unexpected(file.error());
  codec::Sink sink(file->fd());
  if (auto encoded = encode_into(document, format, sink); !encoded) return encoded;
  if (auto flushed = sink.flush(); !flushed) return flushed;
  return file->replace(target);
}

}  // namespace

// Accepts fewer names than opening does: a "jfif" or "tiff" file can be decoded but not saved
// under that extension.
std::expected<ImageFormat, PaintError> ImageFormat::from_path(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "bmp") return ImageFormat::Bmp;
  return std::unexpected(PaintError::unsupported_format());
}

std::expected<ImageDocument, PaintError> ImageDocument::open(const std::filesystem::path& path) {
  try {
    // Intended: a drawing that cannot be read is an I/O error, while a raster file that
    // cannot be opened (below) is an image error.
    if (lower_extension(path) == "svg") return codec::open_svg(path);

    // Non-blocking so that a FIFO cannot hang the open; regular files ignore the flag.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(PaintError::image(os_error_text(errno)));
    return open_file(fd.get(), path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

// Leaves the descriptor open for the caller to close. For raster files the name serves only to
// choose the decoder and need not lead to the file.
std::expected<ImageDocument, PaintError> ImageDocument::open_file(int fd, const std::filesystem::path& name) {
  try {
    const std::string ext = lower_extension(name);
    if (ext == "svg") return codec::open_svg(fd, name);
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // will be read.
    if (fstat(fd, &st) != 0) return std::unexpected(PaintError::image(os_error_text(errno)));
    if (S_ISDIR(st.st_mode)) return std::unexpected(PaintError::image(os_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(PaintError::image("Not a regular file"));

    auto decoder = decoder_for_extension(ext);
    if (!decoder) return std::unexpected(decoder.error());
    auto doc = (*decoder)(codec::Source::from_file(fd, static_cast<std::uint64_t>(st.st_size)));
    // A newly opened document has no unsaved changes, whatever the decoder did while filling in
    // its pixels.
    if (doc) doc->dirty_ = false;
    return doc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<ImageDocument, PaintError> ImageDocument::decode(std::span<const std::uint8_t> encoded) {
  try {
    auto decoder = decoder_for_signature(encoded);
    if (!decoder) return std::unexpected(PaintError::unsupported_format());
    auto doc = (*decoder)(codec::Source::from_memory(encoded));
    if (doc) doc->dirty_ = false;
    return doc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

// Needs no flush, as a Sink over a vector appends directly. The dirty flag stays as it is, since
// nothing has been saved.
std::expected<std::vector<std::uint8_t>, PaintError> ImageDocument::encode(ImageFormat format) const {
  try {
    std::vector<std::uint8_t> out;
    codec::Sink sink(out);
    if (auto encoded = encode_into(*this, format, sink); !encoded) return std::unexpected(encoded.error());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<void, PaintError> ImageDocument::save(const std::filesystem::path& path) {
  auto format = ImageFormat::from_path(path);
  if (!format) return std::unexpected(format.error());
  try {
    if (auto written = write_atomically(*this, *format, path); !written) return written;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  // Reached only after the rename has succeeded, so a failed save leaves the document marked as
  // changed.
  dirty_ = false;
  return {};
}

}  // namespace paint_core
