// Files: bad files refused, a file played to the speaker (scaled, looped,
// stopped), a file sent in place of the microphone or mixed with it, and
// the playout and the microphone recorded (soxi checks the WAV files).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ToolOutput.h"
#include "log/LogFunctions.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "voice_engine/AudioDecoder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/WavFileReader.h"

namespace voicetest {
namespace {

std::vector<int16_t> Sine(double hz, int rate, double seconds, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return out;
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                              static_cast<std::streamsize>(samples.size() * 2));
}

// The amplitude of one frequency in the samples (a single DFT bin).
double Amplitude(const int16_t* samples, size_t count, double hz, int rate) {
  double re = 0, im = 0;
  for (size_t i = 0; i < count; ++i) {
    re += samples[i] * std::cos(2 * M_PI * hz * double(i) / rate);
    im += samples[i] * std::sin(2 * M_PI * hz * double(i) / rate);
  }
  return 2 * std::sqrt(re * re + im * im) / double(count);
}

class FileTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The microphone: 1 kHz at 8000 for 10 s.
    ASSERT_TRUE(WriteTone(dir.File("mic_in.wav"), 1000, 10, 8000));
    const std::string in = dir.File("mic_in.wav"), out = dir.File("device_out.wav");
    SetUpEngine([in, out] { return std::make_unique<norv::voice::FileAudioDevice>(in, out); });
    file = webrtc::VoEFile::GetInterface(engine);
  }
  void TearDown() override {
    if (file) file->Release();
    EngineFixture::TearDown();
  }
  // What the file device played, once the engine let go of it.
  std::vector<int16_t> Played() {
    base->Terminate();
    norv::voice::WavFileReader reader;
    EXPECT_TRUE(reader.Open(dir.File("device_out.wav")));
    return reader.samples();
  }
  webrtc::VoEFile* file = nullptr;
  testsupport::TempDir dir;
};

struct BadFile {
  const char* name;
  std::string bytes;
  webrtc::FileFormats format;
  float scale;
  int error;
};

