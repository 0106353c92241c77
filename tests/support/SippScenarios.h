#pragma once
// sipp scenario steps that SIP tests and benchmarks share, as sipp's XML.
// Scenario wraps steps into a whole scenario file's text.

#include <string>

namespace testsupport::sipp {

inline std::string Scenario(const std::string& name, const std::string& steps) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + steps +
         "</scenario>\n";
}

// An SDP body of one PCMU stream on sipp's address, as a step's lines.
inline std::string Sdp(int version) {
  return "      v=0\n      o=- 1 " + std::to_string(version) +
         " IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n"
         "      m=audio 40002 RTP/AVP 0\n      a=rtpmap:0 PCMU/8000\n";
}

// An SDP body of version on address, then the media lines (each ending
// in a line feed), as a step's lines.
inline std::string SdpWith(int version, const std::string& address, const std::string& media) {
  return "      v=0\n      o=- 1 " + std::to_string(version) +
         " IN IP4 [local_ip]\n      s=-\n      c=IN IP4 " + address + "\n      t=0 0\n" + media;
}

// Receives the INVITE and keeps its From and To for the peer's own
// requests in the dialog (PeerReinvite).
inline const std::string kRecvInviteKeepParties = R"xml(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" check_it="true" assign_to="to"/>
    </action>
  </recv>
)xml";

// Answers the INVITE received last with 200 and the given SDP lines; the
// To tag is the one PeerReinvite uses.
inline std::string AnswerInviteWith(const std::string& sdp) {
  return "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
         "      [last_To:];tag=[pid]p[call_number]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
         "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
         "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
         sdp + "\n    ]]>\n  </send>\n";
}

// The called party's own re-INVITE with the given SDP lines, its 200 and
// the ACK; needs kRecvInviteKeepParties and AnswerInviteWith before it.
inline std::string PeerReinvite(int cseq, const std::string& sdp) {
  const std::string number = std::to_string(cseq);
  return "  <send>\n    <![CDATA[\n      INVITE sip:norv-voip@127.0.0.1 SIP/2.0\n"
         "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "      From: [$to];tag=[pid]p[call_number]\n      To: [$from]\n      [last_Call-ID:]\n      CSeq: " +
         number +
         " INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
         "      Max-Forwards: 70\n      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
         sdp +
         "\n    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n"
         "  <send>\n    <![CDATA[\n      ACK sip:norv-voip@127.0.0.1 SIP/2.0\n"
         "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "      From: [$to];tag=[pid]p[call_number]\n      To: [$from]\n      [last_Call-ID:]\n      CSeq: " +
         number + " ACK\n      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// Receives an OPTIONS request and answers 200.
inline const std::string kAnswerOptions = R"xml(  <recv request="OPTIONS"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]ok[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
)xml";

// Answers the INVITE received last with 200 and an SDP answer; the ACK is
// received by the steps that follow.
inline const std::string kAnswerInvite = R"xml(  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]b[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

)xml" + Sdp(1) + R"xml(
    ]]>
  </send>
)xml";

// Receives a BYE and answers 200.
inline const std::string kAnswerBye = R"xml(  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
)xml";

// The first call is refused with status (and the header line, if any), the
// second answered and ended by the caller's BYE (sipp runs it with -m 2).
inline std::string RefuseThenAnswer(const std::string& status, const std::string& header = "") {
  const std::string refusal = "  <send>\n    <![CDATA[\n      SIP/2.0 " + status +
                              "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]r[call_number]\n"
                              "      [last_Call-ID:]\n      [last_CSeq:]\n" +
                              (header.empty() ? std::string() : "      " + header + "\n") +
                              "      Content-Length: 0\n\n    ]]>\n  </send>\n";
  return Scenario("refuse then answer",
                  "  <recv request=\"INVITE\"/>\n"
                  "  <nop>\n    <action>\n      <assignstr assign_to=\"number\" value=\"[call_number]\"/>\n"
                  "      <strcmp assign_to=\"other\" variable=\"number\" value=\"1\"/>\n"
                  "      <test assign_to=\"first\" variable=\"other\" compare=\"equal\" value=\"0\"/>\n"
                  "    </action>\n  </nop>\n"
                  "  <nop next=\"refuse\" test=\"first\"/>\n" +
                      kAnswerInvite + "  <recv request=\"ACK\"/>\n" + kAnswerBye +
                      "  <nop next=\"done\"/>\n  <label id=\"refuse\"/>\n" + refusal +
                      "  <recv request=\"ACK\"/>\n  <label id=\"done\"/>\n");
}

}  // namespace testsupport::sipp
