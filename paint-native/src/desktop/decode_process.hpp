#pragma once

// Decoding in helper processes: the program's own binary started with DECODE_HELPER_FLAG,
// with no window, no GTK and no GL. Each helper decodes one input and ends. It is handed
// the open file (regular files only) or a memfd with the clipboard's bytes, puts up its
// walls (decode_sandbox.hpp) before it reads a byte of it, and answers with a sealed memfd
// of RGBA rows that the document's tiles are filled from. One helper is always started
// ahead and waiting, so an open pays no process start.
//
// A helper that crashes, aborts, runs out of memory or time, or is cancelled ends the job
// with an image error that says so; the program goes on as after any failed open.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/decode_service.hpp"
#include "desktop/decode_sandbox.hpp"

namespace zorvel::desktop {

inline constexpr std::string_view DECODE_HELPER_FLAG = "--decode-helper";
// Where a helper finds its socket to the program.
inline constexpr int DECODE_HELPER_SOCKET = 3;

class HelperDecodeService final : public DecodeService {
 public:
  // How the first helper comes to be.
  enum class First {
    // Started by the first start() or keep_ready(), like every later one.
    Later,
    // This process, copied now (fork without a new program): the first decode begins without
    // waiting for a program start, which for a file given at launch is most of the wait. Only
    // while this process is still single-threaded and holds nothing of the user's.
    Copied,
  };
  // helper: the program to start in decode mode (this program itself: /proc/self/exe).
  // Helpers are started from the thread that calls the constructor, start and keep_ready:
  // the kernel ends them when that thread ends.
  explicit HelperDecodeService(std::filesystem::path helper, DecodeLimits limits = {}, First first = First::Later);
  ~HelperDecodeService() override;
  HelperDecodeService(const HelperDecodeService&) = delete;
  HelperDecodeService& operator=(const HelperDecodeService&) = delete;

  std::unique_ptr<DecodeJob> start(DecodeInput input, std::function<void()> when_done = {}) override;
  // Starts the next waiting helper once no job runs, so that it never competes with a decode.
  void keep_ready() override;
  // The waiting helper's process id, if one is waiting (for tests).
  std::optional<pid_t> waiting_helper() const;

  // A started helper, and what the jobs share with the service (both defined with the jobs).
  struct Helper;
  struct Shared;

 private:
  std::filesystem::path program_;
  DecodeLimits limits_;
  std::unique_ptr<Helper> waiting_;
  std::shared_ptr<Shared> shared_;
};

// The helper's side, run by the entry point when the first argument is DECODE_HELPER_FLAG;
// returns the process's exit status.
int run_decode_helper(int argc, char** argv);
// The helper's work once it is one: takes one request on DECODE_HELPER_SOCKET, answers, ends.
[[noreturn]] void serve_decode_request(const DecodeLimits& limits);

// What the user is told when a helper ended without an answer: from how it ended (a wait
// status) and the last of what it wrote to its standard error.
std::string describe_helper_end(int wait_status, std::string_view errors, const DecodeLimits& limits);

}  // namespace zorvel::desktop
