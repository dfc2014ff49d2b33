/*
 * Finds what an SVG drawing would pull in from outside itself and refuses what must not be read,
 * before the drawing is rendered. check_svg_links parses the bytes with libxml2, turns down
 * external entities and XInclude, then walks the tree and hands image links to one LinkCheck. That
 * object looks only at the first bytes of each image, reads the size through raster_image_size and
 * keeps a running memory total for the whole drawing. The result is either the list of local image
 * files the drawing uses or the first error met.
 */
#include "desktop/svg_check.hpp"

#include <fcntl.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

namespace zorvel::desktop {

using paint_core::ImageDocument;
using paint_core::PaintError;

namespace {

// Enough of an image to find its size: a JPEG may carry a lot of metadata before its frame.
constexpr std::size_t HEAD_BYTES = std::size_t{1} << 20;

// Big-endian reads, as PNG and JPEG store numbers. Neither checks bounds, so the caller must know
// that at + 1, or at + 3 for be32, lies inside the span.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// Hops from segment to segment until a frame header gives the size. For FF C0 00 11 08 01 E0 02 80
// the height at offset 5 is 0x01E0 = 480 and the width at offset 7 is 0x0280 = 640, so the pair
// returned is 640, 480.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(b, at + 2);
    // C4, C8 and CC sit inside the frame range but are not frame headers; taking one for a frame
    // would read its table data as a size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      return std::pair{be16(b, at + 7), be16(b, at + 5)};
    }
    if (marker == 0xDA || length < 2) return std::nullopt;  // the scan began without a frame
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 puts
    // the next marker at 20. Lengths under 2 were turned away above.
    at += 2 + length;
  }
  return std::nullopt;
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view prefix) {
  // The cast matters where char is signed: the PNG signature starts with 0x89, which would
  // otherwise compare as a negative number.
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin(), [](char p, std::uint8_t c) {
           return static_cast<std::uint8_t>(p) == c;
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Returns -1 for anything that is not a hex digit; percent_decoded relies on that to leave a
// malformed escape such as %G1 as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded, up to `limit` bytes of output.
std::string percent_decoded(std::string_view text, std::size_t limit = std::string::npos) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 (white space skipped), up to `limit` bytes of output.
std::string base64_decoded(std::string_view text, std::size_t limit) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (out.size() >= limit) break;
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+' || c == '-') v = 62;
    if (c == '/' || c == '_') v = 63;
    if (c == '=') break;
    // Skips not only white space but any character outside the alphabet. Both the standard and the
    // URL-safe alphabets are accepted above.
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. For "TW",
    // 19 and 22 make 1238 with 12 bits; shifted right by 4 that is 77, the letter M, and 4 bits
    // stay for the next byte.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A view, not a copy: the string must outlive the span, so callers keep it in a named local.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Set while our parse runs: the external entity loader refuses every load and says so here.
thread_local bool refused_external_entity = false;

// libxml2 calls this in the middle of the parse. Returning null only makes that one load fail, so
// the flag is what tells check_svg_links that a load was attempted.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) {
  refused_external_entity = true;
  return nullptr;
}

// libxml2 allocates the document, so it has to go back through xmlFreeDoc and not delete.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

bool is_named(const xmlNode* node, const char* name) {
  return xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name)) != 0;
}

bool in_xinclude_namespace(const xmlNode* node) {
  if (node->ns != nullptr && node->ns->href != nullptr &&
      std::string_view(reinterpret_cast<const char*>(node->ns->href)).find("XInclude") != std::string_view::npos) {
    return true;
  }
  // A prefix without its declaration keeps the whole name.
  return is_named(node, "xi:include");
}

