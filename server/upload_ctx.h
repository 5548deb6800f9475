// What an upload request brings and what its steps find, shared by the single upload
// (exchange_upload.cpp) and the files of a batch (exchange_batch.cpp).
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "server/connection.h"
#include "server/view_path.h"

struct Connection::UploadCtx {
    uint64_t view = 0;
    RequestPath rp;
    uint64_t base_sync = 0;
    bool is_dir = false;
    bool has_file = false;
    uint64_t size = 0;
    std::string hash;
    bool refer = false;
    bool is_delta = false;
    uint64_t file_id = 0;
    bool mtime_refer = true;
    int64_t mtime = 0;
    bool has_common = false;
    int64_t common_mtime = 0;
    bool dry_run = false;
    std::string token;       // resume token whose partial body this request completes
    std::string body;        // received (or assembled) body file
    std::string received;    // the body file as the request brought it
    bool body_whole = true;  // `body` holds only what this request brought
    bool have_e = false;     // a live entry at check time
    EntryRow e;
    std::string staged;  // staging name of the new content ("" = content unchanged)
    std::string sig;     // staged signature of it
    // Views whose content this request may reuse: only those its session may use, or a known
    // hash and size would hand out another view's file.
    std::function<bool(uint64_t)> may_read;

    int64_t NewMtime() const {
        if (!mtime_refer)
            return mtime;
        if (have_e)
            return e.mtime;
        return has_common ? common_mtime : static_cast<int64_t>(time(nullptr));
    }
};
