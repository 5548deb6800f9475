#include "filter/white_list.h"

WhiteListCpp::WhiteListCpp() {
    white_list_init(&list);
}

WhiteListCpp::~WhiteListCpp() {
    white_list_destroy(&list);
}

int WhiteListCpp::Load(const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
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
