/*
 * Breaks text into the lines that fit a box and draws them. Words are put on a line until the next
 * would make it too wide; once the last permitted line is full, all the remaining text is joined
 * to it and cut. DrawTextBox lays out first and then places the block, so both functions derive
 * the line height from the same sample text and font.
 */
#include "gui/TextBox.h"

#include <algorithm>
#include <cmath>

#include "platform/Window.h"

namespace sswtl {

namespace ui = plat::ui;

namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::vector<std::string> TextBoxLines(std::string_view utf8, const ui::Font& font, int width, int height,
                                      ui::ITextMeasurer& measurer) {
  std::vector<std::string> lines;
  if (width <= 0) return lines;
  const int lineHeight = std::max(1, measurer.Measure("Ag", font).h);
  // At least one line is allowed, even in a box lower than a line: with a line height of 16, a
  // height of 50 gives 3 and a height of 10 gives 1.
  const std::size_t maxLines = static_cast<std::size_t>(std::max(1, height / lineHeight));
  const auto words = Words(utf8);
  std::string line;
  std::size_t next = 0;
  for (; next < words.size(); ++next) {
    const std::string& word = words[next];
    const std::string joined = line.empty() ? word : line + " " + word;
    if (measurer.Measure(joined, font).w <= width) {
      line = joined;
      continue;
    }
    if (!line.empty()) {
      // Leaving the loop here keeps next at the word that didn't fit, which tells the code below
      // that text is left over.
      if (lines.size() + 1 == maxLines) break;
      lines.push_back(std::move(line));
      line.clear();
    }
    if (measurer.Measure(word, font).w <= width) {
      line = word;
    } else {
      // A word wider than the box stands alone, cut.
      if (lines.size() + 1 == maxLines) {
        line = word;
        break;
      }
      lines.push_back(ui::CutToWidth(word, width, font, measurer, true));
    }
  }
  if (next < words.size()) {
    // More than fits: the last line ends in "..." after what still fits.
    std::string rest = line;
    for (std::size_t i = next; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + words[i];
    lines.push_back(ui::CutToWidth(rest, width, font, measurer, true));
  } else if (!line.empty()) {
    lines.push_back(std::move(line));
  }
  return lines;
}

void DrawTextBox(cairo_t* cr, std::string_view utf8, const ui::Font& font, const plat::Rect& box,
                 std::uint32_t argb, VAlign align, ui::ITextMeasurer& measurer, HAlign halign) {
  const int width = static_cast<int>(box.Width());
  const int height = static_cast<int>(box.Height());
  const auto lines = TextBoxLines(utf8, font, width, height, measurer);
  if (lines.empty()) return;
  const int lineHeight = std::max(1, measurer.Measure("Ag", font).h);
  const int total = lineHeight * static_cast<int>(lines.size());
  int y = box.top;
  // Two lines of 16 in a height of 50 start (50 - 32) / 2 = 9 pixels down.
  if (align == VAlign::Centre) y = box.top + (height - total) / 2;
  if (align == VAlign::Bottom) y = box.bottom - total;
  for (const std::string& line : lines) {
    const int w = measurer.Measure(line, font).w;
    ui::DrawText(cr, line, font, halign == HAlign::Centre ? box.left + (width - w) / 2 : box.left, y, argb);
    y += lineHeight;
  }
}

// A point is 1/72 inch, so 10 points at 96 dpi are 13.33 pixels, rounded to 13.
int PointsToPixels(double points) { return static_cast<int>(std::lround(points * ui::Dpi() / 72.0)); }

}  // namespace sswtl
