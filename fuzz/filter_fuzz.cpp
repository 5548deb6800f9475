// Filter-file parser: the input is a black list or (first byte odd) a white list, parsed by
// parse_buffer with its schema; a list that loads is run through the matchers.
//
// Oracle: besides the sanitizers, a black list that loads and that filter_write accepts must
// load again from what was written, to the same rules (printing both gives the same text):
// the writer must never turn a list into a file that loads as something else.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "filter/filter.h"
#include "fuzz_support.h"

namespace {

std::string g_written;

const char* const kPaths[] = {"/a",           "/dir/sub/file.txt", "/.hidden", "/~$lock.docx",
                              "/x.tmp/y.bak", "/A/B/C/D/E/f.part", "/é/ü.txt", "/"};

std::string Print(const Filter* f) {
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    if (out == nullptr) {
        fuzz::Fail("open_memstream failed");
    }
    filter_print(f, out);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

void Match(const Filter* f) {
    for (const char* p : kPaths) {
        (void)filter_test_path(f, 0, p);
        (void)filter_test_path(f, 1, p);
    }
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1) << 32, ~uint64_t(0)}) {
        (void)filter_test_file_size(f, size);
        (void)filter_test_full_path_size(f, size);
    }
    (void)filter_test_ea(f, "user.kest");
}

void BlackList(const char* data, size_t size) {
    Filter f;
    if (filter_init(&f) != 0) {
        fuzz::Fail("filter_init failed");
    }
    parse_status st{};
    int rc = parse_buffer(data, size, &filter_schema, &f, &st);
    if (rc == PARSE_DONE) {
        Match(&f);
        if (filter_write(&f, g_written.c_str()) == 0) {
            std::string text = fuzz::ReadFile(g_written);
            Filter again;
            if (filter_init(&again) != 0) {
                fuzz::Fail("filter_init failed");
            }
            if (parse_buffer(text.data(), text.size(), &filter_schema, &again, nullptr) !=
                PARSE_DONE) {
                fuzz::Fail("a written black list does not load again");
            }
            if (Print(&again) != Print(&f)) {
                fuzz::Fail("a written black list loads as other rules");
            }
            filter_destroy(&again);
        }
    } else {
        (void)parse_error_name(st.error);
    }
    filter_destroy(&f);
}

void WhiteListInput(const char* data, size_t size) {
    WhiteList w;
    if (white_list_init(&w) != 0) {
        fuzz::Fail("white_list_init failed");
    }
    if (parse_buffer(data, size, &white_list_schema, &w, nullptr) == PARSE_DONE) {
        for (const char* name : {"a.txt", "noext", ".hidden", "x.", "", "ü.DOCX"}) {
            (void)white_list_test(&w, name);
        }
    }
    white_list_destroy(&w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_written = fuzz::ScratchSub("lists") + "/written.filter";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (data[0] & 1) {
        WhiteListInput(text, size - 1);
    } else {
        BlackList(text, size - 1);
    }
    return 0;
}
