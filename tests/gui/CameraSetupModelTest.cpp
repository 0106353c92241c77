// The camera dialog's rules: which rows it fills and selects, what it
// stores, and what OK, Cancel and Refresh ask of the video controller.

#include <gtest/gtest.h>

#include <memory>

#include "gui/CameraSetupModel.h"
#include "gui/RecordingVideoController.h"
#include "video/CameraInfo.h"

namespace {

using Calls = std::vector<std::string>;

// Builds a new list on each call, so no test shares one with another. The last number of each mode
// is the id passed on when switching; the ids are neither in order nor equal to a row, so a mix-up
// of id and position shows in the results.
std::shared_ptr<const IGUI::CameraList> TwoCameras() {
  auto list = std::make_shared<IGUI::CameraList>();
  list->push_back({11, "Front", "usb-1", {{320, 240, 15, 5}, {640, 480, 30, 7}}});
  // Modes 9 and 8 give the same row text, 640 x 480 (30 fps), at rows 1 and 3 once Auto has taken
  // row 0. Mode 4 sits between them at row 2.
  list->push_back({12, "Desk", "usb-2", {{640, 480, 30, 9}, {1280, 720, 30, 4}, {640, 480, 30, 8}}});
  return list;
}

// One stored state, the rows that filling must select for it, and the calls that filling must make
// on the controller.
struct FillCase {
  const char* name;
  RecordingVideoController::State stored;
  int cameraRow;
  int resolutionRow;
  Calls written;  // what filling stores
};
void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

// The arguments are the stored camera position, the stored mode id, and the name and id that
// identify the camera. Name and id decide; the position only serves when they match no camera in
// the list.
RecordingVideoController::State Stored(int camera, int mode, std::string name, std::string id) {
  RecordingVideoController::State s;
  s.cameraSelection = camera;
  s.resolutionSelection = mode;
  s.cameraName = std::move(name);
  s.cameraId = std::move(id);
  // Matches no row text, so the last check of the fill test holds only if filling has replaced it.
  s.cameraResolution = "stored text";
  return s;
}

// In the first case position 0 is stored, but Desk with usb-2 is found at row 1, and its mode 4 is
// the second mode, so row 2 after Auto. The camera is unchanged, so only the resolution is
// written. In the second case nothing matches and position 5 is cut to the last row, 1; a stored
// -1 becomes 0 in the third.
const FillCase kFillCases[] = {
    {"StoredSecondCameraMatches", Stored(0, 4, "Desk", "usb-2"), 1, 2, {"SetCameraResolution 1280 x 720 (30 fps)"}},
    {"StoredCameraGoneClampsTheIndex", Stored(5, -1, "Old", "usb-9"), 1, 0,
     {"SetCameraNameAndId Desk usb-2", "SetCameraResolution Auto"}},
    {"NothingStoredTakesTheFirst", Stored(-1, -1, "", ""), 0, 0,
     {"SetCameraNameAndId Front usb-1", "SetCameraResolution Auto"}},
    {"SameNameOtherIdIsAnotherCamera", Stored(0, 7, "Desk", "usb-7"), 0, 2,
     {"SetCameraNameAndId Front usb-1", "SetCameraResolution 640 x 480 (30 fps)"}},
    // A mode number the camera lacks must not be taken as a position.
    {"UnknownModeFallsBackToAuto", Stored(0, 1, "Front", "usb-1"), 0, 0, {"SetCameraResolution Auto"}},
    {"ModeBeyondTheListFallsBackToAuto", Stored(0, 99, "Front", "usb-1"), 0, 0, {"SetCameraResolution Auto"}},
};

class CameraSetupFillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(CameraSetupFillTest, SelectsAndStoresTheSameRecord) {
  const FillCase& c = GetParam();
  auto video = std::make_shared<RecordingVideoController>();
  // Set must come before Fill, which reads this state. It adds nothing to the recorded calls, so
  // the later comparison sees only what filling wrote.
  video->Set(c.stored);
  CameraSetupModel model(video, TwoCameras(), 0);
  model.Fill();

