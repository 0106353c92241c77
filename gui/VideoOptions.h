#pragma once
// Owner of the process-wide video settings. The first call (the GUI shell's,
// on the main thread during start-up) creates them with their defaults; they
// live until the process exits.

class VideoSettings;

class VideoOptions {
 public:
  static VideoSettings& Instance();
};
