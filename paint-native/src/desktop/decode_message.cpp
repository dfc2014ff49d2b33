// The decode helper's wire format.

#include "desktop/decode_message.hpp"

#include <algorithm>
#include <string_view>

namespace zorvel::desktop {

namespace {

// Turns helper requests and replies into flat byte messages and back. The writing functions fill a
// Writer, which puts the magic word and the kind first; the reading functions run a Reader over
// the same fields in the same order. Nothing in a message names its fields, so each pair must
// change together. A short read does not stop the Reader: it yields zeros or empty text, so
// whole() must hold before the fields are used.
constexpr std::string_view MAGIC = "ZDH1";
enum class Kind : std::uint8_t { Request = 1, Decoded = 2, Failed = 3, Expect = 4 };
// PaintError's kinds run from UnsupportedFormat (0) to Svg (3).
constexpr std::uint8_t LAST_ERROR_KIND = 3;

class Writer {
 public:
  explicit Writer(Kind kind) {
    out_.assign(MAGIC.begin(), MAGIC.end());
    byte(static_cast<std::uint8_t>(kind));
  }
  void byte(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    // Low byte first by shifting, whatever the host's own order: 0x01020304 goes out as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads fields front to back; any read past the end makes the whole message bad.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // Needs at least 5 bytes, four of magic and one of kind. The kind is not range-checked here: an
  // unknown number equals no Kind, so the callers' comparisons refuse it.
  std::optional<Kind> start() {
    if (in_.size() < MAGIC.size() + 1 || !std::equal(MAGIC.begin(), MAGIC.end(), in_.begin())) return std::nullopt;
    at_ = MAGIC.size();
    return static_cast<Kind>(byte());
  }
  std::uint8_t byte() {
    if (!have(1)) return 0;
    return in_[at_++];
  }
  std::uint32_t u32() {
    if (!have(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in_[at_++]} << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    if (!have(8)) return 0;
    std::uint64_t v = 0;
    // Widened before the shift: a plain byte would become an int, too narrow for shifts of 32 and
    // more.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in_[at_++]} << (8 * i);
    return v;
  }
  std::string text(std::size_t max) {
    const std::uint32_t length = u32();
    // A length that could not be read comes back as 0 but still fails here, since have() stays
    // false once bad_ is set.
    if (length > max || !have(length)) {
      bad_ = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in_.data() + at_), length);
    at_ += length;
    return s;
  }
  // Every byte read, none left over, nothing out of range.
  bool whole() const { return !bad_ && at_ == in_.size(); }

 private:
  // at_ never passes the end, so the subtraction cannot wrap. One failure sticks: with 3 bytes
  // left, u32() fails and a byte() after it does too.
  bool have(std::size_t n) {
    if (in_.size() - at_ < n) bad_ = true;
    return !bad_;
  }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

}  // namespace

std::vector<std::uint8_t> helper_request_message(const HelperRequest& request) {
  Writer out(Kind::Request);
  out.byte(static_cast<std::uint8_t>(request.source));
  out.u64(request.size);
  // Written uncut, so the caller must keep it within MAX_DECODE_NAME or the reader refuses the
  // message.
  out.text(request.name);
  return out.take();
}

std::optional<HelperRequest> read_helper_request(std::span<const std::uint8_t> message) {
  if (message.size() > MAX_DECODE_DATAGRAM) return std::nullopt;
  Reader in(message);
  // Also true when start() gave nothing, so a wrong magic word ends here.
  if (in.start() != Kind::Request) return std::nullopt;
  HelperRequest request;
  const std::uint8_t source = in.byte();
  request.size = in.u64();
  request.name = in.text(MAX_DECODE_NAME);
  if (!in.whole()) return std::nullopt;
  if (source == static_cast<std::uint8_t>(HelperRequest::Source::File)) {
    // A path names something, and a path has no NUL byte.
    if (request.name.empty() || request.name.find('\0') != std::string::npos) return std::nullopt;
    request.source = HelperRequest::Source::File;
  } else if (source == static_cast<std::uint8_t>(HelperRequest::Source::Bytes)) {
    if (!request.name.empty()) return std::nullopt;
    request.source = HelperRequest::Source::Bytes;
  } else {
    return std::nullopt;
  }
  return request;
}

std::vector<std::uint8_t> helper_reply_message(const HelperReply& reply) {
  if (reply.kind != HelperReply::Kind::Failed) {
    Writer out(reply.kind == HelperReply::Kind::Decoded ? Kind::Decoded : Kind::Expect);
    out.u32(reply.width);
    out.u32(reply.height);
    return out.take();
  }
  Writer out(Kind::Failed);
  out.byte(reply.error_kind);
  // Tells the reader whether 16 bytes of width and height follow.
  out.byte(reply.too_large ? 1 : 0);
  if (reply.too_large) {
    out.u64(reply.too_large->first);
    out.u64(reply.too_large->second);
  }
  // Cut to the reader's limit: a 1500-byte error arrives as its first 1024 bytes instead of being
  // refused whole.
  out.text(std::string_view(reply.message).substr(0, MAX_DECODE_MESSAGE));
  return out.take();
}

std::optional<HelperReply> read_helper_reply(std::span<const std::uint8_t> message) {
  if (message.size() > MAX_DECODE_DATAGRAM) return std::nullopt;
  Reader in(message);
  const auto kind = in.start();
  HelperReply reply;
  if (kind == Kind::Decoded || kind == Kind::Expect) {
    reply.kind = kind == Kind::Decoded ? HelperReply::Kind::Decoded : HelperReply::Kind::Expect;
    reply.width = in.u32();
    reply.height = in.u32();
    if (!in.whole() || reply.width == 0 || reply.height == 0) return std::nullopt;
    return reply;
  }
  if (kind != Kind::Failed) return std::nullopt;
  reply.error_kind = in.byte();
  const std::uint8_t too_large = in.byte();
  if (too_large == 1) {
    const std::uint64_t width = in.u64();
    const std::uint64_t height = in.u64();
    reply.too_large.emplace(width, height);
  } else if (too_large != 0) {
    return std::nullopt;
  }
  reply.message = in.text(MAX_DECODE_MESSAGE);
  // Keeps error_kind within 0 to 3, so turning it back into a PaintError kind gives a known one.
  if (!in.whole() || reply.error_kind > LAST_ERROR_KIND) return std::nullopt;
  return reply;
}

}  // namespace zorvel::desktop
