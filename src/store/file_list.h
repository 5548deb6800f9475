// FileList: a compact in-memory tree of file and directory names with their modification times
// and sizes. Rescans fill one list from the event database and one from the disk, then walk
// both with reverse_iterator in the same order to find what differs. Names are interned once in
// a StringBuffer arena, so large lists need no allocation per name.
//
// Thread rules: none; a list and its buffer belong to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/local_identity.h"
#include "base/ustring.h"

// Arena of interned NUL-terminated names. Owned by the caller; one buffer may back several
// lists and must outlive them. Strings are freed only with the buffer.
class StringBuffer {
  public:
    typedef const char* String;

    struct Chunk {
        size_t capacity = 0;
        size_t offset = 0;  // bytes used
        char* data = nullptr;
    };

    StringBuffer();
    ~StringBuffer();
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;

    // The interned copy of `s` (`len` bytes, no NUL inside), or null when all 32 chunks are
    // full or memory runs out.
    String Intern(const char* s, size_t len);

  private:
    // Transparent, so lookups by (pointer, length) need no temporary copy.
    struct Less {
        using is_transparent = void;
        bool operator()(String a, String b) const { return strcmp(a, b) < 0; }
        bool operator()(String a, std::string_view b) const { return std::string_view(a) < b; }
        bool operator()(std::string_view a, String b) const { return a < std::string_view(b); }
    };
    static constexpr int kChunks = 32;

    std::set<String, Less> dic;
    Chunk chunk[kChunks];
    int used;
};

class FileList {
  public:
    typedef StringBuffer::String String;

    struct FileNode {
        String name;
        uint32_t mtime;
        uint64_t size;
        LocalIdentity identity;  // unknown where the list's source gave none
        bool operator<(const FileNode& o) const { return strcmp(name, o.name) < 0; }
    };

    struct NameLess {
        bool operator()(String a, String b) const { return strcmp(a, b) < 0; }
    };

    struct DirNode {
        String name;
        DirNode* parent;
        std::map<String, DirNode*, NameLess> dir;
        std::set<FileNode> file;
        uint32_t mtime;
    };

    // What the iterator yields. `path` is "/"-separated, relative to the root, starting "/".
    struct Entry {
        int attrb = 0;  // 1 directory, 0 file
        ustring path;
        uint32_t mtime = 0;
        uint64_t size = 0;  // 0 for directories
        LocalIdentity identity;  // files: as added
        bool is_dir() const { return attrb == 1; }
        bool is_file() const { return attrb == 0; }
    };

    // Walks every entry except the root: within a directory its files and subdirectories merged
    // in descending strcmp order of their names, each subdirectory after everything inside it.
    // The list must not change while an iterator is in use.
    class reverse_iterator {
      public:
        enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };

        const Entry& operator*() const { return ent; }
        const Entry* operator->() const { return &ent; }
        reverse_iterator& operator++();
        // Equal when they have the same list, current directory and state.
        bool operator==(const reverse_iterator& o) const {
            return flist == o.flist && cur == o.cur && state == o.state;
        }
        bool operator!=(const reverse_iterator& o) const { return !(*this == o); }

      private:
        friend class FileList;
        struct stack_entry {
            DirNode* dir;
            std::set<FileNode>::const_iterator file_pos;  // next file is the one before this
            std::map<String, DirNode*, NameLess>::const_iterator dir_pos;  // likewise
        };

        reverse_iterator(const FileList* list, DirNode* at, State st)
            : flist(list), cur(at), state(st) {}
        void Descend(DirNode* d);
        void Choose();
        void Fill();
        ustring DirPath() const;

        const FileList* flist;
        DirNode* cur;
        std::vector<stack_entry> stack;
        State state;
        Entry ent;
    };

    explicit FileList(StringBuffer& buffer);
    ~FileList();
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // By path ("/a/b" or "a/b"): missing parent directories are created with mtime 0. -1 when
    // the path is empty or ends with "/", when a parent is a file, when the name already exists
    // in its directory (as a file or a directory), or when the name cannot be interned.
    [[nodiscard]] int AddFile(const ustring& path, uint32_t mtime, uint64_t size,
                              const LocalIdentity& identity = LocalIdentity());
    [[nodiscard]] int AddDirectory(const ustring& path, uint32_t mtime);
    // Directly in the directory with that index in creation order (0 is the root); -1 for an
    // index out of range or the failures above.
    [[nodiscard]] int AddFile(size_t dir_index, const ustring& name, uint32_t mtime, uint64_t size,
                              const LocalIdentity& identity = LocalIdentity());
    [[nodiscard]] int AddDirectory(size_t dir_index, const ustring& name, uint32_t mtime);
    // Directly in `dir`, which must belong to this list.
    [[nodiscard]] int AddFile(DirNode* dir, const ustring& name, uint32_t mtime, uint64_t size,
                              const LocalIdentity& identity = LocalIdentity());
    [[nodiscard]] int AddDirectory(DirNode* dir, const ustring& name, uint32_t mtime);

    reverse_iterator rbegin() const;
    reverse_iterator rend() const;

    // Number of directories, the root included.
    size_t DirectoryCount() const { return node.size(); }

  private:
    int AddDirNode(DirNode* parent, String name, uint32_t mtime, DirNode** created);
    // Finds or creates the directory chain of `path`'s parent; sets `name` to the last part.
    DirNode* WalkParents(const ustring& path, std::string_view& name);

    StringBuffer& buf;
    DirNode* root;
    std::vector<DirNode*> node;
};
