#pragma once
// A viewer of a reflector, in process, as a model of what a real one shows:
// it is the peer of a viewer slot, keeps what the reflector sends, reads
// each update once its completion comes (the update is then whole), holds
// the picture in the framebuffer's own format and asks again after every
// update. What it cannot read, or a picture that differs from the
// framebuffer once nothing more is owed, is a fault. It may ask for another
// pixel format: in true colour each component must then be the
// framebuffer's scaled and rounded to the format's maximum; in a colour map
// (from the reflector's SetColourMapEntries) the colour shown must be the
// map's nearest to the framebuffer's. Used by the tests and by the fuzz
// targets (no test framework here).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reflector/FbRect.h"
#include "reflector/PixelFormat.h"
#include "tests/reflector/EncodedStreamReader.h"
#include "vnc_server/IParticipant.h"

class IReflectorSlot;
class Reflector;

namespace testsupport {

class ModelViewer : public IParticipant, public std::enable_shared_from_this<ModelViewer> {
 public:
  // encodings: what the viewer lists in SetEncodings.
  explicit ModelViewer(std::vector<std::int32_t> encodings);

  // Connects to the reflector through the handshake, lists the encodings
  // and asks for the whole screen.
  void Connect(Reflector& reflector);
  // Lists other encodings (the viewer may switch at any time).
  void SetEncodings(std::vector<std::int32_t> encodings);
  // Sends raw bytes as the viewer, e.g. a request.
  void SendBytes(const std::vector<std::uint8_t>& bytes);
  void Request(bool incremental);
  // Sends SetPixelFormat (format as the viewer writes it: a clear
  // true-colour flag asks for a colour map) and asks for the whole picture.
  // What the reflector sends from then on is read in the new format, and the
  // picture starts black in it; an update that was open then and goes on
  // after it is a fault.
  void SetPixelFormat(const PIXEL_FORMAT& format);
  // Runs the completions the reflector handed over, reading each update
  // first and asking again after it, until none is left.
  void Serve();
  // Empty while the stream was readable and the picture equals the
  // framebuffer (its size too, for a viewer that always took size
  // changes); else the first fault.
  // Pixels in unsettled (a rectangle the host has not finished sending,
  // decoded into the framebuffer as it comes) are not compared.
  std::string Check(Reflector& reflector, const FB_RECT* unsettled = nullptr);
  const std::string& fault() const { return fault_; }
  void Close();

  void Send(const void* bytes, std::size_t length, Completion completion) override;
  void Run(std::function<void()> function) override { function(); }
  std::string GetToken() override { return "Model Viewer"; }

 private:
  bool ReadMessages();
  // Rectangles from formatSwitch on (but the LastRect marker) are a fault.
  bool ReadUpdate(std::size_t* at, std::size_t formatSwitch);
  bool ReadColourMap(std::size_t* at);
  // Empty when the pixel at x,y shows the framebuffer's colour held.
  std::string CheckPixel(int x, int y, std::uint32_t held) const;
  bool Fail(const std::string& why);

  std::vector<std::int32_t> encodings_;
  std::shared_ptr<IReflectorSlot> slot_;
  std::vector<std::uint8_t> received_;
  std::vector<Completion> completions_;
  std::unique_ptr<EncodedStreamReader> reader_;
  std::string fault_;
  bool connected_ = false;
  bool ownFormat_ = true;  // the framebuffer's own format, as ServerInit said
  // Formats asked for, by the offset in received_ from which they hold.
  std::vector<std::pair<std::size_t, PIXEL_FORMAT>> formatSwitches_;
  // Entries set by the reflector, 16 bits per component; none yet: empty.
  std::vector<std::array<std::uint16_t, 3>> colourMap_;
  bool alwaysDesktopSize_;
};

}  // namespace testsupport
