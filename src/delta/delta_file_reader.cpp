/*
 * Applies a delta to a basis file and hands the result to the FileReader's consumers. readFile
 * checks the delta's magic, then reads one command at a time. A literal's bytes come from the
 * delta through its buffered reader and a copy's bytes come from the basis; both go to feed in 1
 * MiB pieces, unless kernelCopy moves a copy straight into the result file. DeltaFileReaderImpl
 * holds the descriptors and offsets these steps share. When a reverse-delta path is set, each
 * applied copy is recorded in blocks, and after the end command writeReverseDelta turns those
 * records into copies from the result and literals of the remaining basis bytes.
 */
#include "delta/delta_file_reader.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "delta/api_log.h"
#include "delta/fd.h"
#include "delta/fd_bio.h"
#include "delta/reverse_delta.h"
#include "delta/rs_constant.h"

namespace {}  // namespace

class DeltaFileReaderImpl {
  public:
    ustring patch_file, basis_file, rpatch_file;
    fd_t patch_fd, basis_fd, rpatch_fd;
    fd_bio_t patch_bio, rpatch_bio;
    // Offset in the delta file of the next unread byte; a literal takes it as the start of its
    // data.
    uint64_t patch_offset = 0;
    uint64_t new_offset = 0;  // bytes of the result produced so far
    BlockList blocks;

    // Releases whatever a failed or abandoned pass left open; readFile closes the delta and basis
    // itself on the way out.
    ~DeltaFileReaderImpl() {
        fd_bio_unload(&patch_bio);
        fd_bio_unload(&rpatch_bio);
        fd_close(&patch_fd);
        fd_close(&basis_fd);
        fd_close(&rpatch_fd);
    }
};

DeltaFileReader::DeltaFileReader() : impl(new DeltaFileReaderImpl) {}

DeltaFileReader::~DeltaFileReader() = default;

void DeltaFileReader::setFile(const ustring& patch_file, const ustring& basis_file) {
    impl->patch_file = patch_file;
    impl->basis_file = basis_file;
}

void DeltaFileReader::setNewFile(const ustring& path) {
    // Any earlier copy handler is deleted first, so repeated calls keep only the last path.
    delete copy_handler;
    copy_handler = new CopyHandler(path);
}

void DeltaFileReader::setReverseDeltaFile(const ustring& path) {
    impl->rpatch_file = path;
}

namespace {

// Reads one command into *cmd; *is_end tells the end command apart. 0, -2 or -5.
int readCommand(DeltaFileReaderImpl* d, PatchCommand* cmd, bool* is_end) {
    uint8_t op;
    if (fd_bio_read(&d->patch_bio, &op, 1) != 0) {
        API_LOG("expect command byte\n");
        return FileReader::ERROR_SYSTEM_CALL;
    }
    const RSConstant::CmdInfo& info = RSConstant::cmdInfo(op);
    uint8_t p1[8], p2[8];
    if (fd_bio_read(&d->patch_bio, p1, info.len_1) != 0) {
        API_LOG("expect parameter 1 with %u bytes\n", unsigned(info.len_1));
        return FileReader::ERROR_SYSTEM_CALL;
    }
    if (fd_bio_read(&d->patch_bio, p2, info.len_2) != 0) {
        API_LOG("expect parameter 2 with %u bytes\n", unsigned(info.len_2));
        return FileReader::ERROR_SYSTEM_CALL;
    }
    // The offset moves past the opcode and both parameters before a literal's start is taken.
    // Right after the 4-byte magic, a literal with a 1-byte length and no second parameter gets
    // start 6.
    d->patch_offset += 1 + info.len_1 + info.len_2;
    *is_end = info.type == RSConstant::CMD_END;
    cmd->is_literal = info.type == RSConstant::CMD_LITERAL;
    switch (info.type) {
        case RSConstant::CMD_END:
            return 0;
        case RSConstant::CMD_LITERAL:
            // A nonzero immediate carries the length in the opcode itself; otherwise parameter 1
            // holds it, big-endian.
            cmd->length = info.immediate != 0 ? info.immediate : RSConstant::getBE(p1, info.len_1);
            cmd->start = d->patch_offset;
            return 0;
        case RSConstant::CMD_COPY:
            cmd->start = RSConstant::getBE(p1, info.len_1);
            cmd->length = RSConstant::getBE(p2, info.len_2);
            return 0;
        default:
            API_LOG("unexpected kind: %u\n", unsigned(op));
            return FileReader::ERROR_FILE_FORMAT;
    }
}

// Reads exactly `n` bytes from the basis; false (after the log lines) on a short read.
bool readBasis(fd_t* basis, uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        int64_t r = fd_read(basis, buf + done, n - done);
        // An end of file counts as a failure too, because a copy reaching past the basis cannot be
        // completed.
        if (r <= 0) {
            API_LOG("fd_read: Error Code %d\n", r < 0 ? errno : 0);
            API_LOG("fd_read: length = %u, return code = %d\n", unsigned(n), int(r));
            return false;
        }
        done += size_t(r);
    }
    return true;
}

}  // namespace

