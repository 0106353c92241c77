#pragma once
// The protocol stack's log categories, registered on first use: the stack,
// transactions and remotes ("CvlProtocolStack"), the remotes' statistics
// ("CvlProtocolStackStats") and the round-trip estimate ("CvlProtocolStackRtt").

struct CvlLogCategory;

CvlLogCategory* CvlProtocolStackLog();
CvlLogCategory* CvlProtocolStackStatsLog();
CvlLogCategory* CvlProtocolStackRttLog();
