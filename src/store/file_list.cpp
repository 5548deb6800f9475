/*
 * Builds a tree of file and directory names and walks it in reverse order. StringBuffer copies
 * each distinct name once into growing malloc'd chunks and keeps the copies in a sorted set.
 * FileList owns every DirNode through `node`, whose order gives the indexes the index overloads
 * accept; path overloads go through WalkParents, which creates missing parents. reverse_iterator
 * keeps a stack from the root down, with a file and a subdirectory position at each level, and
 * Descend, Choose and Fill pick and build each entry.
 */
#include "store/file_list.h"

#include <cstdlib>
#include <string_view>

// ---- StringBuffer ----

StringBuffer::StringBuffer() : used(0) {
    // If this malloc fails, `used` stays 0 and Intern sizes its first chunk from 256, which gives
    // 512.
    chunk[0].data = static_cast<char*>(malloc(512));
    if (chunk[0].data) {
        chunk[0].capacity = 512;
        used = 1;
    }
}

StringBuffer::~StringBuffer() {
    for (int i = 0; i < used; ++i)
        free(chunk[i].data);
}

StringBuffer::String StringBuffer::Intern(const char* s, size_t len) {
    // One descent finds the name or the place where it goes.
    const std::string_view key(s, len);
    // lower_bound gives the first name not less than the key, which is also the right hint for
    // emplace_hint when the name is new.
    auto it = dic.lower_bound(key);
    if (it != dic.end() && std::string_view(*it) == key)
        return *it;

    // The terminating NUL needs a byte too; the first chunk with room wins, so small names can
    // fill space left in earlier chunks.
    size_t need = len + 1;
    Chunk* target = nullptr;
    for (int i = 0; i < used; ++i) {
        if (chunk[i].capacity - chunk[i].offset >= need) {
            target = &chunk[i];
            break;
        }
    }
    if (!target) {
        if (used == kChunks)
            return nullptr;
        // Each new chunk doubles the last one but holds at least twice the name: after a 512-byte
        // chunk, a 10-byte name gets 1024 bytes, a 2000-byte name 4002.
        size_t prev = used > 0 ? chunk[used - 1].capacity : 256;
        size_t cap = prev * 2;
        if (cap < need * 2)
            cap = need * 2;
        char* data = static_cast<char*>(malloc(cap));
        if (!data)
            return nullptr;
        target = &chunk[used++];
        target->data = data;
        target->capacity = cap;
        target->offset = 0;
    }
    char* copy = target->data + target->offset;
    memcpy(copy, s, len);
    copy[len] = '\0';
    target->offset += need;
    dic.emplace_hint(it, copy);
    return copy;
}

// ---- FileList ----

FileList::FileList(StringBuffer& buffer) : buf(buffer) {
    // The root's name never appears in a path, since DirPath skips stack level 0.
    root = new DirNode{buf.Intern("/", 1), nullptr, {}, {}, 0};
    node.push_back(root);
}

FileList::~FileList() {
    for (DirNode* d : node)
        delete d;
}

namespace {

// A name may exist once per directory, as a file or as a directory.
bool NameTaken(const FileList::DirNode* dir, FileList::String name) {
    if (dir->dir.count(name))
        return true;
    // The probe carries only the name because FileNode ordering compares names alone.
    return dir->file.count(FileList::FileNode{name, 0, 0, {}}) > 0;
}

}  // namespace

int FileList::AddDirNode(DirNode* parent, String name, uint32_t mtime, DirNode** created) {
    if (!name || NameTaken(parent, name))
        return -1;
    DirNode* d = new DirNode{name, parent, {}, {}, mtime};
    // This position in `node` is the dir_index the index overloads take; the root is 0 because the
    // constructor pushes it first.
    node.push_back(d);
    parent->dir.emplace(name, d);
    if (created)
        *created = d;
    return 0;
}

int FileList::AddFile(DirNode* dir, const ustring& name, uint32_t mtime, uint64_t size,
                      const LocalIdentity& identity) {
    if (!dir || name.empty())
        return -1;
    String s = buf.Intern(name.c_str_utf8(), name.length());
    if (!s || dir->dir.count(s))
        return -1;
    // The insertion itself tells whether a file of that name was there.
    return dir->file.insert(FileNode{s, mtime, size, identity}).second ? 0 : -1;
}

int FileList::AddDirectory(DirNode* dir, const ustring& name, uint32_t mtime) {
    if (!dir || name.empty())
        return -1;
    return AddDirNode(dir, buf.Intern(name.c_str_utf8(), name.length()), mtime, nullptr);
}

int FileList::AddFile(size_t dir_index, const ustring& name, uint32_t mtime, uint64_t size,
                      const LocalIdentity& identity) {
    if (dir_index >= node.size())
        return -1;
    return AddFile(node[dir_index], name, mtime, size, identity);
}

int FileList::AddDirectory(size_t dir_index, const ustring& name, uint32_t mtime) {
    if (dir_index >= node.size())
        return -1;
    return AddDirectory(node[dir_index], name, mtime);
}

