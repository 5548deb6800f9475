// PStream: encoder and decoder of one PObject on a Channel (format: docs/wire-format.md).
//
// A message is exactly one element: a one-byte tag, then the payload, integers big-endian.
// Binary values stream straight between files and the channel in 81920-byte chunks; a binary
// never passes through memory whole.
//
// Receiving merges into the given value: an element of the kind the target already holds
// reuses it (map entries are received into existing entries, array elements appended, a
// binary written where the prepared binary_type's path and offset say). A target of another
// kind is cleared first. A binary that arrives where nothing was prepared goes into a new
// temporary file in the receive directory (SetDefaultRecvLocation); with no receive directory
// set it is refused (ERR_SYS) rather than written anywhere else.
//
// The decoder does not trust its input: nesting deeper than MAX_DEPTH arrays/maps, an integer
// wider than 8 bytes, a null with a non-zero length byte, a map key that is not a string or an
// unknown tag give ERR_STREAM; no allocation follows a length field (strings are bounded by
// their 16-bit length, binaries go to disk chunk by chunk). A message is held to a budget
// (SetBudget): its elements (every value, and every map key) and its bytes outside binary
// bodies. Past either limit the message is refused with ERR_STREAM before more is stored, so
// a peer cannot make the receiver build an unbounded value in memory.
//
// Strings are cut at their first zero byte (a ustring never holds one); the key paths of the
// strings so cut in the last received message are kept (NulCutStrings), so that a caller can
// refuse a value that was not what the peer sent.
//
// After any failure the channel is at an undefined position: the owner closes it. A partly
// received value keeps what was decoded before the failure.
//
// Debug lines (component "stream") show every element, except that values under the keys
// "session", "password" and "proxy_password", at any depth, show as *** (as in toString).
//
// Thread rules: one thread streams at a time; GetStatus may be called from any other thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/pobject.h"
#include "base/ustring.h"
#include "wire/channel.h"

// Watches the bodies of binaries while they are received (PStream::SetBodySink), so that a
// receiver can digest the bytes on their way to disk instead of reading them back.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // A body of `length` bytes starts for the element at `key_path` (as GetStatus names it:
    // "file.file.data" for request["file"]["data"]), written to
    // `path` from `offset` on. True to watch it.
    virtual bool BodyBegin(const ustring& key_path, const ustring& path, uint64_t offset,
                           uint64_t length) = 0;
    // The next `n` bytes of the watched body, once they are written to its file. They stay
    // unchanged until the next BodyData or BodyEnd call.
    virtual void BodyData(const uint8_t* data, size_t n) = 0;
    // The watched body ended: `complete` when all its bytes arrived and were written.
    virtual void BodyEnd(bool complete) = 0;
};

class PStream {
  public:
    enum {
        ERR_OK = 0,
        ERR_SYS = -1,
        ERR_IO = -2,  // the channel failed (LastChannelError tells how)
        ERR_TIMEOUT = -3,
        ERR_DISKFULL = -4,
        ERR_STREAM = -5,
        ERR_INPUT = -6,  // a value that cannot be encoded (string of 65536 bytes or more)
    };
    enum : uint8_t {
        TAG_NULL = 0x00,
        TAG_INTEGER = 0x01,
        TAG_STRING = 0x10,
        TAG_BINARY = 0x30,
        TAG_END = 0x40,
        TAG_ARRAY = 0x41,
        TAG_MAP = 0x42,
    };
    // Deepest accepted nesting of arrays and maps; protocol messages use fewer than ten.
    static constexpr size_t MAX_DEPTH = 64;
    // Chunk of file contents per channel write or read.
    static constexpr size_t CHUNK_SIZE = 81920;
    // Default budget of one received message: far above any reply or request of the protocol
    // (a full page of change records is some 25000 elements), far below what would strain
    // memory.
    static constexpr uint64_t DEFAULT_MAX_ELEMENTS = 1000000;
    static constexpr uint64_t DEFAULT_MAX_BYTES = 32 * 1024 * 1024;

    PStream() = default;
    PStream(const PStream&) = delete;
    PStream& operator=(const PStream&) = delete;

    // Encodes `value` and flushes the channel. 0 or a negative ERR_* code. Afterwards the key
    // path is empty and the progress 0 of 0, also on failure (the key path is logged first).
    [[nodiscard]] int Send(Channel& channel, const PObject& value);
    // Decodes one element into `value` by the merge rules above. Codes and clean-up as Send.
    [[nodiscard]] int Recv(Channel& channel, PObject& value);

    // Every binary received from now on is first offered to `sink` (nullptr: none). The sink
    // must outlive its use; the receiving thread calls it.
    void SetBodySink(BodySink* sink) { m_sink = sink; }