// When the result is only written, copies go from the basis to the result inside the kernel.
// Sets *done to the bytes copied: all of them, or 0 when such copies are not supported here
// (the caller then feeds the bytes itself).
int DeltaFileReader::kernelCopy(const PatchCommand& cmd, uint64_t* done) {
    DeltaFileReaderImpl* d = impl.get();
    *done = 0;
    // The shortcut needs a copy command and the copy handler as the only consumer, since every
    // other consumer must see the bytes in memory.
    if (!kernel_copy || cmd.is_literal || copy_handler == nullptr || md4_hash_handler != nullptr ||
        signature_handler != nullptr || delta_handler != nullptr) {
        return 0;
    }
    // drain runs first because copyRange may run only between a wait and the next update.
    int rc = drain();
    while (rc == 0 && *done < cmd.length) {
        if (aborted()) {
            return ERROR_ABORT;
        }
        uint64_t piece = std::min<uint64_t>(cmd.length - *done, READ_SIZE);
        int64_t r = copy_handler->copyRange(&d->basis_fd, cmd.start + *done, piece);
        // Unsupported is decided only when nothing of this command was copied. In-kernel copies
        // are then switched off for this reader, and 0 is returned with *done at 0, so
        // applyCommand feeds the bytes instead.
        if (r < 0 && *done == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            kernel_copy = false;
            return 0;
        }
        // A short count means the basis ended inside the copy, which is reported like a failed
        // read.
        if (r != int64_t(piece)) {
            API_LOG("fd_read: Error Code %d\n", r < 0 ? errno : 0);
            API_LOG("fd_read: length = %u, return code = %d\n", unsigned(piece), int(r));
            return ERROR_SYSTEM_CALL;
        }
        *done += piece;
    }
    return rc;
}

