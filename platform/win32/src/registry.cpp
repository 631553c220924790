// The user-mode registry: a small in-memory store of keys and values that
// the help launcher reads and tests (or the rig) fill. It is not the
// kernel's registry; nothing of the driver's configuration lives here.
#include "internal.h"

#include <win32/sim.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Access rights that would change the store: RegOpenKeyExA grants reading
// only; a key to write is opened with RegCreateKeyExA.
constexpr REGSAM kWriteRights = 0x0002 /*set value*/ | 0x0004 /*create subkey*/ |
                                0x0020 /*create link*/ | 0x00010000 /*delete*/ |
                                0x00040000 /*write DAC*/ | 0x00080000 /*write owner*/;

// RegCreateKeyExA's dispositions.
constexpr DWORD kCreatedNewKey = 1;
constexpr DWORD kOpenedExistingKey = 2;

// The size of `data` is the size callers get back, so a string's terminating NUL is stored and
// counted like the rest of it.
struct Value {
    DWORD type;
    std::vector<BYTE> data;
};

// Keys are shared so that an open handle keeps its key alive after RegistryDeleteKey has unlinked
// it from the tree. The `deleted` flag is then what tells the holder that the key is gone.
struct Key {
    std::map<std::string, std::shared_ptr<Key>> subkeys;  // by lower-case name
    std::map<std::string, Value> values;                  // by lower-case name
    bool deleted = false;
};

struct OpenKey {
    std::shared_ptr<Key> key;
    std::string path;
    bool writable = false;  // made by RegCreateKeyExA
};

struct Store {
    std::mutex lock;
    std::shared_ptr<Key> classesRoot = std::make_shared<Key>();
    std::shared_ptr<Key> currentUser = std::make_shared<Key>();
    std::shared_ptr<Key> localMachine = std::make_shared<Key>();
    std::map<UINT_PTR, OpenKey> handles;
    // Grows by 4 per open and is not rewound by ResetRegistry, so a handle kept across a reset
    // does not come to name a newer key.
    UINT_PTR nextHandle = 0x3000;
    std::vector<win32sim::RegistryAccess> log;
};

