/*
 * Fetches the people who can take remote control and turns the user's pick into a request.
 * FillList asks for the list and returns; Shared::Take later builds the rows from the answer,
 * stores them and posts a message to the bar. ShowControllerList then copies the rows into the
 * open click's list, and OnItemSelected acts on the chosen one. The rows and the bar's window id
 * are guarded by the mutex in Shared.
 */
#include "gui/ControllerDropdownBtn.h"

#include <algorithm>
#include <vector>

#include "gui/fancygui/DropDownList.h"

namespace sswtl {
namespace {

constexpr int kMinimumListWidth = 176;
constexpr int kFieldX = 269;

// Splits at line feeds and drops empty lines: "Ann\n\nBob" gives Ann and Bob. The last line needs
// no line feed, since a failed find is clamped to the text's end, and the step past it ends the
// loop.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

// What the pending answer and the button share: the answer may come on the
// I/O thread after the button is gone.
struct WtlFancyGui::ControllerDropdownBtn::Shared {
  std::mutex mutex;  // guards all below
  Rows rows;
  plat::ui::WindowId bar = 0;  // 0 once the bar is going
  std::intptr_t button = 0;    // the address the bar checks the message against
  std::function<std::string()> displayedName;

  // Locks twice, with the name lookup between: first to copy the callback, then to store the rows
  // and read where to post. After Detach the window is 0 and no message is posted.
  void Take(const IGuiController::ControllerListReply& reply) {
    std::function<std::string()> name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      name = displayedName;
    }
    // Called outside the lock: the Gui takes its own lock.
    const std::string own = name ? name() : std::string();
    plat::ui::WindowId window = 0;
    std::intptr_t self = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rows = BuildRows(reply, own);
      window = bar;
      self = button;
    }
    if (!window) return;
    plat::ui::Message ready;
    ready.id = kMsgControllerList;
    ready.lparam = self;
    plat::ui::Post(window, std::move(ready));
  }
};

// The bar must already have its window, as the id is copied once here; with 0, Take would never
// post. The name callback is copied as well, so Take needs no access to the bar.
WtlFancyGui::ControllerDropdownBtn::ControllerDropdownBtn(WtlFancyGui* bar, const int* displayList)
    : DropdownButton(bar, kFieldNormal, kFieldHover, kFieldPressed, 0, kFieldX, 0, displayList, kListIcon,
                     kMinimumListWidth),
      bar_(bar),
      shared_(std::make_shared<Shared>()) {
  shared_->bar = bar->window();
  shared_->button = reinterpret_cast<std::intptr_t>(this);
  shared_->displayedName = bar->services().displayedName;
}

WtlFancyGui::ControllerDropdownBtn::~ControllerDropdownBtn() { Detach(); }

// Clears the window id and keeps the rows. Calling it again does no harm, so the bar may detach
// before the destructor does.
void WtlFancyGui::ControllerDropdownBtn::Detach() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->bar = 0;
}

WtlFancyGui::ControllerDropdownBtn::Rows WtlFancyGui::ControllerDropdownBtn::BuildRows(
    const IGuiController::ControllerListReply& reply, const std::string& own) {
  Rows rows;
  // Keys run on from attendees to hosts, and the map keeps that order: two attendees and one host
  // get 2, 3 and 4. A skipped sharer uses up no key.
  int key = kFirstPersonKey;
  for (const std::string& line : Lines(reply.attendees)) {
    if (line == reply.sharer) continue;
    rows[key++] = std::make_shared<ControllerItem>(line, line == own, false, line, false);
  }
  for (const std::string& line : Lines(reply.hosts)) {
    if (line == reply.sharer) continue;
    // The suffix is for display; the check mark and later requests use the plain name.
    rows[key++] = std::make_shared<ControllerItem>(line + " (Host)", line == own, true, line, false);
  }
  if (rows.empty()) {
    rows[key] = std::make_shared<ControllerItem>("There are no web attendees", false, false, std::string(), true);
  }
  return rows;
}

void WtlFancyGui::ControllerDropdownBtn::FillList(std::shared_ptr<DropDownList> /*list*/) {
  const std::shared_ptr<IGuiController>& controller = bar_->services().controller;
  if (!controller) return;
  // A weak reference, so a waiting request doesn't keep the block alive: once the button is gone,
  // lock() fails and the answer is dropped.
  std::weak_ptr<Shared> shared = shared_;
  controller->RequestControllerList([shared](const IGuiController::ControllerListReply& reply) {
    if (auto rows = shared.lock()) rows->Take(reply);
  });
}

void WtlFancyGui::ControllerDropdownBtn::OnControllerList(const IGuiController::ControllerListReply* reply) {
  // A null reply leaves the earlier rows in place and posts nothing.
  if (reply) shared_->Take(*reply);
}

WtlFancyGui::ControllerDropdownBtn::Rows WtlFancyGui::ControllerDropdownBtn::CopyRows() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->rows;
}

void WtlFancyGui::ControllerDropdownBtn::ShowControllerList() {
  std::shared_ptr<DropDownList> current = list;
  // The answer may find no list to fill, and then nothing is shown.
  if (!current) return;
  const auto& hasController = bar_->services().hasController;
  if (hasController && hasController()) {
    current->AddItem(kStopRemoteControlKey, std::make_shared<Item>("Stop Remote Control", false, false));
  }
  for (auto& row : CopyRows()) current->AddItem(row.first, row.second);
  ShowList();
}

void WtlFancyGui::ControllerDropdownBtn::OnItemSelected(std::shared_ptr<Item> item, int key) {
  const std::shared_ptr<IGuiController>& controller = bar_->services().controller;
  if (!controller) return;
  // Tested before the cast, because this row is a plain Item and would come out null as a
  // ControllerItem.
  if (key == kStopRemoteControlKey) {
    controller->RequestDisableRemoteControl();
    return;
  }
  auto person = std::dynamic_pointer_cast<ControllerItem>(item);
  if (!person || person->isPlaceholder) return;
  const auto& displayedName = bar_->services().displayedName;
  // The person already shown as controller is not requested again.
  if (displayedName && person->name == displayedName()) return;
  controller->SetRemoteController(person->name);
}

}  // namespace sswtl
