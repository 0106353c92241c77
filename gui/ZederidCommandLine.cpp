#include "gui/ZederidCommandLine.h"

#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const std::string::size_type end = text.find_first_of(separators, start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The meeting parts of one word; false when it has no "norv" or "app" part.
bool ParseMeetingWord(const std::string& word, std::string& firstPart, std::string& secondPart) {
    bool begun = false;
    for (const std::string& part : Split(word, "/")) {
        if (!begun) {
            begun = part == "norv" || part == "app";
            continue;
        }
        if (firstPart.empty()) {
            firstPart = part;
        } else if (secondPart.empty()) {
            secondPart = part.substr(0, part.find('?'));
            break;
        }
    }
    return begun;
}

}  // namespace

void ParseZederidCommandLine(const std::string& commandLine, std::string& firstPart, std::string& secondPart) {
    firstPart.clear();
    secondPart.clear();
    // The meeting link is not always the first word (options may come
    // first); the first word that holds a meeting path counts.
    for (const std::string& word : Split(commandLine, " \t")) {
        if (ParseMeetingWord(word, firstPart, secondPart)) return;
    }
}

bool IsSameZederidCommandLine(const std::string& a, const std::string& b) {
    std::string a1, a2, b1, b2;
    ParseZederidCommandLine(a, a1, a2);
    ParseZederidCommandLine(b, b1, b2);
    return a1 == b1 && a2 == b2;
}

void GetZederidIdFromCommandLine(const std::string& commandLine, std::string& id) {
    std::string first;
    ParseZederidCommandLine(commandLine, first, id);
}

