/*
 * Builds one fixed XML text by appending strings: a loop writes the connections, each with its
 * addresses, keys and payload formats, and the sources, extensions and bandwidth follow once.
 * Nothing varies between calls, so each benchmark run gets the same bytes.
 */
#pragma once
// The compact text of full SCEL capabilities for the benchmarks: 4
// connections, 20 candidates on "UDP", 10 payload formats, keys with an MKI,
// 2 sources and extensions.

#include <string>

namespace scelbench {

inline std::string FullCapabilities() {
  std::string caps = "<caps><sup>ice srtp</sup>";
  for (int c = 0; c < 4; ++c) {
    const std::string id = std::to_string(c + 1);
    // Ids count from 1 while c counts from 0, so connections 1 and 3 are video, 2 and 4 audio.
    caps += "<con id=\"" + id + "\" type=\"" + (c % 2 ? "audio" : "video") + "\" profile=\"AVPF\">";
    caps += "<comp type=\"RTP\">";
    // Five addresses for each of 4 connections make the 20 candidates; they differ in the last
    // octet, and the port moves by two per connection: 5000, 5002, 5004, 5006.
    for (int a = 0; a < 5; ++a)
      caps += "<addr foundation=\"" + std::to_string(a) + "\" transport=\"UDP\" priority=\"2130706431\" "
              "type=\"host\"><val>192.0.2." + std::to_string(a + 1) + ":" + std::to_string(5000 + 2 * c) +
              "</val></addr>";
    caps += "<enc><meth>AES_CM_128</meth><kl>128</kl></enc><auth><meth>HMAC_SHA1</meth><tl>80</tl></auth></comp>";
    caps += "<un>user" + id + "</un><pw>password-of-connection-" + id + "</pw>";
    // Three formats for the first two connections and two for the others: 3 + 3 + 2 + 2 = 10. Ids
    // restart at 96 in each connection.
    for (int f = 0; f < (c < 2 ? 3 : 2); ++f)
      caps += "<rcv id=\"" + std::to_string(96 + f) + "\" name=\"H264\"><cr>90000</cr><prop><nm>profile-level-id"
              "</nm><val>42e01f</val></prop><fbmsg><nm>nack</nm><atts><nm>pli</nm><val></val></atts></fbmsg></rcv>";
    caps += "<srtp><keys><salt>c2FsdHNhbHRzYWx0c2E=</salt><k>a2V5a2V5a2V5a2V5a2V5aw==</k><lt>1048576</lt>"
            "<mki>1</mki><len>4</len></keys></srtp><fbmsg><nm>ccm</nm></fbmsg>"
            "<eh direction=\"sendrecv\"><uri>urn:ietf:params:rtp-hdrext:toffset</uri><id>2</id></eh></con>";
  }
  caps += "<src id=\"10\" name=\"camera\" type=\"video\"><en>true</en></src>"
          "<src id=\"11\" name=\"microphone\" type=\"audio\"></src>"
          "<ext><body id=\"roster\"><command>info</command></body><body id=\"chat\"><command>info</command></body>"
          "<command id=\"mute\"></command></ext><bw>2048</bw></caps>";
  return caps;
}

}  // namespace scelbench