// Feeds the command's bytes to the consumers in pieces of at most 1 MiB, reading each piece
// into the buffer the consumers are not using.
int DeltaFileReader::applyCommand(const PatchCommand& cmd) {
    DeltaFileReaderImpl* d = impl.get();
    // The seek comes before kernelCopy so that, if in-kernel copies are refused, readBasis starts
    // at the copy's offset.
    if (!cmd.is_literal && fd_seek(&d->basis_fd, cmd.start) != 0) {
        API_LOG("fd_seek: Error Code %d\n", errno);
        API_LOG("fd_seek: offset = %llu\n", static_cast<unsigned long long>(cmd.start));
        return ERROR_SYSTEM_CALL;
    }
    uint64_t done = 0;
    if (int rc = kernelCopy(cmd, &done); rc != 0) {
        return rc;
    }
    while (done < cmd.length) {
        if (aborted()) {
            return ERROR_ABORT;
        }
        // With 1 MiB pieces, a 2.5 MiB command is fed as 1 MiB, 1 MiB and 0.5 MiB.
        size_t piece = cmd.length - done < READ_SIZE ? size_t(cmd.length - done) : READ_SIZE;
        uint8_t* buf = pieceBuffer(cur_buffer);
        if (cmd.is_literal) {
            if (fd_bio_read(&d->patch_bio, buf, piece) != 0) {
                API_LOG("fd_bio_read: Error Code %d\n", errno);
                API_LOG("fd_bio_read: offset = %llu, length = %u\n",
                        static_cast<unsigned long long>(cmd.start + done), unsigned(piece));
                return ERROR_SYSTEM_CALL;
            }
            d->patch_offset += piece;
        } else if (!readBasis(&d->basis_fd, buf, piece)) {
            return ERROR_SYSTEM_CALL;
        }
        int rc = feed(buf, piece);
        // The buffer index flips after each feed, so the next piece is read into the other buffer.
        cur_buffer ^= 1;
        if (rc != 0) {
            return rc;
        }
        done += piece;
    }
    return 0;
}

int DeltaFileReader::readFile() {
    DeltaFileReaderImpl* d = impl.get();
    if (d->patch_file.empty() || d->basis_file.empty()) {
        API_LOG("invalid arguments (basis_file = '%s', patch_file = '%s'\n",
                d->basis_file.c_str_utf8(), d->patch_file.c_str_utf8());
        return ERROR_ARGUMENT;
    }
    // Each later step runs only while rc is still 0, so the first error is the one returned and
    // the cleanup at the end still runs.
    int rc = beginAll();
    if (rc == 0 && (fd_open_read(d->patch_file, &d->patch_fd) != 0 ||
                    fd_open_read(d->basis_file, &d->basis_fd) != 0)) {
        API_LOG("fd_open_read: Error Code %d\n", errno);
        rc = ERROR_SYSTEM_CALL;
    }
    if (rc == 0) {
        try {
            fd_bio_load(&d->patch_bio, &d->patch_fd, READ_SIZE);
        } catch (const std::bad_alloc&) {
            rc = ERROR_SYSTEM_CALL;
        }
    }
    uint8_t magic[4];
    if (rc == 0 && fd_bio_read(&d->patch_bio, magic, 4) != 0) {
        rc = ERROR_SYSTEM_CALL;
    } else if (rc == 0 && RSConstant::getBE32(magic) != RSConstant::DELTA_MAGIC) {
        API_LOG("invalid patch file (%x)\n", RSConstant::getBE32(magic));
        rc = ERROR_FILE_FORMAT;
    }
    // The 4 magic bytes are already read, so commands start at offset 4.
    d->patch_offset = 4;
    d->new_offset = 0;
    if (rc == 0) {
        rc = allocateBuffers();
    }
    bool is_end = false;
    while (rc == 0 && !is_end) {
        PatchCommand cmd;
        if (aborted()) {
            rc = ERROR_ABORT;
        } else if ((rc = readCommand(d, &cmd, &is_end)) == 0 && !is_end && cmd.length > 0) {
            // An empty command adds nothing wherever a copy points, so it is skipped: a seek
            // to its offset could fail (past any file size) and reject a harmless delta.
            rc = applyCommand(cmd);
            if (rc == 0 && !cmd.is_literal && !d->rpatch_file.empty()) {
                // Each record maps basis bytes to where they landed in the result: a 10-byte
                // literal followed by a copy of 20 bytes at basis offset 100 records {100, 20,
                // 10}.
                d->blocks.insertSameBlock({cmd.start, cmd.length, d->new_offset});
            }
            d->new_offset += cmd.length;
        }
    }
    if (rc == 0) {
        rc = drain();
    }
    if (rc == 0 && !d->rpatch_file.empty()) {
        rc = writeReverseDelta();
    }
    // The consumers are ended even after a failure, and their own error is reported only when
    // everything before succeeded.
    int end_rc = endAll();
    if (rc == 0) {
        rc = end_rc;
    }
    fd_bio_unload(&d->patch_bio);
    fd_close(&d->patch_fd);
    fd_close(&d->basis_fd);
    return rc;
}

