#pragma once
// Splitting strings into pieces, and UTF-16 to UTF-8. Thread-safe (no shared
// state).

#include <string>
#include <vector>

// Appends every maximal run of characters not in delimiters; never an empty
// piece. out is not cleared first.
void TokenizeString(std::vector<std::string>& out, const std::string& text,
                    const std::string& delimiters);

// Appends the piece before each occurrence of separator and then the piece
// after the last one: n occurrences give n + 1 pieces, empty ones included.
// out is not cleared first.
void SplitAtChar(std::vector<std::string>& out, const std::string& text, char separator);

// out becomes text in UTF-8, without a terminating NUL; an unpaired
// surrogate becomes U+FFFD.
void WideToNarrow(std::string& out, const std::u16string& text);