std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Wav(uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits, const std::string& data) {
  return "RIFF" + Le(uint32_t(36 + data.size()), 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(channels, 2) +
         Le(rate, 4) + Le(rate * align, 4) + Le(align, 2) + Le(bits, 2) + "data" + Le(uint32_t(data.size()), 4) + data;
}

TEST_F(FileTest, BadFilesAreRefused) {
  const std::string good = Wav(1, 16000, 2, 16, std::string(3200, '\1'));
  const BadFile rows[] = {
      {"not_riff", "RIFX" + good.substr(4), webrtc::kFileFormatWavFile, 1.0f, webrtc::kVoEFileError},
      {"truncated_header", good.substr(0, 30), webrtc::kFileFormatWavFile, 1.0f, webrtc::kVoEFileError},
      {"chunk_past_end", good.substr(0, 16) + Le(400, 4) + good.substr(20, 30), webrtc::kFileFormatWavFile, 1.0f,
       webrtc::kVoEFileError},
      {"wrong_block_align", Wav(1, 16000, 4, 16, std::string(3200, '\1')), webrtc::kFileFormatWavFile, 1.0f,
       webrtc::kVoEFileError},
      {"eight_bit", Wav(1, 16000, 1, 8, std::string(3200, '\1')), webrtc::kFileFormatWavFile, 1.0f,
       webrtc::kVoEFileError},
      {"rate_not_converted", Wav(1, 44100, 2, 16, std::string(3200, '\1')), webrtc::kFileFormatWavFile, 1.0f,
       webrtc::kVoEFileError},
      {"no_samples", Wav(1, 16000, 2, 16, ""), webrtc::kFileFormatWavFile, 1.0f, webrtc::kVoEFileError},
      {"raw_odd_length", std::string(3201, '\1'), webrtc::kFileFormatPcm16kHzFile, 1.0f, webrtc::kVoEFileError},
      {"raw_empty", "", webrtc::kFileFormatPcm16kHzFile, 1.0f, webrtc::kVoEFileError},
      {"negative_scale", good, webrtc::kFileFormatWavFile, -1.0f, webrtc::kVoEInvalidArgument},
      {"compressed_format", good, webrtc::kFileFormatCompressedFile, 1.0f, webrtc::kVoEInvalidArgument},
  };
  const int ch = base->CreateChannel();
  for (const BadFile& row : rows) {
    const std::string path = dir.Write(std::string(row.name) + ".bin", row.bytes);
    EXPECT_EQ(-1, file->StartPlayingFileLocally(ch, path.c_str(), false, row.format, row.scale)) << row.name;
    EXPECT_EQ(row.error, base->LastError()) << row.name;
    EXPECT_EQ(-1, file->StartPlayingFileAsMicrophone(ch, path.c_str(), false, false, row.format, row.scale))
        << row.name;
    EXPECT_EQ(row.error, base->LastError()) << row.name;
    EXPECT_EQ(0, file->IsPlayingFileLocally(ch));
  }
  EXPECT_EQ(-1, file->StartPlayingFileLocally(ch, dir.File("missing.wav").c_str(), false,
                                              webrtc::kFileFormatWavFile));
  EXPECT_EQ(webrtc::kVoEFileError, base->LastError());
  // The good file plays.
  const std::string path = dir.Write("good.wav", good);
  EXPECT_EQ(0, file->StartPlayingFileLocally(ch, path.c_str(), false, webrtc::kFileFormatWavFile));
  EXPECT_EQ(1, file->IsPlayingFileLocally(ch));
  EXPECT_EQ(-1, file->IsPlayingFileLocally(ch + 1));
}

// A 16 kHz WAV of 600 Hz, 0.5 s, played at half scale: the speaker gets
// 600 Hz at half the level for 0.5 s, then the file is done.
TEST_F(FileTest, LocalFilePlaysScaledUntilItEnds) {
  norv::voice::WavFileWriter writer;
  ASSERT_TRUE(writer.Open(dir.File("local.wav"), 16000));
  const auto tone = Sine(600, 16000, 0.5, 10000);
  ASSERT_TRUE(writer.Write(tone.data(), tone.size()));
  writer.Close();
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartPlayout(ch));
  ASSERT_EQ(0, file->StartPlayingFileLocally(ch, dir.File("local.wav").c_str(), false, webrtc::kFileFormatWavFile,
                                             0.5f));
  for (int i = 0; i < 40; ++i) clock->AdvanceMs(10);
  EXPECT_EQ(1, file->IsPlayingFileLocally(ch));
  for (int i = 0; i < 20; ++i) clock->AdvanceMs(10);
  EXPECT_EQ(0, file->IsPlayingFileLocally(ch));
  // Looping keeps it going until stopped.
  ASSERT_EQ(0, file->StartPlayingFileLocally(ch, dir.File("local.wav").c_str(), true, webrtc::kFileFormatWavFile));
  for (int i = 0; i < 120; ++i) clock->AdvanceMs(10);
  EXPECT_EQ(1, file->IsPlayingFileLocally(ch));
  ASSERT_EQ(0, file->StopPlayingFileLocally(ch));
  EXPECT_EQ(0, file->IsPlayingFileLocally(ch));
  clock->AdvanceMs(100);

  const auto played = Played();
  ASSERT_GE(played.size(), size_t(48000 * 1.8));
  // The first 0.5 s: 600 Hz at 5000; the next 0.1 s: nothing.
  EXPECT_NEAR(5000, Amplitude(played.data() + 4800, 19200, 600, 48000), 150);
  EXPECT_LT(Amplitude(played.data() + 24000 + 960, 3840, 600, 48000), 50);
  // Looped at full scale, without a gap at the seam.
  EXPECT_NEAR(10000, Amplitude(played.data() + 28800 + 4800, 48000, 600, 48000), 400);
  // After the stop, silence.
  const size_t end = played.size() - 2400;
  EXPECT_LT(Amplitude(played.data() + end, 2400, 600, 48000), 50);
}

