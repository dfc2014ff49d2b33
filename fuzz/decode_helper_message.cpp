// What a decode helper and the program read from each other: requests come from the program,
// answers from a helper that may have been taken over by the file it decoded.

#include <span>

#include "desktop/decode_message.hpp"
#include "fuzz_support.hpp"

// Offers the same bytes to both readers. Whatever one accepts must keep its limits and encode back
// to exactly the input, so a message has one accepted spelling; refused input ends without a
// check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvel::desktop;
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto request = read_helper_request(bytes)) {
    fuzz::require(request->name.size() <= MAX_DECODE_NAME, "a name longer than allowed was taken");
    fuzz::require(request->name.find('\0') == std::string::npos, "a name with a NUL byte was taken");
    // Two booleans that must differ: a file request with a name gives true and false, a bytes
    // request without one gives false and true.
    fuzz::require((request->source == HelperRequest::Source::File) != request->name.empty(),
                  "a file without a name, or bytes with one");
    const auto message = helper_request_message(*request);
    // The four-iterator form compares lengths too, so ignored trailing bytes would fail here.
    fuzz::require(std::equal(message.begin(), message.end(), bytes.begin(), bytes.end()),
                  "a request does not write back as it was read");
  }

  if (const auto reply = read_helper_reply(bytes)) {
    if (reply->kind == HelperReply::Kind::Failed) {
      fuzz::require(reply->error_kind <= 3, "an error kind PaintError does not have");
      fuzz::require(reply->message.size() <= MAX_DECODE_MESSAGE, "a message longer than allowed was taken");
    } else {
      fuzz::require(reply->width > 0 && reply->height > 0, "an image without pixels was taken");
    }
    const auto message = helper_reply_message(*reply);
    fuzz::require(std::equal(message.begin(), message.end(), bytes.begin(), bytes.end()),
                  "an answer does not write back as it was read");
    // Asking once is enough, as bytes accepted by both readers reach this line.
    fuzz::require(!read_helper_request(bytes), "an answer was also taken for a request");
  }
  return 0;
}
