/*
 * Draws popup menus as dark rows with an icon column, a check mark and a right-aligned
 * accelerator. Entries are gathered in items_ first. Track then mirrors them into the platform
 * layer's menu items and opens the popup, whose painter calls back into MeasureItem and DrawItem,
 * while Picture runs the same two methods over the list into an image. An entry is found by its
 * place in items_, separators included, so the list must not change while a popup is open.
 */
#include "gui/IconMenu.h"

#include <algorithm>
#include <cmath>

#include "gui/TextBox.h"
#include "platform/Canvas.h"

namespace sswtl {

namespace ui = plat::ui;

namespace {

constexpr double kScale = 255.0;

// Kept as doubles so that a colour is rounded only once, when HlsToRgb packs it. The hue's full
// circle also spans 0..255, not degrees.
struct Hls {
  double h = 0, l = 0, s = 0;  // 0..255
};

// Pure red 0xFF0000 gives h 0, l 127.5, s 255.
Hls RgbToHls(std::uint32_t rgb) {
  const double r = ((rgb >> 16) & 0xFF) / kScale, g = ((rgb >> 8) & 0xFF) / kScale, b = (rgb & 0xFF) / kScale;
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  Hls out;
  const double l = (hi + lo) / 2;
  out.l = l * kScale;
  // Greys, black and white leave here with hue and saturation 0; the divisions below would
  // otherwise divide by zero.
  if (hi == lo) return out;
  const double d = hi - lo;
  const double s = l > 0.5 ? d / (2 - hi - lo) : d / (hi + lo);
  double h = 0;
  if (hi == r) {
    // The 6 keeps the hue from going negative: magenta gives (0 - 1) / 1 + 6 = 5, stored as 5 / 6
    // * 255 = 212.5.
    h = (g - b) / d + (g < b ? 6 : 0);
  } else if (hi == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  out.h = h / 6 * kScale;
  out.s = s * kScale;
  return out;
}

// One wrap in each direction is enough, because t is a hue of 0..1 moved by at most a third.
double HueToChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

// p and q are the lowest and highest channel values, and each channel reads the same curve a third
// of the circle apart. Red (l 0.5, s 1) has q 1 and p 0, which gives back 0xFF0000.
std::uint32_t HlsToRgb(const Hls& hls) {
  const double h = hls.h / kScale, l = hls.l / kScale, s = hls.s / kScale;
  double r = l, g = l, b = l;
  if (s > 0) {
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    r = HueToChannel(p, q, h + 1.0 / 3);
    g = HueToChannel(p, q, h);
    b = HueToChannel(p, q, h - 1.0 / 3);
  }
  auto channel = [](double v) {
    // The clamp keeps a value outside 0..255 from spilling into the neighbouring channel's bits
    // when shifted.
    return static_cast<std::uint32_t>(std::clamp(std::lround(v * kScale), 0L, 255L));
  };
  return channel(r) << 16 | channel(g) << 8 | channel(b);
}

// A positive percent covers that share of the way up to 255, a negative one that share of the way
// down to 0: 100 becomes 177.5 at 50 and 50 at -50. Percentages within -100..100 keep the value in
// range.
double Move(double value, int percent) {
  if (percent > 0) return value + (kScale - value) * percent / 100.0;
  return value * (100 + percent) / 100.0;
}

}  // namespace

// The top byte of rgb is ignored and comes back as 0, so a caller that needs opaque ink must add
// the alpha. 0x808080 at lightness -18 becomes 0x696969. Raising the saturation of a grey tints it
// red, as its hue is 0.
std::uint32_t AdjustColor(std::uint32_t rgb, int lightnessPercent, int saturationPercent) {
  Hls hls = RgbToHls(rgb);
  hls.l = Move(hls.l, lightnessPercent);
  hls.s = Move(hls.s, saturationPercent);
  return HlsToRgb(hls);
}

IconMenu::IconMenu(ui::WindowId owner) : owner_(owner) {}

IconMenu::~IconMenu() { Destroy(); }

// An icon id of 0 means no icon. An icon that loads neither as ICON nor as PNG still leaves a
// usable entry, and the result is true either way.
bool IconMenu::AppendItem(int commandId, const std::string& text, int iconId, unsigned flags) {
  Item item;
  item.id = commandId;
  item.text = text;
  item.flags = flags;
  if (iconId != 0) {
    item.icon = LoadBitmapFromResource(iconId, "ICON", 0);
    if (!item.icon) item.icon = LoadBitmapFromResource(iconId, "PNG", 0);
  }
  items_.push_back(std::move(item));
  return true;
}

bool IconMenu::AppendSeparator() {
  Item item;
  item.separator = true;
  items_.push_back(std::move(item));
  return true;
}

void IconMenu::MeasureItem(sswtl::MeasureItem& measure) const {
  if (measure.separator) {
    measure.width = measure.height = 1;
    return;
  }
  measure.width = kItemWidth;
  measure.height = itemHeight();
}

void IconMenu::DrawItem(sswtl::DrawItem& item) {
  if (!item.canvas) return;
  // By place, not command id: every unknown layout has id 0.
  const std::size_t index = item.itemIndex;
  // A place out of range or a separator's place gives null; the row is then still painted, without
  // text or icon.
  const Item* entry = index < items_.size() && !items_[index].separator ? &items_[index] : nullptr;
  const plat::Rect& r = item.rect;
  const int w = static_cast<int>(r.Width()), h = static_cast<int>(r.Height());
  const bool selected = (item.state & kStateSelected) != 0;
  const bool grayed = (item.state & (kStateGrayed | kStateDisabled)) != 0;
  const bool checked = (item.state & kStateChecked) != 0;
  ui::Canvas canvas(*item.canvas);
  if (!selected) {
    // The columns divide at x 55 of the canvas, not at an offset from the rectangle, and the
    // label's 63 below is fixed likewise.
    canvas.Fill(r.left, r.top, 55 - r.left, h, 0x3F3F3F);
    canvas.Fill(55, r.top, r.right - 55, h, 0x232323);
  } else {
    canvas.Fill(r.left, r.top, w, h, 0x232323);
    canvas.Fill(r.left + 1, r.top + 1, w - 2, h - 2, 0x424242);
    canvas.Frame(r.left + 1, r.top + 1, w - 2, h - 2, 0x777777);
  }
  if (item.separator) {
    // Cairo's whole coordinates lie between pixels; the half puts the one-pixel line squarely on a
    // row. A separator of height 1 gets top + 0 + 0.5.
    const double middle = r.top + h / 2 + 0.5;
    canvas.Colour(0x6E6E6E);
    cairo_set_line_width(canvas.cr(), 1);
    cairo_move_to(canvas.cr(), r.left + kIconSize + 14, middle);
    cairo_line_to(canvas.cr(), r.right - 1, middle);
    cairo_stroke(canvas.cr());
    return;
  }
  const std::string text = entry ? entry->text : std::string();
  // Only the first tab splits: "Open\tCtrl+O" gives "Open" and "Ctrl+O". Without a tab, substr(0,
  // npos) keeps the whole text as the label.
  const std::size_t tab = text.find('\t');
  const std::string label = text.substr(0, tab);
  const std::string accelerator = tab == std::string::npos ? std::string() : text.substr(tab + 1);
  const std::uint32_t ink = grayed ? (0xFF000000 | AdjustColor(kButtonFace, -18, 0)) : 0xFFFFFFFF;
  // Made at the first draw that has text to place, then kept for later rows and draws.
  if (!measurer_) measurer_ = std::make_shared<ui::PangoTextMeasurer>();
  const ui::Font font{"Tahoma", PointsToPixels(8), (item.state & kStateDefault) != 0};
  DrawTextBox(canvas.cr(), label, font, plat::Rect{63, r.top, r.right, r.bottom}, ink, VAlign::Centre,
              *measurer_);
  if (!accelerator.empty()) {
    const ui::Size size = measurer_->Measure(accelerator, font);
    ui::DrawText(canvas.cr(), accelerator, font, r.right - 12 - size.w, r.top + (h - size.h) / 2, ink);
  }
  if (checked) {
    const std::uint32_t base = grayed ? kButtonFace : kHighlight;
    // Grayed is tested first, so a grayed row keeps its pale fill even when selected.
    const std::uint32_t fill = grayed     ? AdjustColor(base, 73, 0)
                               : selected ? AdjustColor(base, 50, -50)
                                          : AdjustColor(base, 70, -57);
    const int left = r.left + 1, right = r.left + itemHeight() - 2;
    canvas.Fill(left, r.top + 1, right - left, h - 2, fill);
    canvas.Frame(left, r.top + 1, right - left, h - 2, kHighlight);
    // With an icon, the tinted frame alone marks the entry as checked.
    if (!entry || !entry->icon) {
      canvas.Colour(0x000000);
      cairo_set_line_width(canvas.cr(), 2);
      const double cx = left + (right - left) / 2.0, cy = r.top + h / 2.0;
      cairo_move_to(canvas.cr(), cx - 6, cy);
      cairo_line_to(canvas.cr(), cx - 2, cy + 4);
      cairo_line_to(canvas.cr(), cx + 6, cy - 5);
      cairo_stroke(canvas.cr());
    }
  }
  if (entry && entry->icon && !grayed) {
    // Selecting an unchecked entry shifts its icon one pixel left and up, from offset (3, 1) to
    // (2, 0). A checked one stays still inside its frame.
    const bool lift = selected && !checked;
    canvas.Picture(*entry->icon, r.left + (lift ? 2 : 3), r.top + (lift ? 0 : 1), kIconSize, kIconSize);
  }
}

void IconMenu::Destroy() { items_.clear(); }

// Measures every row first, since the image needs its full height before drawing starts. selected
// counts separators too, and -1 highlights no row.
ui::Image IconMenu::Picture(int selected) {
  int height = 0;
  for (const Item& item : items_) {
    sswtl::MeasureItem m;
    m.itemId = item.id;
    m.separator = item.separator;
    MeasureItem(m);
    height += m.height;
  }
  // At least one pixel high, so an empty menu still yields an image.
  ui::Image picture(kItemWidth, std::max(1, height), 0xFF232323);
  int top = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& entry = items_[i];
    sswtl::MeasureItem m;
    m.itemId = entry.id;
    m.separator = entry.separator;
    MeasureItem(m);
    sswtl::DrawItem draw;
    draw.itemId = entry.id;
    draw.itemIndex = i;
    draw.separator = entry.separator;
    draw.rect = plat::Rect{0, top, kItemWidth, top + m.height};
    draw.state = entry.flags | (static_cast<int>(i) == selected ? unsigned{kStateSelected} : 0u);
    draw.canvas = &picture;
    DrawItem(draw);
    top += m.height;
  }
  return picture;
}

namespace {

// The layer's menu drawn with the icon menu's own items.
class IconMenuPainter : public ui::IMenuItemPainter {
 public:
  // Both arguments are held by reference and must outlive the painter; Track keeps them alive
  // until the popup returns.
  explicit IconMenuPainter(IconMenu& menu, const std::vector<unsigned>& flags) : menu_(menu), flags_(flags) {}
  ui::Size Measure(const ui::MenuItem& item) override {
    sswtl::MeasureItem measure;
    measure.itemId = item.id;
    measure.separator = item.separator;
    menu_.MeasureItem(measure);
    return ui::Size{measure.width, measure.height};
  }
  void Draw(const ui::MenuItem& item, const plat::Rect& rect, bool hot, ui::Image& image) override {
    sswtl::DrawItem draw;
    draw.itemId = item.id;
    draw.itemIndex = item.data;
    draw.separator = item.separator;
    draw.rect = rect;
    // The popup layer reports only whether a row is hot; the other state bits come from the flags
    // Track saved. at() throws on an index that Track did not hand out.
    draw.state = flags_.at(item.data) | (hot ? unsigned{kStateSelected} : 0u);
    draw.canvas = &image;
    menu_.DrawItem(draw);
  }

 private:
  IconMenu& menu_;
  const std::vector<unsigned>& flags_;
};

}  // namespace

int IconMenu::Track(ui::Point at) {
  std::vector<ui::MenuItem> items;
  std::vector<unsigned> flags;
  for (const Item& entry : items_) {
    ui::MenuItem item;
    item.id = entry.id;
    item.text = entry.text;
    item.separator = entry.separator;
    item.checked = (entry.flags & kStateChecked) != 0;
    item.isDefault = (entry.flags & kStateDefault) != 0;
    item.grayed = (entry.flags & kStateGrayed) != 0;
    // Read before the push below, so it equals the entry's place in items_: the third entry gets
    // 2. Separators push their flags too, which keeps both lists in step.
    item.data = flags.size();
    flags.push_back(entry.flags);
    items.push_back(std::move(item));
  }
  IconMenuPainter painter(*this, flags);
  return ui::TrackOwnerDrawnPopupMenu(items, at, owner_, painter);
}

}  // namespace sswtl