// A raw 16 kHz file of 600 Hz as the microphone of a PCMU channel; the far
// end decodes what it got.
TEST_F(FileTest, FileAsMicrophoneReplacesOrMixes) {
  WriteRaw(dir.File("speech.pcm"), Sine(600, 16000, 5, 6000));
  struct Row {
    bool mix;
    double expect600, expect1000;
  };
  // The scaling is the file's: the microphone keeps its level.
  for (const Row row : {Row{false, 6000 * 0.5, 0}, Row{true, 6000 * 0.5, 8000}}) {
    SCOPED_TRACE(row.mix ? "mixed" : "replaced");
    const size_t before = transport.rtp().size();
    const int ch = SendingChannel(0);
    ASSERT_EQ(0, file->StartPlayingFileAsMicrophone(ch, dir.File("speech.pcm").c_str(), false, row.mix,
                                                    webrtc::kFileFormatPcm16kHzFile, 0.5f));
    EXPECT_EQ(1, file->IsPlayingFileAsMicrophone(ch));
    for (int i = 0; i < 50; ++i) clock->AdvanceMs(20);
    ASSERT_EQ(0, base->StopSend(ch));
    auto decoder = norv::voice::AudioDecoder::Make(*norv::voice::CodecList::ByPayloadType(0));
    std::vector<int16_t> heard;
    const auto packets = transport.rtp();
    for (size_t i = before + 10; i < packets.size(); ++i) {
      int16_t out[norv::voice::AudioDecoder::kMaxSamples];
      const int n = decoder->Decode(packets[i].data() + 12, packets[i].size() - 12, out);
      ASSERT_GT(n, 0);
      heard.insert(heard.end(), out, out + n);
    }
    ASSERT_GE(heard.size(), size_t(8000 * 0.5));
    EXPECT_NEAR(row.expect600, Amplitude(heard.data(), heard.size(), 600, 8000), 300);
    EXPECT_NEAR(row.expect1000, Amplitude(heard.data(), heard.size(), 1000, 8000), 300);
    ASSERT_EQ(0, file->StopPlayingFileAsMicrophone(ch));
    EXPECT_EQ(0, file->IsPlayingFileAsMicrophone(ch));
    ASSERT_EQ(0, network->DeRegisterExternalTransport(ch));
  }
}

std::string Soxi(const std::string& option, const std::string& path) {
  std::string text = OutputToEnd({"soxi", option, path});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Two seconds of a call: the playout (the local file) and the microphone
// recorded as L16 at 16 kHz, and headerless; the size limit holds.
TEST_F(FileTest, RecordingsAreWavFilesOfTheCall) {
  WriteRaw(dir.File("far.pcm"), Sine(600, 16000, 5, 6000));
  const int ch = SendingChannel(0);
  ASSERT_EQ(0, base->StartPlayout(ch));
  ASSERT_EQ(0, file->StartPlayingFileLocally(ch, dir.File("far.pcm").c_str(), true,
                                             webrtc::kFileFormatPcm16kHzFile));
  webrtc::CodecInst l16{100, "L16", 16000, 320, 1, 320000};
  const std::string spk = dir.File("spk.wav"), mic = dir.File("mic.wav"), raw = dir.File("spk.pcm");
  ASSERT_EQ(0, file->StartRecordingPlayout(ch, spk.c_str(), &l16));
  ASSERT_EQ(0, file->StartRecordingMicrophone(mic.c_str(), &l16));
  ASSERT_EQ(0, file->StartRecordingPlayout(-1, raw.c_str(), nullptr, 16000));
  webrtc::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  EXPECT_EQ(-1, file->StartRecordingMicrophone(dir.File("x.wav").c_str(), &pcmu));
  EXPECT_EQ(webrtc::kVoECodecNotSupported, base->LastError());
  EXPECT_EQ(-1, file->StartRecordingPlayout(ch, dir.File("no/such/dir.wav").c_str(), &l16));
  EXPECT_EQ(webrtc::kVoEFileError, base->LastError());
  for (int i = 0; i < 200; ++i) clock->AdvanceMs(10);
  ASSERT_EQ(0, file->StopRecordingPlayout(ch));
  ASSERT_EQ(0, file->StopRecordingMicrophone());
  ASSERT_EQ(0, file->StopRecordingPlayout(-1));

  for (const std::string& path : {spk, mic}) {
    EXPECT_EQ("16000", Soxi("-r", path)) << path;
    EXPECT_EQ("1", Soxi("-c", path)) << path;
    EXPECT_EQ("16", Soxi("-b", path)) << path;
    EXPECT_EQ("32000", Soxi("-s", path)) << path;  // 2 s
  }
  norv::voice::WavFileReader reader;
  ASSERT_TRUE(reader.Open(spk));
  EXPECT_NEAR(6000, Amplitude(reader.samples().data() + 1600, 16000, 600, 16000), 200);
  ASSERT_TRUE(reader.Open(mic));
  EXPECT_NEAR(8000, Amplitude(reader.samples().data() + 1600, 16000, 1000, 16000), 200);
  struct stat info{};
  ASSERT_EQ(0, stat(raw.c_str(), &info));
  EXPECT_EQ(16000, info.st_size);  // the limit, in whole frames
}

// The trace's lines, kept to be written out once the test's file limit is
// lifted.
class TraceLines : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel, const char* message, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    text.append(message, static_cast<size_t>(length)).append("\n");
  }
  std::mutex mutex;
  std::string text;
};