// Judges the image links of a single drawing. Use one object per drawing, because the file list
// and the memory total add up across calls.
class LinkCheck {
 public:
  // The folder must be absolute and canonical already: targets are canonicalised before
  // inside_folder compares them with it part by part, while the folder is used as given.
  explicit LinkCheck(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<PaintError> image(std::string_view href) {
    if (starts_with_nocase(href, "data:")) return embedded(href);
    std::string reference(href);
    if (starts_with_nocase(reference, "file://")) {
      reference.erase(0, 7);
      // Erases 9 of the 10 characters matched, to keep the slash: localhost/a.png becomes /a.png.
      if (starts_with_nocase(reference, "localhost/")) reference.erase(0, 9);
      if (reference.empty() || reference[0] != '/') return std::nullopt;  // another host: never read
    } else if (has_scheme(reference)) {
      return std::nullopt;  // not a local file: the renderer reads no such thing
    }
    // The query and fragment are cut before decoding, so an escaped # stays part of the name:
    // a%23b.png#x becomes a%23b.png, then a#b.png.
    reference = percent_decoded(reference.substr(0, reference.find_first_of("?#")));
    if (reference.empty()) return std::nullopt;
    const std::filesystem::path named =
        std::filesystem::path(reference).is_absolute() ? std::filesystem::path(reference) : folder_ / reference;
    std::error_code error;
    // Symbolic links and .. are resolved here, so a link is judged by where it leads and not by
    // how it is written.
    const std::filesystem::path target = std::filesystem::weakly_canonical(named, error);
    // Outside its folder the renderer reads nothing, and neither do we.
    if (error || !inside_folder(target)) return std::nullopt;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;  // missing: nothing to draw
    const std::string name = named.filename().string();
    if (!S_ISREG(st.st_mode)) {
      return PaintError::svg("the drawing links something that is not a file (" + name + "); it was not read");
    }
    if (static_cast<std::uint64_t>(st.st_size) > ImageDocument::MEMORY_CAP) {
      return PaintError::svg("the drawing links a file larger than an image may be (" + name + ")");
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    // What was opened must be the regular file looked at, not something put in its place.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
      return PaintError::svg("the drawing links something that is not a file (" + name + "); it was not read");
    }
    std::string head(std::min<std::size_t>(HEAD_BYTES, static_cast<std::size_t>(opened.st_size)), '\0');
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    // A failed read leaves an empty head, which raster then refuses as no known image.
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (auto refused = raster(as_bytes(head), name)) return refused;
    // Reached only once raster has accepted the file. A file used twice is listed once, though
    // raster adds its memory for each use.
    if (std::find(files_.begin(), files_.end(), target) == files_.end()) files_.push_back(target);
    return std::nullopt;
  }

  // Moves the list out, so call it once, after the last image.
  std::vector<std::filesystem::path> take_files() { return std::move(files_); }

 private:
  static bool has_scheme(std::string_view reference) {
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
  }

  // Compares whole path parts, not characters, so /a/bc does not count as inside /a/b.
  bool inside_folder(const std::filesystem::path& target) const {
    auto f = folder_.begin();
    auto t = target.begin();
    for (; f != folder_.end(); ++f, ++t) {
      if (f->empty()) continue;  // a trailing separator
      if (t == target.end() || *f != *t) return false;
    }
    return true;
  }

  std::optional<PaintError> embedded(std::string_view href) {
    const auto comma = href.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // Skips the 5 characters of "data:", which the caller has already matched. In
    // "data:image/png;base64," the comma is at 21, leaving the 16 characters image/png;base64.
    const std::string_view header = href.substr(5, comma - 5);
    const std::string_view payload = href.substr(comma + 1);
    const bool base64 = header.size() >= 7 && starts_with_nocase(header.substr(header.size() - 7), ";base64");
    const std::string head = base64 ? base64_decoded(payload, HEAD_BYTES) : percent_decoded(payload, HEAD_BYTES);
    return raster(as_bytes(head), "embedded");
  }

  // Every accepted image passes through here, linked or embedded. An embedded SVG is refused as
  // well, since only the three raster formats have a size to read.
  std::optional<PaintError> raster(std::span<const std::uint8_t> head, const std::string& name) {
    const auto size = raster_image_size(head);
    if (!size || size->first == 0 || size->second == 0) {
      return PaintError::svg("the drawing uses an image that is not a PNG, JPEG or GIF (" + name + ")");
    }
    if (!ImageDocument::fits_memory_cap(size->first, size->second)) {
      return PaintError::too_large(size->first, size->second);
    }
    // Counts four bytes per pixel, in 64 bits: a 1000 by 500 image adds 2,000,000. Many images
    // that each fit the cap can still exceed it together.
    total_ += std::uint64_t{size->first} * size->second * 4;
    if (total_ > ImageDocument::MEMORY_CAP) {
      return PaintError::svg("the images in the drawing need more memory together than an image may use");
    }
    return std::nullopt;
  }

  std::filesystem::path folder_;
  std::vector<std::filesystem::path> files_;
  std::uint64_t total_ = 0;
};

}  // namespace

