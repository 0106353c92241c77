#pragma once
// The facts about the machine that start-up writes into the log as one
// line: processor, screens, operating system, memory. A plain record; any
// thread may use its own copy.

#include <cstdint>
#include <exception>
#include <string>

struct InterestingSystemInformation {
  class Fail : public std::exception {
   public:
    explicit Fail(const char* message) : message_(message ? message : "") {}
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_;
  };

  std::string processorName;
  int numberOfProcessors = 0;
  int archCode = 0;  // 0 Unknown, 1 x86, 2 IA64, 3 AMD64
  int archBits = 0;
  int processorMhz = 0;

  std::uint64_t totalPhysicalMemory = 0;
  int memoryLoad = 0;

  std::string osText;
  int osFamily = 0;  // 0 Unknown .. 5 "2008 Server"; always 0 here
  int osBits = 0;

  // The desktop's facts; the line says "unknown" for them while
  // desktopKnown is false (no display answered) rather than a made-up 0.
  bool desktopKnown = false;
  bool slowMachine = false;
  int monitors = 0;
  int virtualScreenWidth = 0;
  int virtualScreenHeight = 0;

  // Fills every field from the running system. The processor name and clock
  // come from the registry store when it has them, else from /proc/cpuinfo;
  // the desktop's facts from the RandR monitors of $DISPLAY, the display the
  // client runs on. Throws Fail("GetVersionEx() failed.") when the system
  // can't be named.
  void Collect();
  std::string Describe() const;

  static const char* ArchName(int code);
  static const char* OsFamilyName(int family);
};