// A recording that a full disk cuts short stays a true WAV file of the
// samples that reached it (header and size agree, no half sample), and the
// trace names the file and the reason once. The file size limit stands for
// the full disk, in a child so that the limit touches nothing else; the
// manual clock runs the engine on the child's one thread.
TEST_F(FileTest, ARecordingCutShortByAFullDiskStaysATrueWavFileAndIsTraced) {
  SendingChannel(0);
  webrtc::CodecInst l16{100, "L16", 16000, 320, 1, 320000};
  const std::string mic = dir.File("mic.wav"), trace = dir.File("trace.txt");
  constexpr rlim_t kDataRoom = 10001;  // 31 frames of 10 ms, then a cut inside a sample
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    TraceLines lines;
    webrtc::VoiceEngine::SetTraceCallback(&lines);
    webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceAll);
    if (file->StartRecordingMicrophone(mic.c_str(), &l16) != 0) ::_exit(2);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 44 + kDataRoom;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    clock->AdvanceMs(2000);
    if (file->StopRecordingMicrophone() != 0) ::_exit(4);
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
    webrtc::VoiceEngine::SetTraceCallback(nullptr);
    std::ofstream(trace) << lines.text;
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    ::usleep(10000);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  struct stat info {};
  ASSERT_EQ(0, stat(mic.c_str(), &info));
  EXPECT_EQ(44 + 10000, info.st_size);
  EXPECT_EQ("5000", Soxi("-s", mic));
  norv::voice::WavFileReader reader;
  ASSERT_TRUE(reader.Open(mic));
  ASSERT_EQ(5000u, reader.samples().size());
  EXPECT_NEAR(8000, Amplitude(reader.samples().data() + 1600, 3200, 1000, 16000), 200);

  const std::string text = testsupport::ReadFile(trace);
  const std::string line = "cannot write " + mic + ": " + FormatErrno(EFBIG) + "; the recording ends here";
  const size_t at = text.find(line);
  EXPECT_NE(std::string::npos, at) << text;
  EXPECT_EQ(std::string::npos, text.find("cannot write", at + 1)) << text;
}

// A recording whose file cannot be made says which file and why.
TEST_F(FileTest, ARecordingThatCannotStartNamesTheFileAndTheReason) {
  TraceLines lines;
  webrtc::VoiceEngine::SetTraceCallback(&lines);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceAll);
  // A folder in the path that is a plain file: refused even to root.
  const std::string path = dir.Write("plain", "x") + "/mic.wav";
  webrtc::CodecInst l16{100, "L16", 16000, 320, 1, 320000};
  EXPECT_EQ(-1, file->StartRecordingMicrophone(path.c_str(), &l16));
  EXPECT_EQ(webrtc::kVoEFileError, base->LastError());
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  EXPECT_NE(std::string::npos, lines.text.find("cannot record to " + path + ": " + FormatErrno(ENOTDIR)))
      << lines.text;
}

}  // namespace
}  // namespace voicetest