Store& TheStore() {
    static auto* store = new Store;  // never destroyed: exit handlers may still use it
    return *store;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives A and B, and an empty path gives no parts. The views point into `path`, whose text must
// outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The root key and its display name for a predefined handle, or nullptr.
std::shared_ptr<Key> Root(Store& s, HKEY handle, std::string* name) {
    struct Entry {
        HKEY handle;
        const char* name;
        // A pointer to member, because ResetRegistry swaps in new root keys and the lookup must
        // fetch the one current at the time of the call.
        std::shared_ptr<Key> Store::*key;
    };
    const Entry roots[] = {
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", &Store::classesRoot},
        {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", &Store::currentUser},
        {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", &Store::localMachine},
    };
    for (const Entry& e : roots) {
        if (e.handle != handle) continue;
        if (name != nullptr) *name = e.name;
        return s.*(e.key);
    }
    return nullptr;
}

// A predefined root or an open handle; nullptr when the handle is neither.
std::shared_ptr<Key> Resolve(Store& s, HKEY handle, std::string* path) {
    // The caller must hold the store lock. `path` receives the root's display name or the path
    // recorded at opening, and stays as it was when the handle is unknown.
    if (auto root = Root(s, handle, path)) return root;
    auto it = s.handles.find(reinterpret_cast<UINT_PTR>(handle));
    if (it == s.handles.end()) return nullptr;
    if (path != nullptr) *path = it->second.path;
    return it->second.key;
}

// Follows one lower-cased part at a time. A path without parts returns the starting key itself, so
// a null or empty subkey opens the same key again. With `create` set the result is never null,
// which SetValue relies on. The store lock must be held.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, std::string_view path, bool create) {
    for (std::string_view part : SplitPath(path)) {
        const std::string name = Lower(part);
        auto it = key->subkeys.find(name);
        if (it == key->subkeys.end()) {
            if (!create) return nullptr;
            it = key->subkeys.emplace(name, std::make_shared<Key>()).first;
        }
        key = it->second;
    }
    return key;
}

void Log(Store& s, win32sim::RegistryAccess::Op op, std::string key, std::string value, LONG result) {
    s.log.push_back({op, std::move(key), std::move(value), result});
}

// With an unknown handle the parent path is empty, so a failed open of "Sub" is logged as "\Sub".
std::string JoinPath(const std::string& parent, LPCSTR subKey) {
    if (subKey == nullptr || *subKey == '\0') return parent;
    return parent + "\\" + subKey;
}

// Reads a value with the size rules of RegQueryValueExA.
LONG ReadValue(const Key& key, LPCSTR valueName, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    // Handles can outlive their key, so this comes before the lookup; the values of a removed key
    // are still in memory but must not be served.
    if (key.deleted) return ERROR_KEY_DELETED;
    auto it = key.values.find(Lower(valueName != nullptr ? valueName : ""));
    if (it == key.values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& v = it->second;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (type != nullptr) *type = v.type;
    // Without a buffer this is a size query, and it succeeds even when the caller wants only the
    // type.
    if (data == nullptr) {
        if (dataSize != nullptr) *dataSize = size;
        return ERROR_SUCCESS;
    }
    // `dataSize` must not be null once `data` is given; both callers see to that. A stored "abc"
    // takes 4 bytes, so a 3-byte buffer is left untouched, the size becomes 4 and the result is
    // ERROR_MORE_DATA.
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, v.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

void SetValue(HKEY root, std::string_view keyPath, std::string_view valueName, Value value) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    auto rootKey = Root(s, root, nullptr);
    // Only predefined roots are accepted here, not opened handles; anything else is ignored
    // without a report.
    if (!rootKey) return;
    Walk(rootKey, keyPath, true)->values[Lower(valueName)] = std::move(value);
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::string parentPath;
    auto parent = Resolve(s, key, &parentPath);
    const std::string path = JoinPath(parentPath, subKey);
    LONG rc = ERROR_SUCCESS;
    std::shared_ptr<Key> found;
    // The order of these checks decides which error wins when several apply: a null `result`, for
    // example, is reported before a bad handle.
    if (result == nullptr) {
        rc = ERROR_INVALID_PARAMETER;
    } else if (!parent) {
        rc = ERROR_INVALID_HANDLE;
    } else if ((desired & kWriteRights) != 0) {
        rc = ERROR_ACCESS_DENIED;
    } else if (parent->deleted) {
        rc = ERROR_KEY_DELETED;
    } else if (!(found = Walk(parent, subKey != nullptr ? subKey : "", false))) {
        rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc == ERROR_SUCCESS) {
        const UINT_PTR id = s.nextHandle;
        s.nextHandle += 4;
        // Each open gets an entry of its own, even for a key that is already open, and needs its
        // own RegCloseKey.
        s.handles.emplace(id, OpenKey{found, path});
        *result = reinterpret_cast<HKEY>(id);
    }
    // Failed opens are logged too, under the same lock as the lookup, so the log keeps the order
    // in which calls took effect.
    Log(s, win32sim::RegistryAccess::Op::Open, path, std::string(), rc);
    return rc;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::string path;
    auto k = Resolve(s, key, &path);
    LONG rc;
    if (!k)
        rc = ERROR_INVALID_HANDLE;
    else if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
        rc = ERROR_INVALID_PARAMETER;
    else
        rc = ReadValue(*k, valueName, type, data, dataSize);
    Log(s, win32sim::RegistryAccess::Op::Query, path, valueName != nullptr ? valueName : "", rc);
    return rc;
}

// With a subkey this runs as open, query and close, and all three appear in the log; without one
// only the query does.
LONG RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR value, PLONG valueSize) {
    HKEY opened = key;
    if (subKey != nullptr && *subKey != '\0') {
        const LONG rc = RegOpenKeyExA(key, subKey, 0, KEY_QUERY_VALUE, &opened);
        if (rc != ERROR_SUCCESS) return rc;
    }
    Store& s = TheStore();
    LONG rc;
    {
        // The block ends the lock before RegCloseKey below, which takes the same non-recursive
        // mutex and would otherwise deadlock.
        std::lock_guard guard(s.lock);
        std::string path;
        auto k = Resolve(s, opened, &path);
        if (!k) {
            rc = ERROR_INVALID_HANDLE;
        } else if (value != nullptr && valueSize == nullptr) {
            rc = ERROR_INVALID_PARAMETER;
        } else {
            // An unset default value reads as the empty string here.
            DWORD size = valueSize != nullptr ? static_cast<DWORD>(*valueSize) : 0;
            rc = ReadValue(*k, "", nullptr, reinterpret_cast<LPBYTE>(value), &size);
            if (rc == ERROR_FILE_NOT_FOUND && !k->deleted) {
                // The empty string still needs one byte for its NUL. A caller offering 0 bytes
                // gets ERROR_MORE_DATA and a size of 1.
                size = 1;
                rc = ERROR_SUCCESS;
                if (value != nullptr) {
                    if (*valueSize < 1)
                        rc = ERROR_MORE_DATA;
                    else
                        value[0] = '\0';
                }
            }
            // Written last because the check above still needs the caller's original size.
            if (valueSize != nullptr) *valueSize = static_cast<LONG>(size);
        }
        Log(s, win32sim::RegistryAccess::Op::Query, path, std::string(), rc);
    }
    // Closes only a handle opened here; the caller's own stays open.
    if (opened != key) RegCloseKey(opened);
    return rc;
}

LONG RegCloseKey(HKEY key) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::string path;
    LONG rc = ERROR_SUCCESS;
    if (Root(s, key, &path)) {
        // Closing a predefined root is allowed and changes nothing.
    } else {
        auto it = s.handles.find(reinterpret_cast<UINT_PTR>(key));
        if (it == s.handles.end()) {
            rc = ERROR_INVALID_HANDLE;
        } else {
            // Copied for the log before the erase destroys the entry.
            path = it->second.path;
            s.handles.erase(it);
        }
    }
    Log(s, win32sim::RegistryAccess::Op::Close, path, std::string(), rc);
    return rc;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR /*keyClass*/, DWORD /*options*/,
                     REGSAM /*desired*/, LPSECURITY_ATTRIBUTES /*security*/, PHKEY result,
                     LPDWORD disposition) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::string parentPath;
    auto parent = Resolve(s, key, &parentPath);
    const std::string path = JoinPath(parentPath, subKey);
    LONG rc = ERROR_SUCCESS;
    if (result == nullptr || reserved != 0) {
        rc = ERROR_INVALID_PARAMETER;
    } else if (!parent) {
        rc = ERROR_INVALID_HANDLE;
    } else if (parent->deleted) {
        rc = ERROR_KEY_DELETED;
    } else {
        const std::string_view sub = subKey != nullptr ? subKey : "";
        const bool existed = Walk(parent, sub, false) != nullptr;
        std::shared_ptr<Key> found = Walk(parent, sub, true);
        const UINT_PTR id = s.nextHandle;
        s.nextHandle += 4;
        s.handles.emplace(id, OpenKey{found, path, true});
        *result = reinterpret_cast<HKEY>(id);
        if (disposition != nullptr) *disposition = existed ? kOpenedExistingKey : kCreatedNewKey;
    }
    Log(s, win32sim::RegistryAccess::Op::Open, path, std::string(), rc);
    return rc;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::shared_ptr<Key> k = Root(s, key, nullptr);
    if (!k) {
        auto it = s.handles.find(reinterpret_cast<UINT_PTR>(key));
        if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
        if (!it->second.writable) return ERROR_ACCESS_DENIED;
        k = it->second.key;
    }
    if (reserved != 0 || (data == nullptr && dataSize != 0)) return ERROR_INVALID_PARAMETER;
    if (k->deleted) return ERROR_KEY_DELETED;
    Value v{type, std::vector<BYTE>(data, data + dataSize)};
    k->values[Lower(valueName != nullptr ? valueName : "")] = std::move(v);
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
    std::string path;
    HKEY root = nullptr;
    {
        Store& s = TheStore();
        std::lock_guard guard(s.lock);
        if (!Resolve(s, key, &path)) return ERROR_INVALID_HANDLE;
        // The store deletes below a root: find the handle's root by name.
        for (HKEY candidate : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            std::string name;
            Root(s, candidate, &name);
            if (path == name || path.rfind(name + "\\", 0) == 0) {
                root = candidate;
                path = path.size() > name.size() ? path.substr(name.size() + 1) : std::string();
                break;
            }
        }
        if (root == nullptr) return ERROR_INVALID_HANDLE;
        const std::string full = path.empty() ? std::string(subKey) : path + "\\" + subKey;
        std::shared_ptr<Key> rootKey = Root(s, root, nullptr);
        if (!Walk(rootKey, full, false)) return ERROR_FILE_NOT_FOUND;
        path = full;
    }
    win32sim::RegistryDeleteKey(root, path);
    return ERROR_SUCCESS;
}

