#pragma once

// What the program and a decode helper say to each other over their socket, apart from the
// sockets so that it can be checked on its own. Every message is one datagram: a magic word,
// a kind, then the kind's fields in little-endian order; strings carry their length first.
// The descriptors that go with a message travel beside it (SCM_RIGHTS).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvel::desktop {

// Longest texts either side sends or takes: a path, and the decoder's error message.
inline constexpr std::size_t MAX_DECODE_NAME = 4096;
inline constexpr std::size_t MAX_DECODE_MESSAGE = 1024;
// A datagram never exceeds this.
inline constexpr std::size_t MAX_DECODE_DATAGRAM = 8192;

// The program's request, sent with one descriptor: the open file, or a memfd holding the
// encoded bytes (the clipboard's).
struct HelperRequest {
  enum class Source : std::uint8_t { File = 1, Bytes = 2 };
  Source source = Source::File;
  // For a file: its path as the user named it. The extension chooses the reader; an SVG's
  // linked images are looked up beside it. Empty for bytes.
  std::string name;
  // The descriptor's size in bytes when the request was made.
  std::uint64_t size = 0;
  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

// The helper's answers. Expect, which may come first: the size the input declares, so that
// the program can get memory ready while the helper decodes (it proves nothing). Decoded, the
// last: sent with a sealed memfd of width x height RGBA rows (straight alpha, top row first,
// width * 4 bytes apart). Failed, the last: the document library's error.
struct HelperReply {
  enum class Kind : std::uint8_t { Expect, Decoded, Failed };
  Kind kind = Kind::Failed;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // paint_core::PaintError::Kind, as its number.
  std::uint8_t error_kind = 0;
  std::string message;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> too_large;
  friend bool operator==(const HelperReply&, const HelperReply&) = default;
};

std::vector<std::uint8_t> helper_request_message(const HelperRequest& request);
// None for anything that is not exactly one well-formed request.
std::optional<HelperRequest> read_helper_request(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> helper_reply_message(const HelperReply& reply);
// None for anything that is not exactly one well-formed reply; an expected or decoded size is
// never 0 on either side, and a failure's error kind one of PaintError's.
std::optional<HelperReply> read_helper_reply(std::span<const std::uint8_t> message);

}  // namespace zorvel::desktop