    // With `on`, a binary that the disk cannot hold (ENOSPC, EDQUOT) is still read to its end
    // and discarded past what was written, and the rest of the message is received as usual;
    // Recv then gives ERR_DISKFULL with the whole message read, so that the receiver can answer
    // on the same channel instead of dropping it. Off (the default): Recv stops there.
    void SetReadPastFullDisk(bool on) { m_read_past_full = on; }

    // Directory for binaries that arrive without a prepared target.
    void SetDefaultRecvLocation(const ustring& dir) { recv_path = dir; }

    // Budget of each message received from now on: at most `max_elements` elements (values and
    // map keys) and `max_bytes` bytes outside binary bodies (tags, lengths, integers, text).
    void SetBudget(uint64_t max_elements, uint64_t max_bytes) {
        m_max_elements = max_elements;
        m_max_bytes = max_bytes;
    }

    // Key paths (map keys joined by ".", "" at the top; a cut key is named by its parent's
    // path) of the strings of the last received message that held a zero byte and were cut
    // there. Cleared by each Recv; only the receiving thread may read it.
    const std::vector<std::string>& NulCutStrings() const { return m_nul_cut; }

    // Key path of the element in transfer ("file.file.data" while request["file"]["data"]
    // streams; see docs/wire-format.md), and bytes moved / length of the binary in course
    // (0 of 0 between binaries). Any thread.
    void GetStatus(ustring& item, uint64_t& sent, uint64_t& size);
    // The same progress without the key path (which costs a string per call).
    void GetProgress(uint64_t& sent, uint64_t& size);

    static void GetVersion(int& major, int& minor, int& mini) {
        major = 1;
        minor = 0;
        mini = 0;
    }

    // Result code of the channel operation behind the last ERR_IO (e.g. -1 for the abort
    // flag, -9 for the inactivity limit); 0 when the last failure was not the channel's.
    [[nodiscard]] int LastChannelError() const { return m_channel_error; }

  private:
    [[nodiscard]] int SendObject(Channel& ch, const PObject& obj);
    [[nodiscard]] int SendNull(Channel& ch);
    [[nodiscard]] int SendInteger(Channel& ch, uint64_t value);
    [[nodiscard]] int SendString(Channel& ch, const ustring& text, bool is_key);
    [[nodiscard]] int SendBinary(Channel& ch, const PObject::binary_type& bin);
    [[nodiscard]] int SendArray(Channel& ch, const PObject::array_type& arr);
    [[nodiscard]] int SendMap(Channel& ch, const PObject::map_type& map);

    [[nodiscard]] int RecvTag(Channel& ch, uint8_t& tag);
    [[nodiscard]] int RecvObject(Channel& ch, PObject& obj);
    [[nodiscard]] int RecvDispatch(Channel& ch, uint8_t tag, PObject& obj);
    [[nodiscard]] int RecvNull(Channel& ch, PObject& obj);
    [[nodiscard]] int RecvInteger(Channel& ch, PObject& obj);
    [[nodiscard]] int RecvString(Channel& ch, ustring& text, bool is_key);
    // Counts `elements` and `bytes` against the budget; ERR_STREAM (logged) past it.
    [[nodiscard]] int Charge(uint64_t elements, uint64_t bytes);
    [[nodiscard]] int RecvBinary(Channel& ch, PObject::binary_type& bin);
    [[nodiscard]] int RecvArray(Channel& ch, PObject& obj);
    [[nodiscard]] int RecvMap(Channel& ch, PObject& obj);
    [[nodiscard]] int OpenForReceive(PObject::binary_type& bin);
    [[nodiscard]] int ReceiveBody(Channel& ch, int fd, const ustring& path, uint64_t len,
                                  uint64_t& written, BodySink* sink, uint8_t* buf,
                                  size_t count);

    [[nodiscard]] int ChannelFailed(int rc);
    void SetProgress(uint64_t sent, uint64_t size);
    void PushKey(const ustring& key);
    void PopKey();
    // True while the element in transfer lies under a secret key: its debug line is masked.
    bool Masked() const { return m_secret_keys > 0; }
    ustring KeyPathLocked() const;
    void Finish(int rc);
    const char* Indent() const;

    std::vector<ustring> history;
    uint64_t total_size = 0;
    uint64_t total_sent = 0;
    std::mutex status_lock;
    size_t indent = 0;
    ustring recv_path;
    bool m_debug = false;      // debug lines enabled for this message
    size_t m_secret_keys = 0;  // keys on the stack whose values are secrets (see Masked)
    int m_channel_error = 0;
    bool m_read_past_full = false;
    bool m_disk_full = false;  // a body of the message being received did not fit
    std::string m_text;  // scratch for received strings (at most 65535 bytes)
    uint64_t m_max_elements = DEFAULT_MAX_ELEMENTS;
    uint64_t m_max_bytes = DEFAULT_MAX_BYTES;
    uint64_t m_elements = 0;  // spent in the message being received
    uint64_t m_bytes = 0;
    std::vector<std::string> m_nul_cut;
    BodySink* m_sink = nullptr;
};