namespace win32::detail {

void ResetRegistry() {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    for (auto* root : {&s.classesRoot, &s.currentUser, &s.localMachine}) {
        (*root)->deleted = true;
        *root = std::make_shared<Key>();
    }
    // Handles from before the reset now fail with ERROR_INVALID_HANDLE.
    s.handles.clear();
    s.log.clear();
}

}  // namespace win32::detail

namespace win32sim {

void RegistrySetString(HKEY root, std::string_view keyPath, std::string_view valueName,
                       std::string_view value) {
    Value v{REG_SZ, std::vector<BYTE>(value.begin(), value.end())};
    // The terminator is part of the stored value: "abc" becomes 4 bytes.
    v.data.push_back(0);
    SetValue(root, keyPath, valueName, std::move(v));
}

void RegistrySetDword(HKEY root, std::string_view keyPath, std::string_view valueName, DWORD value) {
    Value v{REG_DWORD, std::vector<BYTE>(sizeof(DWORD))};
    std::memcpy(v.data.data(), &value, sizeof value);
    SetValue(root, keyPath, valueName, std::move(v));
}

// Keys already on the path keep their values and subkeys.
void RegistryCreateKey(HKEY root, std::string_view keyPath) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    if (auto rootKey = Root(s, root, nullptr)) Walk(rootKey, keyPath, true);
}