// A literal command holding the basis bytes [from, to), read in 1 MiB pieces.
int DeltaFileReader::writeBasisLiteral(uint64_t from, uint64_t to) {
    DeltaFileReaderImpl* d = impl.get();
    // An empty range writes no command, so blocks that touch yield no zero-length literal.
    if (to <= from) {
        return 0;
    }
    uint8_t header[RSConstant::MAX_COMMAND_HEADER];
    size_t n = RSConstant::encodeLiteral(to - from, header);
    if (fd_bio_write(&d->rpatch_bio, header, n) != 0 || fd_seek(&d->basis_fd, from) != 0) {
        return ERROR_SYSTEM_CALL;
    }
    uint8_t* buf = pieceBuffer(0);
    for (uint64_t pos = from; pos < to;) {
        if (aborted()) {
            return ERROR_ABORT;
        }
        size_t piece = to - pos < READ_SIZE ? size_t(to - pos) : READ_SIZE;
        if (!readBasis(&d->basis_fd, buf, piece) || fd_bio_write(&d->rpatch_bio, buf, piece) != 0) {
            return ERROR_SYSTEM_CALL;
        }
        pos += piece;
    }
    return 0;
}

int DeltaFileReader::writeReverseDelta() {
    DeltaFileReaderImpl* d = impl.get();
    uint64_t basis_size = 0;
    // The basis size bounds the trailing literal after the last recorded block.
    if (fd_stat(&d->basis_fd, &basis_size) != 0) {
        API_LOG("fd_stat: Error Code %d\n", errno);
        return ERROR_SYSTEM_CALL;
    }
    if (fd_open_write(d->rpatch_file, &d->rpatch_fd) != 0) {
        API_LOG("fd_open_write: Error Code %d\n", errno);
        return ERROR_SYSTEM_CALL;
    }
    int rc = 0;
    try {
        fd_bio_load(&d->rpatch_bio, &d->rpatch_fd, READ_SIZE);
    } catch (const std::bad_alloc&) {
        rc = ERROR_SYSTEM_CALL;
    }
    uint8_t magic[4];
    RSConstant::putBE32(magic, RSConstant::DELTA_MAGIC);
    if (rc == 0 && fd_bio_write(&d->rpatch_bio, magic, 4) != 0) {
        rc = ERROR_SYSTEM_CALL;
    }
    uint64_t p = 0;
    // p is the end of the basis already covered, and each gap before a block becomes a literal.
    // With a 100-byte basis and one block {start 30, length 20, new_start 0}, the output is a
    // literal of basis bytes 0..29, a copy of 20 result bytes at 0, then a literal of bytes
    // 50..99.
    for (const auto& [key, block] : d->blocks.blocks()) {
        if (rc != 0) {
            break;
        }
        rc = writeBasisLiteral(p, block.start);
        uint8_t cmd[RSConstant::MAX_COMMAND_HEADER];
        size_t n = RSConstant::encodeCopy(block.new_start, block.length, cmd);
        if (rc == 0 && fd_bio_write(&d->rpatch_bio, cmd, n) != 0) {
            rc = ERROR_SYSTEM_CALL;
        }
        p = block.start + block.length;
    }
    if (rc == 0) {
        rc = writeBasisLiteral(p, basis_size);
    }
    // The end byte and the flush happen only on success, while the buffered writer and the file
    // are released in every case.
    uint8_t end = RSConstant::CMD_END;
    if (rc == 0 &&
        (fd_bio_write(&d->rpatch_bio, &end, 1) != 0 || fd_bio_flush(&d->rpatch_bio) != 0)) {
        rc = ERROR_SYSTEM_CALL;
    }
    fd_bio_unload(&d->rpatch_bio);
    fd_close(&d->rpatch_fd);
    return rc;
}
