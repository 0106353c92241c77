#pragma once
// Bases for the connections the transport's tests and benchmarks put in
// place of real ones. ConnectionDouble answers every call of a connection
// interface with nothing done, so that a double spells out only what it does
// differently; ForwardingConnection hands every call to a real connection,
// so that a double intercepts only the calls it watches.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "transport/ConnectTimeoutConnection.h"
#include "transport/Connection.h"
#include "transport/MuxConnection.h"
#include "transport/StreamConnection.h"

namespace transporttest {

namespace nt = norv::transport;

namespace detail {

// The calls an interface adds to Connection, each doing nothing.
template <class Interface>
class DoubleExtras : public Interface {};

template <>
class DoubleExtras<nt::NorvTransport::StreamConnection> : public nt::NorvTransport::StreamConnection {
 public:
  void ReadExactely(const nt::Buffer&, const nt::ReadCallback&) override {}
};

template <>
class DoubleExtras<nt::NorvTransport::MuxConnection> : public nt::NorvTransport::MuxConnection {
 public:
  void ReadExactely(const nt::Buffer&, const nt::ReadCallback&) override {}
  unsigned short GetChannelId() override { return 0; }
  std::shared_ptr<nt::NorvTransport::MuxControl> GetMuxControl() override { return nullptr; }
};

}  // namespace detail

// Interface is Connection, StreamConnection or MuxConnection. Reads and
// writes never complete, Connect never answers, the endpoints are empty, the
// connection stays open and clear to send is kept as set. Type, name, text
// and class of service are fixed at construction, since tests find a double
// in the log by its text.
template <class Interface>
class ConnectionDouble : public detail::DoubleExtras<Interface> {
 public:
  ConnectionDouble(nt::TransportType type, std::string name, std::string text,
                   nt::QosClass qos = nt::QOS_NORMAL)
      : type_(type), name_(std::move(name)), text_(std::move(text)), qos_(qos) {}

  void Close() override {}
  void Write(const nt::ConstBuffer&, const nt::WriteCallback&) override {}
  void Read(const nt::Buffer&, const nt::ReadCallback&) override {}
  std::string GetLocalEndpoint() override { return ""; }
  std::string GetRemoteEndpoint() override { return ""; }
  nt::TransportType GetType() override { return type_; }
  std::string GetName() override { return name_; }
  std::string ToString() override { return text_; }
  nt::QosClass GetQos() override { return qos_; }
  bool IsOpen() override { return true; }
  void Connect(const std::string&, unsigned short, const nt::ConnectCallback&) override {}
  bool IsClearToSend() override { return clearToSend_; }
  void SetClearToSend(bool clear) override { clearToSend_ = clear; }

 private:
  nt::TransportType type_;
  std::string name_;
  std::string text_;
  nt::QosClass qos_;
  // Only the pipeline thread touches it, as with a real server connection.
  bool clearToSend_ = true;
};

// A channel's connection: only what the engine asks of it. It reaches its
// MUX control through a weak pointer (GetMuxControl throws once that is
// gone); closing it only marks it closed.
template <class Control>
class ChannelDouble : public ConnectionDouble<nt::NorvTransport::MuxConnection> {
 public:
  ChannelDouble(std::weak_ptr<Control> control, unsigned short id, nt::QosClass qos, std::string text)
      : ConnectionDouble(nt::TRANSPORT_MUX, "MUX", std::move(text), qos), control_(std::move(control)), id_(id) {}
  unsigned short GetChannelId() override { return id_; }
  std::shared_ptr<nt::NorvTransport::MuxControl> GetMuxControl() override {
    std::shared_ptr<Control> control = control_.lock();
    if (!control) throw std::runtime_error("MUX control gone");
    return control;
  }
  void Close() override { open_ = false; }
  bool IsOpen() override { return open_; }

 private:
  std::weak_ptr<Control> control_;
  unsigned short id_;
  std::atomic<bool> open_{true};
};

// A server connection that is the real one in every call but those a
// subclass overrides.
class ForwardingConnection : public nt::NorvTransport::ConnectTimeoutConnection {
 public:
  using Real = std::shared_ptr<nt::NorvTransport::ConnectTimeoutConnection>;
  explicit ForwardingConnection(Real real) : real_(std::move(real)) {}

  void ConnectWithTimeout(const std::string& host, unsigned short port, const nt::ConnectCallback& callback,
                          unsigned int timeout) override {
    real_->ConnectWithTimeout(host, port, callback, timeout);
  }
  void AbortConnect() override { real_->AbortConnect(); }
  void CancelConnectTimeout() override { real_->CancelConnectTimeout(); }
  void Close() override { real_->Close(); }
  void Write(const nt::ConstBuffer& b, const nt::WriteCallback& c) override { real_->Write(b, c); }
  void Read(const nt::Buffer& b, const nt::ReadCallback& c) override { real_->Read(b, c); }
  std::string GetLocalEndpoint() override { return real_->GetLocalEndpoint(); }
  std::string GetRemoteEndpoint() override { return real_->GetRemoteEndpoint(); }
  nt::TransportType GetType() override { return real_->GetType(); }
  std::string GetName() override { return real_->GetName(); }
  std::string ToString() override { return real_->ToString(); }
  nt::QosClass GetQos() override { return real_->GetQos(); }
  bool IsOpen() override { return real_->IsOpen(); }
  void Connect(const std::string& h, unsigned short p, const nt::ConnectCallback& c) override {
    real_->Connect(h, p, c);
  }
  bool IsClearToSend() override { return real_->IsClearToSend(); }
  void SetClearToSend(bool clear) override { real_->SetClearToSend(clear); }

 protected:
  const Real& real() const { return real_; }

 private:
  Real real_;
};

}  // namespace transporttest