FileList::DirNode* FileList::WalkParents(const ustring& path, std::string_view& name) {
    std::string_view p = path.view();
    if (p.empty() || p.back() == '/')
        return nullptr;
    // For "/a/b/c" the last slash is at 4, so the parents are "/a/b" and the name "c"; "c" alone
    // lands in the root.
    size_t slash = p.rfind('/');
    std::string_view parents =
        slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    name = slash == std::string_view::npos ? p : p.substr(slash + 1);

    DirNode* cur = root;
    size_t i = 0;
    while (i < parents.size()) {
        size_t j = parents.find('/', i);
        if (j == std::string_view::npos)
            j = parents.size();
        // Empty components, from a leading slash or "//", are skipped: in "/a/b" the first ends at
        // 0.
        if (j > i) {
            String comp = buf.Intern(parents.data() + i, j - i);
            if (!comp)
                return nullptr;
            auto it = cur->dir.find(comp);
            if (it != cur->dir.end()) {
                cur = it->second;
            } else if (AddDirNode(cur, comp, 0, &cur) != 0) {
                return nullptr;  // a file of that name is in the way
            }
        }
        i = j + 1;
    }
    return cur;
}

int FileList::AddFile(const ustring& path, uint32_t mtime, uint64_t size,
                      const LocalIdentity& identity) {
    std::string_view name;
    DirNode* dir = WalkParents(path, name);
    if (!dir)
        return -1;
    return AddFile(dir, ustring(std::string(name)), mtime, size, identity);
}

int FileList::AddDirectory(const ustring& path, uint32_t mtime) {
    std::string_view name;
    DirNode* dir = WalkParents(path, name);
    if (!dir)
        return -1;
    return AddDirectory(dir, ustring(std::string(name)), mtime);
}

FileList::reverse_iterator FileList::rbegin() const {
    // For an empty list Descend stops at the root in PRINT_ME and Fill writes nothing, so rbegin
    // already equals rend.
    reverse_iterator it(this, root, reverse_iterator::PRINT_ME);
    it.Descend(root);
    it.Fill();
    return it;
}

FileList::reverse_iterator FileList::rend() const {
    return reverse_iterator(this, root, reverse_iterator::PRINT_ME);
}

// ---- reverse_iterator ----

// Pushes `d` and goes down through the greatest subdirectories until a file or an empty
// directory comes first in descending order.
void FileList::reverse_iterator::Descend(DirNode* d) {
    for (;;) {
        // Both positions start at end, so each level first offers its greatest names.
        stack.push_back(stack_entry{d, d->file.end(), d->dir.end()});
        cur = d;
        if (d->dir.empty()) {
            state = d->file.empty() ? PRINT_ME : PRINT_FILE;
            return;
        }
        String last_dir = d->dir.rbegin()->first;
        // Names are unique per directory, so these two never tie; the greater decides whether the
        // file or the subtree comes first.
        if (!d->file.empty() && strcmp(d->file.rbegin()->name, last_dir) > 0) {
            state = PRINT_FILE;
            return;
        }
        d = d->dir.rbegin()->second;
    }
}

// Picks what comes next in the current directory after its positions have moved.
void FileList::reverse_iterator::Choose() {
    stack_entry& top = stack.back();
    bool files_left = top.file_pos != top.dir->file.begin();
    bool dirs_left = top.dir_pos != top.dir->dir.begin();
    if (!files_left) {
        if (dirs_left) {
            Descend(std::prev(top.dir_pos)->second);
        } else {
            state = PRINT_ME;
        }
        return;
    }
    // With file "b" and directory "a", "/b" comes first, then "/a/x", then "/a".
    if (dirs_left && strcmp(std::prev(top.file_pos)->name, std::prev(top.dir_pos)->first) <= 0) {
        Descend(std::prev(top.dir_pos)->second);
        return;
    }
    state = PRINT_FILE;
}

ustring FileList::reverse_iterator::DirPath() const {
    std::string path;
    // A stack of root, a, b gives "/a/b"; the root alone gives an empty path.
    for (size_t i = 1; i < stack.size(); ++i) {
        path += '/';
        path += stack[i].dir->name;
    }
    return ustring(path);
}

void FileList::reverse_iterator::Fill() {
    if (stack.empty())
        return;
    const stack_entry& top = stack.back();
    if (state == PRINT_FILE) {
        const FileNode& f = *std::prev(top.file_pos);
        std::string path(DirPath().c_str_utf8());
        path += '/';
        path += f.name;
        ent.attrb = 0;
        ent.path = ustring(path);
        ent.mtime = f.mtime;
        ent.size = f.size;
        ent.identity = f.identity;
    } else if (state == PRINT_ME && top.dir != flist->root) {
        ent.attrb = 1;
        ent.path = DirPath();
        ent.mtime = top.dir->mtime;
        ent.size = 0;
        ent.identity = LocalIdentity();
    }
}

FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
    if (stack.empty())
        return *this;
    if (state == PRINT_ME) {
        stack.pop_back();
        if (stack.empty()) {  // the root itself is never yielded: this is the end
            cur = flist->root;
            state = PRINT_ME;
            return *this;
        }
        stack_entry& parent = stack.back();
        cur = parent.dir;
        state = PRINT_DIR;
        // The finished child was the one before dir_pos; stepping back brings the next smaller
        // subdirectory into view. PRINT_DIR is transient, since Choose always replaces it.
        --parent.dir_pos;
    } else if (state == PRINT_FILE) {
        --stack.back().file_pos;
    }
    // After the root's last entry Choose leaves PRINT_ME with `cur` at the root, equal to rend();
    // another ++ pops the root above.
    Choose();
    Fill();
    return *this;
}