void RegistryDeleteKey(HKEY root, std::string_view keyPath) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    auto parent = Root(s, root, nullptr);
    auto parts = SplitPath(keyPath);
    // A path without parts would name the root itself, which cannot be removed this way.
    if (!parent || parts.empty()) return;
    // Stops one part short, since the last one must be erased from its parent: for "A\B\C" this
    // ends at B.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = parent->subkeys.find(Lower(parts[i]));
        if (it == parent->subkeys.end()) return;
        parent = it->second;
    }
    auto it = parent->subkeys.find(Lower(parts.back()));
    if (it == parent->subkeys.end()) return;
    // Handles still open below the removed key must see it as deleted.
    std::vector<std::shared_ptr<Key>> pending{it->second};
    while (!pending.empty()) {
        auto k = pending.back();
        pending.pop_back();
        k->deleted = true;
        for (auto& [name, sub] : k->subkeys) pending.push_back(sub);
    }
    // Only unlinks the key. Creating the same path again makes a new Key, so older handles go on
    // reporting ERROR_KEY_DELETED.
    parent->subkeys.erase(it);
}

std::vector<RegistryAccess> TakeRegistryAccesses() {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    std::vector<RegistryAccess> out;
    // Leaves the log empty, so each access is handed out once.
    out.swap(s.log);
    return out;
}

}  // namespace win32sim
