#pragma once

// The tool settings: the tool in use, the colours, the stroke size, the fill-shape toggle
// and the style text is written in. What holds between them is kept here: the stroke size
// and the text size stay within their ranges, and the colour chosen to draw with is also the
// colour of the next text and the custom colour button's.

#include <cstdint>
#include <optional>

#include "paint_core/document.hpp"

namespace zorvel {

// A colour as the document keeps it: straight RGBA (ImGui's colours are straight too), so a
// colour picked from an image is drawn back exactly, transparency included.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  static constexpr Color from(paint_core::Rgba straight) {
    return Color{straight.r, straight.g, straight.b, straight.a};
  }
  constexpr paint_core::Rgba channels() const { return paint_core::Rgba{r, g, b, a}; }
  // R, G and B multiplied by alpha and rounded to the nearest integer; alpha 0 gives all zero.
  // The form the status line names a chosen colour in.
  constexpr Color premultiplied() const {
    if (a == 0) return Color{0, 0, 0, 0};
    // c * a / 255 never lies exactly halfway between two integers, so this rounds to nearest.
    const auto scale = [alpha = unsigned{a}](std::uint8_t c) {
      return static_cast<std::uint8_t>((unsigned{c} * alpha + 127) / 255);
    };
    return Color{scale(r), scale(g), scale(b), a};
  }
  friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color OPAQUE_BLACK{0, 0, 0, 255};
inline constexpr Color OPAQUE_WHITE{255, 255, 255, 255};

inline constexpr std::uint32_t MIN_STROKE_SIZE = 1;
inline constexpr std::uint32_t MAX_STROKE_SIZE = 16;
inline constexpr std::uint32_t MIN_TEXT_SIZE = 8;
inline constexpr std::uint32_t MAX_TEXT_SIZE = 96;

// What the text tool writes with until the editor's Apply keeps another style.
inline constexpr paint_core::TextStyle DEFAULT_TEXT_STYLE{.color = OPAQUE_BLACK.channels(),
                                                          .size = 18,
                                                          .fill_background = false,
                                                          .background = OPAQUE_WHITE.channels(),
                                                          .bold = false};

enum class ShapeKind : std::uint8_t { Line, Arrow, Rectangle, Ellipse };

// The tool in use. What each tool is and does is its entry in the tool table (tools.hpp).
struct Tool {
  enum class Kind : std::uint8_t { Pencil, Eraser, Fill, Text, ColorPicker, Magnifier, Select, Shape };

  Kind kind = Kind::Pencil;
  ShapeKind shape = ShapeKind::Line;  // only meaningful for Kind::Shape

  static const Tool Pencil;
  static const Tool Eraser;
  static const Tool Fill;
  static const Tool Text;
  static const Tool ColorPicker;
  static const Tool Magnifier;
  static const Tool Select;
  static constexpr Tool Shape(ShapeKind shape) { return Tool{Kind::Shape, shape}; }

  std::optional<ShapeKind> shape_kind() const {
    return kind == Kind::Shape ? std::optional<ShapeKind>(shape) : std::nullopt;
  }
  friend constexpr bool operator==(Tool a, Tool b) {
    return a.kind == b.kind && (a.kind != Kind::Shape || a.shape == b.shape);
  }
};

inline constexpr Tool Tool::Pencil{Tool::Kind::Pencil};
inline constexpr Tool Tool::Eraser{Tool::Kind::Eraser};
inline constexpr Tool Tool::Fill{Tool::Kind::Fill};
inline constexpr Tool Tool::Text{Tool::Kind::Text};
inline constexpr Tool Tool::ColorPicker{Tool::Kind::ColorPicker};
inline constexpr Tool Tool::Magnifier{Tool::Kind::Magnifier};
inline constexpr Tool Tool::Select{Tool::Kind::Select};

class ToolSettings {
 public:
  Tool tool = Tool::Pencil;
  Color primary_color = OPAQUE_BLACK;
  Color secondary_color = OPAQUE_WHITE;
  bool fill_shapes = false;

  std::uint32_t stroke_size() const { return stroke_size_; }
  // Clamped into MIN_STROKE_SIZE..MAX_STROKE_SIZE.
  void set_stroke_size(std::uint32_t size);

  // The colour to draw and write with: the primary colour, the next text's colour and the
  // custom colour button's.
  void use_color(Color color);
  // What the custom colour button shows; none once the picker is cleared.
  const std::optional<Color>& picked_color() const { return picked_color_; }
  void clear_picked_color() { picked_color_.reset(); }

  // The style the text editor opens with and the text is stamped in.
  const paint_core::TextStyle& text_style() const { return text_style_; }
  // Kept for the next text, its size clamped into MIN_TEXT_SIZE..MAX_TEXT_SIZE.
  void set_text_style(const paint_core::TextStyle& style);

 private:
  std::uint32_t stroke_size_ = 4;
  std::optional<Color> picked_color_;
  paint_core::TextStyle text_style_ = DEFAULT_TEXT_STYLE;
};

}  // namespace zorvel
