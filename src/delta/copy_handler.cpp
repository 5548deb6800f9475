#include "delta/copy_handler.h"

CopyHandler::~CopyHandler() {
    fd_aio_wait(&aio);
    fd_close(&fd);
}

int CopyHandler::begin() {
    return fd_open_write(file, &fd);
}

int CopyHandler::update(const uint8_t* data, size_t n) {
    if (fd_aio_write(&aio, &fd, data, n) != 0) {
        return -1;
    }
    pending = n;
    return 0;
}

int CopyHandler::wait() {
    int64_t r = fd_aio_wait(&aio);
    size_t expected = pending;
    pending = 0;
    return r == int64_t(expected) ? 0 : -1;
}

int CopyHandler::end() {
    int rc = pending > 0 ? wait() : 0;
    fd_close(&fd);
    return rc;
}