  EXPECT_EQ((std::vector<std::string>{"Front", "Desk"}), model.cameraRows());
  EXPECT_EQ(c.cameraRow, model.cameraRow());
  EXPECT_EQ(c.resolutionRow, model.resolutionRow());
  EXPECT_TRUE(model.resolutionEnabled());
  EXPECT_EQ(c.written, video->Calls());
  // The stored text names the selected row.
  EXPECT_EQ(model.resolutionRows().at(model.resolutionRow()), video->Get().cameraResolution);
}

INSTANTIATE_TEST_SUITE_P(Rules, CameraSetupFillTest, ::testing::ValuesIn(kFillCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraSetupModelTest, ResolutionRowsAreAutoThenEveryMode) {
  auto video = std::make_shared<RecordingVideoController>();
  CameraSetupModel model(video, TwoCameras(), 0);
  model.Fill();
  // With nothing stored the first camera is selected, and mode n of its list stands at row n + 1.
  EXPECT_EQ((std::vector<std::string>{"Auto", "320 x 240 (15 fps)", "640 x 480 (30 fps)"}), model.resolutionRows());
}

TEST(CameraSetupModelTest, NoCameraShowsOneRowAndOkOnlyCloses) {
  // A null list and an empty one must behave alike, so both go through the same steps.
  for (auto list : {std::shared_ptr<const IGUI::CameraList>(), std::make_shared<const IGUI::CameraList>()}) {
    auto video = std::make_shared<RecordingVideoController>();
    CameraSetupModel model(video, list, 3);
    model.Fill();
    EXPECT_EQ((std::vector<std::string>{"No camera found"}), model.cameraRows());
    EXPECT_EQ(0, model.cameraRow());
    EXPECT_FALSE(model.resolutionEnabled());
    EXPECT_TRUE(model.resolutionRows().empty());
    model.SelectCamera(0);  // the placeholder row is not a camera
    model.Ok();
    // Covers Fill as well as Ok: with no camera, neither may overwrite what is stored.
    EXPECT_EQ(Calls{}, video->Calls());
  }
}

TEST(CameraSetupModelTest, WithoutVideoControllerTheBoxesStayEmpty) {
  CameraSetupModel model(nullptr, TwoCameras(), 0);
  model.Fill();
  EXPECT_TRUE(model.cameraRows().empty());
  // No row at all, hence -1. This differs from an empty camera list, where a placeholder row
  // exists and row 0 is selected.
  EXPECT_EQ(-1, model.cameraRow());
  model.Ok();
  model.Cancel();
  model.Refresh();  // nothing to call, nothing breaks
}

TEST(CameraSetupModelTest, ChangingTheCameraResetsTheResolutionToAuto) {
  auto video = std::make_shared<RecordingVideoController>();
  video->Set(Stored(0, 7, "Front", "usb-1"));
  CameraSetupModel model(video, TwoCameras(), 0);
  model.Fill();
  ASSERT_EQ(2, model.resolutionRow());
  // Filling has already written the resolution; dropping that leaves only what the camera change
  // causes.
  video->ClearCalls();

  model.SelectCamera(1);
  EXPECT_EQ(1, model.cameraRow());
  EXPECT_EQ(0, model.resolutionRow());
  // Auto plus the three modes of Desk; the repeated format keeps a row of its own.
  EXPECT_EQ(4u, model.resolutionRows().size());
  // Changing the camera stores the new resolution at once, but the camera's name and id are not
  // written until Ok.
  EXPECT_EQ(Calls{"SetCameraResolution Auto"}, video->Calls());
}

struct OkCase {
  const char* name;
  int cameraRow;
  int resolutionRow;
  Calls calls;
};
void PrintTo(const OkCase& c, std::ostream* out) { *out << c.name; }

// The last call carries the camera row, the mode id, the number given to the model's constructor
// (6 here) and -1. In the third case row 3 is mode 8, but its text is looked up from the start of
// the list and finds mode 9 first.
const OkCase kOkCases[] = {
    {"AutoAsksForModeMinusOne", 0, 0,
     {"SetCameraNameAndId Front usb-1", "SetCameraResolution Auto", "PluginSetCameraAsync 0 -1 6 -1"}},
    {"ModeRowStoresItsTextAndPassesItsId", 0, 2,
     {"SetCameraNameAndId Front usb-1", "SetCameraResolution 640 x 480 (30 fps)", "PluginSetCameraAsync 0 7 6 -1"}},
    // The Desk camera lists 640 x 480 (30 fps) twice: the first mode counts.
    {"RepeatedFormatTakesTheFirstMode", 1, 3,
     {"SetCameraNameAndId Desk usb-2", "SetCameraResolution 640 x 480 (30 fps)", "PluginSetCameraAsync 1 9 6 -1"}},
};

class CameraSetupOkTest : public ::testing::TestWithParam<OkCase> {};

TEST_P(CameraSetupOkTest, StoresTheChoiceAndSwitches) {
  const OkCase& c = GetParam();
  auto video = std::make_shared<RecordingVideoController>();
  CameraSetupModel model(video, TwoCameras(), 6);
  model.Fill();
  // The camera has to be chosen before the resolution, because choosing a camera refills the
  // resolution rows and sets them back to Auto.
  model.SelectCamera(c.cameraRow);
  model.SelectResolution(c.resolutionRow);
  video->ClearCalls();
  model.Ok();
  EXPECT_EQ(c.calls, video->Calls());
}

INSTANTIATE_TEST_SUITE_P(Rows, CameraSetupOkTest, ::testing::ValuesIn(kOkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraSetupModelTest, RowsOutsideTheListAreIgnored) {
  auto video = std::make_shared<RecordingVideoController>();
  CameraSetupModel model(video, TwoCameras(), 0);
  model.Fill();
  // Rows 0 and 1 exist, so 2 is the first one past the end. For the resolution, Auto and two modes
  // make 3 the first one past the end.
  model.SelectCamera(2);
  model.SelectCamera(-1);
  model.SelectResolution(3);
  EXPECT_EQ(0, model.cameraRow());
  EXPECT_EQ(0, model.resolutionRow());
}

TEST(CameraSetupModelTest, CancelAndRefreshAskTheVideoController) {
  auto video = std::make_shared<RecordingVideoController>();
  CameraSetupModel model(video, TwoCameras(), 4);
  // Neither call needs a Fill first. The constructor's number, 4, comes back in the cancel call,
  // while refreshing does not pass it.
  model.Refresh();
  model.Cancel();
  EXPECT_EQ((Calls{"EnumCamerasAsync -1", "PluginSetCameraCancelAsync 4 -1"}), video->Calls());
}

TEST(CameraSetupModelTest, NewListRefillsAndKeepsItAlive) {
  auto video = std::make_shared<RecordingVideoController>();
  CameraSetupModel model(video, std::make_shared<const IGUI::CameraList>(), 0);
  model.Fill();
  ASSERT_EQ(std::vector<std::string>{"No camera found"}, model.cameraRows());

  // Observes the list without keeping it alive, so it tells whether the model still holds a
  // reference.
  std::weak_ptr<const IGUI::CameraList> watch;
  {
    auto fresh = TwoCameras();
    watch = fresh;
    model.SetCameras(fresh);
  }
  // The sender let go; the dialog's reference keeps the list.
  ASSERT_FALSE(watch.expired());
  // SetCameras has refilled the rows by itself; no second Fill is needed.
  EXPECT_EQ((std::vector<std::string>{"Front", "Desk"}), model.cameraRows());
  EXPECT_TRUE(model.resolutionEnabled());

  model.SetCameras(std::make_shared<const IGUI::CameraList>());
  // Taking a new list drops the old one, which also shows that the model kept no second reference
  // to it.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
