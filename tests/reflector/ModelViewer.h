#pragma once
// A viewer of a reflector, in process, as a model of what a real one shows:
// it is the peer of a viewer slot, keeps what the reflector sends, reads
// each update once its completion comes (the update is then whole), holds
// the picture in the framebuffer's own format and asks again after every
// update. What it cannot read, or a picture that differs from the
// framebuffer once nothing more is owed, is a fault. Used by the tests and
// by the fuzz targets (no test framework here).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reflector/FbRect.h"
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
  bool ReadUpdate(std::size_t* at);
  bool Fail(const std::string& why);

  std::vector<std::int32_t> encodings_;
  std::shared_ptr<IReflectorSlot> slot_;
  std::vector<std::uint8_t> received_;
  std::vector<Completion> completions_;
  std::unique_ptr<EncodedStreamReader> reader_;
  std::string fault_;
  bool connected_ = false;
  bool alwaysDesktopSize_;
};

}  // namespace testsupport
