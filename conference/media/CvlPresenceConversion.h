#pragma once
// The media model's presence to and from the presence document's records.
// Both answer true: an element that cannot be built or appended is left
// out, and each one left out logs a WARNING line on "CvlPresence".

struct CvlPresence;
struct CvlPresencePackagePresence;

// Fills an empty package presence. Every tuple is stamped with one local
// time text of the kit's wall clock, also written into the generic tuples.
bool CvlPresenceToPackage(CvlPresence* presence, CvlPresencePackagePresence* package);
// The entity and the tuples always (no tuples: none); the notes only when
// the package has a note list. A tuple without a contact reads as an empty
// URI, without a priority as 0.
bool CvlPresenceFromPackage(const CvlPresencePackagePresence* package, CvlPresence* presence);
