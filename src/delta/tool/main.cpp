// corvane-delta: the delta engine on the command line, with the argument order of the usual
// rsync-style tools:
//   corvane-delta signature [-b BLOCK] [-S HASH] BASIS SIG
//   corvane-delta delta SIG NEW DELTA
//   corvane-delta patch BASIS DELTA NEW [REVERSE-DELTA]
//   corvane-delta hash FILE
// Exit status 0 on success; otherwise one line on standard error and status 1 (2 for usage).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/ustring.h"
#include "delta/delta_file_reader.h"
#include "delta/file_reader.h"

namespace {

// Set to 1 by onSignal through atomic_ref. Each reader gets its address through setAbortFlag.
int g_abort = 0;

extern "C" void onSignal(int) {
    std::atomic_ref<int>(g_abort).store(1);
}

// Maps the FileReader error codes to the text of the error line. Any other code gets a generic
// text.
const char* describe(int rc) {
    switch (rc) {
        case FileReader::ERROR_ARGUMENT:
            return "invalid arguments";
        case FileReader::ERROR_SYSTEM_CALL:
            return "cannot read or write a file, or the input is cut short";
        case FileReader::ERROR_HANDLER_CALL:
            return "cannot produce the output (or the signature is malformed)";
        case FileReader::ERROR_ABORT:
            return "interrupted";
        case FileReader::ERROR_FILE_FORMAT:
            return "malformed delta";
        default:
            return "unexpected error";
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane-delta signature [-b BLOCK] [-S HASH] BASIS SIG\n"
                 "       corvane-delta delta SIG NEW DELTA\n"
                 "       corvane-delta patch BASIS DELTA NEW [REVERSE-DELTA]\n"
                 "       corvane-delta hash FILE\n");
    // Usage errors exit with status 2. Other failures exit with 1 through finish.
    return 2;
}

// Parses a positive 32-bit size option; false when it is not one.
bool parseSize(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Base 10. This rejects an empty text, trailing characters, a range error from strtoull, zero,
    // and anything above UINT32_MAX. Example: "4096" passes; "4k" and "0" fail.
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > UINT32_MAX) {
        return false;
    }
    *out = uint32_t(v);
    return true;
}

// Outputs are created empty before the inputs are read: writing over an input would destroy
// it. True (after a line on standard error) when `output` is the same file as an input.
bool clobbersInput(const char* output, std::initializer_list<const char*> inputs) {
    struct stat out;
    // An output that does not exist yet cannot be one of the inputs.
    if (::stat(output, &out) != 0) {
        return false;
    }
    for (const char* input : inputs) {
        struct stat in;
        // Equal device and inode catch the same file reached by another path or through a hard
        // link. An input that cannot be stat'ed is left for the reader to report.
        if (::stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            std::fprintf(stderr, "corvane-delta: %s is also an input\n", output);
            return true;
        }
    }
    return false;
}

int finish(const char* command, int rc) {
    if (rc == 0) {
        return 0;
    }
    std::fprintf(stderr, "corvane-delta: %s failed: %s (%d)\n", command, describe(rc), rc);
    return 1;
}

int runSignature(std::vector<const char*> args) {
    uint32_t block = 2048, hash = 8;
    // Options come in pairs in front of the two paths. Each pair is removed once parsed, so a
    // repeated option takes its last value.
    while (args.size() >= 2 && args[0][0] == '-') {
        uint32_t* target = std::strcmp(args[0], "-b") == 0   ? &block
                           : std::strcmp(args[0], "-S") == 0 ? &hash
                                                             : nullptr;
        // An unknown option, a bad number, or a hash size over 16 is a usage error. parseSize has
        // already refused 0.
        if (target == nullptr || !parseSize(args[1], target) || (target == &hash && hash > 16)) {
            return usage();
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) {
        return usage();
    }
    // A refused output exits with the usage status 2, before any file is created.
    if (clobbersInput(args[1], {args[0]})) {
        return 2;
    }
    SimpleFileReader reader;
    reader.setAbortFlag(&g_abort);
    reader.setFile(args[0]);
    reader.setSignature(args[1], block, hash);
    return finish("signature", reader.readFile());
}

int runDelta(const std::vector<const char*>& args) {
    if (args.size() != 3) {
        return usage();
    }
    if (clobbersInput(args[2], {args[0], args[1]})) {
        return 2;
    }
    SimpleFileReader reader;
    reader.setAbortFlag(&g_abort);
    reader.setFile(args[1]);
    // The arguments are SIG NEW DELTA. The reader scans NEW and is given the delta path and the
    // signature path.
    reader.setDelta(args[2], args[0]);
    return finish("delta", reader.readFile());
}

int runPatch(const std::vector<const char*>& args) {
    if (args.size() != 3 && args.size() != 4) {
        return usage();
    }
    // A reverse delta must differ from BASIS, DELTA and the new file.
    if (clobbersInput(args[2], {args[0], args[1]}) ||
        (args.size() == 4 && clobbersInput(args[3], {args[0], args[1], args[2]}))) {
        return 2;
    }
    DeltaFileReader reader;
    reader.setAbortFlag(&g_abort);
    // The arguments are BASIS DELTA NEW. The reader is given the delta path first and the basis
    // path second.
    reader.setFile(args[1], args[0]);
    reader.setNewFile(args[2]);
    if (args.size() == 4) {
        reader.setReverseDeltaFile(args[3]);
    }
    return finish("patch", reader.readFile());
}

int runHash(const std::vector<const char*>& args) {
    if (args.size() != 1) {
        return usage();
    }
    ustring digest;
    SimpleFileReader reader;
    reader.setAbortFlag(&g_abort);
    reader.setFile(args[0]);
    reader.setHashString(&digest);
    int rc = reader.readFile();
    // The digest goes to standard output only on success. A failure produces only the line on
    // standard error.
    if (rc == 0) {
        std::printf("%s\n", digest.c_str_utf8());
    }
    return finish("hash", rc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    // The handlers are installed before any work, so SIGINT or SIGTERM during a run sets g_abort
    // instead of using the default action.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The arguments that follow the command name.
    std::vector<const char*> args(argv + 2, argv + argc);
    std::string command = argv[1];
    if (command == "signature") {
        return runSignature(args);
    }
    if (command == "delta") {
        return runDelta(args);
    }
    if (command == "patch") {
        return runPatch(args);
    }
    if (command == "hash") {
        return runHash(args);
    }
    // An unknown command name is a usage error.
    return usage();
}
