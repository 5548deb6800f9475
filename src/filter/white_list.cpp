/*
 * Wraps a WhiteList record behind `lock`: each member takes the mutex before calling the
 * white_list functions, and the constructor throws std::bad_alloc when the empty list cannot be
 * set up.
 */
#include "filter/white_list.h"

#include <new>

WhiteListCpp::WhiteListCpp() {
    if (white_list_init(&list) != 0) {
        throw std::bad_alloc();  // only the allocation of the empty set can fail
    }
}

WhiteListCpp::~WhiteListCpp() {
    white_list_destroy(&list);
}

int WhiteListCpp::Load(const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
    // The old entries go before the read, so none of them survive a reload.
    white_list_destroy(&list);
    return white_list_read(&list, path.c_str_utf8());
}

void WhiteListCpp::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    white_list_destroy(&list);
}

int WhiteListCpp::Test(const ustring& name) {
    std::lock_guard<std::mutex> guard(lock);
    return white_list_test(&list, name.c_str_utf8());
}
