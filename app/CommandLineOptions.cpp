/*
 * Sorts start-up arguments into flags, values and one URL in a single pass. An option with a value
 * consumes the next argument whatever it looks like, and the first argument that matches no option
 * becomes the URL.
 */
#include "app/CommandLineOptions.h"

#include <strings.h>

void CommandLineOptions::Parse(const std::vector<std::string>& args) {
    static const char kContacts[] = "Contacts=";
    const std::size_t contactsLength = sizeof kContacts - 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasNext = i + 1 < args.size();
        if (arg.empty()) {
            continue;
        } else if (arg == "-tray") {
            show_zederid_window_ = false;
        } else if (arg == "-skip_update") {
            skip_update_ = true;
        } else if (arg == "-no_ie") {
            use_ie_ = false;
        } else if (arg == "-lyncuri") {
            // Skipping the value keeps it from being read as an option or as the URL; as the last
            // argument, the option has no effect.
            if (hasNext) lync_uri_ = args[++i];
        } else if (arg == "-lyncbuddy") {
            if (hasNext) {
                const std::string& buddy = args[++i];
                // The prefix matches in any letter case: "contacts=ann" gives "ann".
                if (buddy.size() >= contactsLength && strncasecmp(buddy.c_str(), kContacts, contactsLength) == 0) {
                    lync_buddy_ = buddy.substr(contactsLength);
                } else {
                    lync_buddy_ = buddy;
                }
            }
        } else if (!have_url_) {
            have_url_ = true;
            url_ = arg;
        }
    }
}
