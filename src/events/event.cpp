/*
 * Renders events as text for the log. TypeName maps a type to its label. toString builds the
 * one-line description: a rename shows its two paths, and every other event shows its sync id,
 * path, origin, kind and, for files, size and hash.
 */
#include "events/event.h"

#include <string>

// EV_CREATE prints as EV_ADD. EV_EMPTY and any value outside the four types print as EV_EMPTY.
const char* Event::TypeName(int type) {
    switch (type) {
        case EV_CREATE:
            return "EV_ADD";
        case EV_REMOVE:
            return "EV_REMOVE";
        case EV_MODIFY:
            return "EV_MODIFY";
        case EV_RENAME:
            return "EV_RENAME";
        default:
            return "EV_EMPTY";
    }
}

ustring Event::toString() const {
    std::string out = "Event<";
    out += TypeName(m_type);
    out += ">: ";
    // A rename shows only its old and new path, with no sync id, flags, size or hash.
    if (m_type == EV_RENAME) {
        out += "from '";
        out += m_path.c_str_utf8();
        out += "', to '";
        out += m_opt.c_str_utf8();
        out += "'";
        return ustring(out);
    }
    out += '[';  // appended piece by piece: GCC 12 misreads "[" + string&& in Release
    out += std::to_string(m_sync_id);
    out += "] ";
    out += m_path.c_str_utf8();
    out += IsServer() ? " (server" : " (local";
    out += IsDir() ? ",dir" : ",file";
    if (IsExpand()) {
        out += ",expand";
    }
    out += ")";
    if (!IsDir()) {
        out += " size = " + std::to_string(m_data_size) + ", hash = ";
        out += m_data_hash.c_str_utf8();
    }
    return ustring(out);
}