// Gives width, then height, from the leading bytes alone; empty when the format is unknown or the
// head is too short to hold the size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> raster_image_size(std::span<const std::uint8_t> head) {
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) {
    // The signature takes 8 bytes and the chunk length 4, so the chunk name is at 12, the width at
    // 16 and the height at 20.
    if (head.size() < 24 || !std::equal(head.begin() + 12, head.begin() + 16, "IHDR")) return std::nullopt;
    return std::pair{be32(head, 16), be32(head, 20)};
  }
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) {
    if (head.size() < 10) return std::nullopt;
    // GIF stores its size little-endian: bytes 40 01 give 0x0140, which is 320.
    return std::pair{std::uint32_t{head[6]} | std::uint32_t{head[7]} << 8,
                     std::uint32_t{head[8]} | std::uint32_t{head[9]} << 8};
  }
  if (starts_with(head, "\xFF\xD8")) return jpeg_size(head);
  return std::nullopt;
}

std::expected<std::vector<std::filesystem::path>, PaintError> check_svg_links(std::span<const std::uint8_t> drawing,
                                                                              const std::filesystem::path& folder) {
  xmlInitParser();
  // Clears what an earlier call on this thread may have left, which would refuse a harmless
  // drawing.
  refused_external_entity = false;
  const xmlExternalEntityLoader before = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(refuse_external_entity);
  // Entities expanded where they are used, as the renderer sees them; never from the network.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(reinterpret_cast<const char*>(drawing.data()), static_cast<int>(drawing.size()), "drawing.svg",
                    nullptr, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Put back before any return, so later libxml2 users get their own loader again.
  xmlSetExternalEntityLoader(before);
  // Tested before the document itself, as a refused load may or may not fail the parse; either way
  // the caller hears the real reason.
  if (refused_external_entity) {
    return std::unexpected(PaintError::svg("the drawing refers to an external entity, which is not read"));
  }
  if (!doc) {
    const xmlError* error = xmlGetLastError();
    std::string message = error != nullptr && error->message != nullptr ? trimmed(error->message) : "";
    return std::unexpected(PaintError::svg(message.empty() ? "the drawing could not be parsed"
                                                           : "the drawing could not be parsed: " + message));
  }
  // The loader is called only when an entity is used. Declarations that nothing refers to, and
  // unparsed entities, have to be found here.
  if (const xmlDtd* dtd = doc->intSubset) {
    for (const xmlNode* node = dtd->children; node != nullptr; node = node->next) {
      if (node->type != XML_ENTITY_DECL) continue;
      const auto type = reinterpret_cast<const xmlEntity*>(node)->etype;
      if (type == XML_EXTERNAL_GENERAL_PARSED_ENTITY || type == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY ||
          type == XML_EXTERNAL_PARAMETER_ENTITY) {
        return std::unexpected(PaintError::svg("the drawing declares an external entity, which is not read"));
      }
    }
  }

  LinkCheck links(folder);
  // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack.
  // Siblings are popped last to first, so the files do not come out in drawing order.
  std::vector<const xmlNode*> pending{xmlDocGetRootElement(doc.get())};
  while (!pending.empty()) {
    const xmlNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) pending.push_back(child);
    if (node->type != XML_ELEMENT_NODE) continue;
    if (in_xinclude_namespace(node)) {
      return std::unexpected(PaintError::svg("the drawing includes another file (xi:include), which is not read"));
    }
    for (const xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      // Compares the local name, so a namespaced xlink:href matches just as a plain href does.
      if (!xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar*>("href"))) continue;
      // The final 1 asks for entities to be replaced by their text. The returned string belongs to
      // us, hence XmlFree.
      std::unique_ptr<xmlChar, XmlFree> raw(xmlNodeListGetString(doc.get(), attribute->children, 1));
      const std::string href = raw ? trimmed(reinterpret_cast<const char*>(raw.get())) : std::string();
      if (href.empty() || href[0] == '#') continue;  // a part of the drawing itself
      // Only these two elements may point outside the drawing. A use element with other.svg#part
      // is refused below, while #part alone was skipped above.
      if (is_named(node, "image") || is_named(node, "feImage")) {
        if (auto refused = links.image(href)) return std::unexpected(std::move(*refused));
      } else if (!is_named(node, "a")) {  // a hyperlink is only followed by a browser
        return std::unexpected(PaintError::svg("the drawing uses part of another file, which is not read"));
      }
    }
  }
  return links.take_files();
}

}  // namespace zorvel::desktop
