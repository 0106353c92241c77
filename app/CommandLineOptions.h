#pragma once
// The options of the client's command line. Filled once on the main thread
// at start-up, then read from any thread.

#include <string>
#include <vector>

class CommandLineOptions {
public:
    // Walks the arguments (without the program path) in order; every
    // comparison is exact and case-sensitive.
    void Parse(const std::vector<std::string>& args);

    bool UseIE() const { return use_ie_; }
    bool ShowZederidWindow() const { return show_zederid_window_; }
    bool SkipUpdate() const { return skip_update_; }
    void SkipUpdate(bool skip) { skip_update_ = skip; }
    const std::string& url() const { return url_; }
    const std::string& lync_buddy() const { return lync_buddy_; }
    const std::string& lync_uri() const { return lync_uri_; }

private:
    bool use_ie_ = true;
    bool show_zederid_window_ = true;
    bool skip_update_ = false;
    bool have_url_ = false;
    std::string url_;
    std::string lync_buddy_;
    std::string lync_uri_;
};
